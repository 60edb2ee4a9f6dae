"""CPU and memory of a recording, against parecord on the same sounds.

On a private PulseAudio, then a private PipeWire (tests/soundserver/
sound_server.sh), the stand-in meeting app (as zoom) captures the
microphone and plays the far side on two playback streams (a call of two
legs), and a voice plays into the microphone's feed. Side by side for the
same time run: our recorder (one process: one capture of each of the app's
two playback streams and one of the microphone, the timeline, the mix,
three files), a listener of the C interface that detects the meeting and
records it with one no-op live audio callback, each of the two also with
echo removal off, and two parecord processes recording the sink's monitor
and the microphone. Prints each one's CPU as a fraction of one core and the
ratios to the two parecord (goals: at most 0.8x for the recording, 1.0x
with live audio), our recorder's threads' CPU and wake-ups, and each one's
resident memory over the run (goal: flat; run it for 600 s to see ten
minutes).

    python3 bench/capture_bench.py BUILD_DIR [SECONDS]

BUILD_DIR is the bench build (build/bench).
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


def measure(kind, build, seconds):
    apps = build / "tests" / "soundserver" / "apps"
    directory = tempfile.mkdtemp(prefix="quorvel-bench-")
    # With this process as the owner: the server goes if the benchmark dies.
    out = subprocess.run(["sh", str(SERVER), "start", kind, directory, str(os.getpid())], check=True,
                         capture_output=True, text=True).stdout
    env = dict(os.environ, PULSE_SERVER=out.strip().split("=", 1)[1])
    players = [subprocess.Popen([str(apps / "notameeting"), "--play", "voice_feed", "--tone", "1000"],
                                stdout=subprocess.DEVNULL, env=env),
               subprocess.Popen([str(apps / "zoom"), "--record", "-", "--play", "meeting_out", "--tone", "440",
                                 "--second", "meeting_out", "--second-tone", "700"],
                                stdout=subprocess.DEVNULL, env=env)]
    time.sleep(1)
    try:
        recorder = str(build / "bench" / "quorvel_bench_capture_recorder")
        listener = str(build / "bench" / "quorvel_live_recorder")
        recording = "quorvel (the app's two streams and the microphone, mix, three files)"
        live = "quorvel detecting and recording, one no-op live consumer"
        # What runs: its label, its goal against the two parecord, its command.
        app = [str(seconds), str(players[1].pid), "zoom"]
        processes = [
            (recording, 0.8, [recorder, os.path.join(directory, "ours"), *app]),
            (recording + ", no echo removal", None,
             [recorder, "--no-echo-removal", os.path.join(directory, "plain"), *app]),
            (live, 1.0, [listener, os.path.join(directory, "live"), str(seconds), "live"]),
            (live + ", no echo removal", None,
             [listener, os.path.join(directory, "live-plain"), str(seconds), "live-plain"]),
        ]
        ours = {label: subprocess.Popen(command, env=env) for label, _, command in processes}
        goals = {label: goal for label, goal, _ in processes}
        theirs = [subprocess.Popen(["parecord", "--rate=16000", "--channels=1", "--format=s16le",
                                    "--latency-msec=100", "-d", device, os.path.join(directory, f"{name}.wav")],
                                   env=env)
                  for name, device in (("others", "meeting_out.monitor"), ("self", "microphone"))]
        # Counted from 5 s in: past start-up and the recordings' settling.
        time.sleep(5)
        began = time.monotonic()
        at_start = {name: cpu_seconds(p.pid) for name, p in ours.items()}
        at_start["theirs"] = sum(cpu_seconds(p.pid) for p in theirs)
        memory = {name: [] for name in ours}
        while time.monotonic() - began < seconds - 7:
            time.sleep(1)
            for name, p in ours.items():
                memory[name].append(rss_kib(p.pid))
        used = {name: cpu_seconds(p.pid) - at_start[name] for name, p in ours.items()}
        used["theirs"] = sum(cpu_seconds(p.pid) for p in theirs) - at_start["theirs"]
        # Per thread: CPU and how often it ran (each wake-up costs).
        threads = [((task / "comm").read_text().strip(), *map(int, (task / "schedstat").read_text().split()[::2]))
                   for task in sorted(pathlib.Path(f"/proc/{ours[recording].pid}/task").iterdir())]
        elapsed = time.monotonic() - began
        for p in theirs:
            p.terminate()
            p.wait()
        for p in ours.values():
            p.wait(timeout=30)
    finally:
        for p in players:
            p.kill()
            p.wait()
        subprocess.run(["sh", str(SERVER), "stop", directory], check=True)
    print(f"{kind}: CPU over {elapsed:.0f} s, fraction of one core, and against the two parecord:")
    for name in ours:
        goal = f" (goal: at most {goals[name]}x)" if goals[name] is not None else ""
        print(f"  {name}: {used[name] / elapsed * 100:.2f} %, {used[name] / used['theirs']:.2f}x{goal}")
    print(f"  two parecord processes: {used['theirs'] / elapsed * 100:.2f} %")
    for name, nanoseconds, runs in threads:
        print(f"  thread {name}: {nanoseconds / 1e6:.1f} ms, woken {runs / elapsed:.1f} times a second")
    for name, kib in memory.items():
        settled = kib[4:] or kib
        print(f"  resident memory of {name}: {kib[0]} KiB at 6 s, {settled[0]} KiB at 10 s, {kib[-1]} KiB at "
              f"{len(kib) + 5} s; after 10 s it moved by {max(settled) - min(settled)} KiB")


def main():
    build = pathlib.Path(sys.argv[1])
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    for kind in ("pulseaudio", "pipewire"):
        measure(kind, build, seconds)


if __name__ == "__main__":
    main()
