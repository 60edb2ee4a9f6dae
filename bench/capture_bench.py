"""CPU and memory of a recording, against parecord on the same two streams.

Starts a private PulseAudio (tests/soundserver/sound_server.sh), plays a tone
into the meeting's sink and another into the microphone's feed, then runs,
side by side for the same time, our recorder (one process: both streams,
timeline, mix, three files) and two parecord processes recording the same
two streams. Prints each one's CPU as a fraction of one core, the ratio (goal:
at most 0.8x), each of our threads' CPU and wake-ups, and our resident memory
over the run (goal: flat; run it for 600 s to see ten minutes).

    python3 bench/capture_bench.py RECORDER [SECONDS]

RECORDER is the quorvel_bench_capture_recorder program of the bench build.
"""
import os
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
SERVER = ROOT / "tests" / "soundserver" / "sound_server.sh"


def cpu_seconds(pid):
    # Nanoseconds on a CPU, per thread (clock ticks are too coarse for a
    # fraction of a percent); every thread here lives for the whole run.
    return sum(int((task / "schedstat").read_text().split()[0])
               for task in pathlib.Path(f"/proc/{pid}/task").iterdir()) / 1e9


def rss_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def tone(sink, hz, seconds, env):
    synth = subprocess.Popen(["sox", "-q", "-n", "-t", "raw", "-r", "16000", "-e", "signed", "-b", "16", "-c", "1",
                              "-", "synth", str(seconds + 10), "sine", str(hz)], stdout=subprocess.PIPE)
    play = subprocess.Popen(["pacat", "--playback", "--raw", "--rate=16000", "--channels=1", "--format=s16le",
                             "-d", sink], stdin=synth.stdout, env=env)
    synth.stdout.close()
    return [synth, play]


def main():
    recorder = sys.argv[1]
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    directory = tempfile.mkdtemp(prefix="quorvel-bench-")
    # With this process as the owner: the server goes if the benchmark dies.
    out = subprocess.run(["sh", str(SERVER), "start", "pulseaudio", directory, str(os.getpid())], check=True,
                         capture_output=True, text=True).stdout
    env = dict(os.environ, PULSE_SERVER=out.strip().split("=", 1)[1])
    players = tone("meeting_out", 440, seconds, env) + tone("voice_feed", 1000, seconds, env)
    try:
        ours = subprocess.Popen([recorder, os.path.join(directory, "ours"), str(seconds)], env=env)
        theirs = [subprocess.Popen(["parecord", "--rate=16000", "--channels=1", "--format=s16le",
                                    "--latency-msec=100", "-d", device, os.path.join(directory, f"{name}.wav")],
                                   env=env)
                  for name, device in (("others", "meeting_out.monitor"), ("self", "microphone"))]
        began = time.monotonic()
        memory = []
        while time.monotonic() - began < seconds - 1:
            time.sleep(1)
            memory.append(rss_kib(ours.pid))
        ours_cpu = cpu_seconds(ours.pid)
        # Per thread: CPU and how often it ran (each wake-up costs).
        threads = [((task / "comm").read_text().strip(), *map(int, (task / "schedstat").read_text().split()[::2]))
                   for task in sorted(pathlib.Path(f"/proc/{ours.pid}/task").iterdir())]
        theirs_cpu = sum(cpu_seconds(p.pid) for p in theirs)
        elapsed = time.monotonic() - began
        for p in theirs:
            p.terminate()
            p.wait()
        ours.wait(timeout=30)
    finally:
        for p in players:
            p.kill()
            p.wait()
        subprocess.run(["sh", str(SERVER), "stop", directory], check=True)
    print(f"recording CPU over {elapsed:.0f} s, fraction of one core:")
    print(f"  quorvel (both streams, mix, three files): {ours_cpu / elapsed * 100:.2f} %")
    print(f"  two parecord processes:                   {theirs_cpu / elapsed * 100:.2f} %")
    print(f"  ratio: {ours_cpu / theirs_cpu:.2f}x (goal: at most 0.8x)" if theirs_cpu else "  ratio: n/a")
    for name, nanoseconds, runs in threads:
        print(f"  thread {name}: {nanoseconds / 1e6:.1f} ms, woken {runs / elapsed:.1f} times a second")
    settled = memory[4:] or memory
    print(f"quorvel resident memory: {memory[0]} KiB at 1 s, {settled[0]} KiB at 5 s, {memory[-1]} KiB at "
          f"{len(memory)} s; after 5 s it moved by {max(settled) - min(settled)} KiB")


if __name__ == "__main__":
    main()
