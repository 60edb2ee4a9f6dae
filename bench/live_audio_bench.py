"""CPU of a recording with one no-op live audio consumer against the same
recording without one, in C and in Python, side by side in one run.

Starts a private PulseAudio, a simulated meeting on it (the stand-in app as
zoom playing a tone and capturing the microphone, a voice on the
microphone), then four listeners that each detect and record it: the C
program with and without a no-op audio callback, and the same in Python.
Each one's CPU is counted from 5 s in (past start-up and the recording's
settling) to the end, from the scheduler's per-thread nanoseconds. Goal: at
most 1.1x with a consumer.

    python3 bench/live_audio_bench.py BUILD_DIR [SECONDS]

BUILD_DIR is the bench build (build/bench).
"""
import os
import pathlib
import subprocess
import sys
import tempfile
import time

from capture_bench import SERVER, cpu_seconds

PYTHON_LISTENER = """
import sys, time, quorvel
listener = quorvel.Listener()
listener.set_output_dir(sys.argv[1])
if sys.argv[3] == "live":
    listener.on_audio(lambda chunk: None)
listener.auto_record()
listener.start()
time.sleep(int(sys.argv[2]))
listener.stop()
time.sleep(1)
"""


def main():
    build = pathlib.Path(sys.argv[1])
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 40
    apps = build / "tests" / "soundserver" / "apps"
    directory = tempfile.mkdtemp(prefix="quorvel-live-bench-")
    out = subprocess.run(["sh", str(SERVER), "start", "pulseaudio", directory, str(os.getpid())], check=True,
                         capture_output=True, text=True).stdout
    env = dict(os.environ, PULSE_SERVER=out.strip().split("=", 1)[1],
               PYTHONPATH=str(build / "bindings" / "python"))
    meeting = [subprocess.Popen([str(apps / "notameeting"), "--play", "voice_feed", "--tone", "1000"],
                                stdout=subprocess.DEVNULL, env=env),
               subprocess.Popen([str(apps / "zoom"), "--record", "-", "--play", "-", "--tone", "440"],
                                stdout=subprocess.DEVNULL, env=env)]
    recorder = str(build / "bench" / "quorvel_live_recorder")
    runs = {
        ("C", "without"): [recorder],
        ("C", "with"): [recorder],
        ("Python", "without"): [sys.executable, "-c", PYTHON_LISTENER],
        ("Python", "with"): [sys.executable, "-c", PYTHON_LISTENER],
    }
    try:
        listeners = {key: subprocess.Popen(command + [os.path.join(directory, "-".join(key)), str(seconds),
                                                      "live" if key[1] == "with" else "-"], env=env)
                     for key, command in runs.items()}
        time.sleep(5)
        began = time.monotonic()
        at_start = {key: cpu_seconds(p.pid) for key, p in listeners.items()}
        time.sleep(seconds - 6)
        used = {key: cpu_seconds(p.pid) - at_start[key] for key, p in listeners.items()}
        elapsed = time.monotonic() - began
        for p in listeners.values():
            p.wait(timeout=30)
    finally:
        for p in meeting:
            p.kill()
            p.wait()
        subprocess.run(["sh", str(SERVER), "stop", directory], check=True)
    print(f"recording CPU over {elapsed:.0f} s, fraction of one core (listener, monitor, recording):")
    for front in ("C", "Python"):
        without, with_ = used[(front, "without")], used[(front, "with")]
        print(f"  {front:6}  without a consumer {without / elapsed * 100:.2f} %, with one no-op consumer "
              f"{with_ / elapsed * 100:.2f} %: ratio {with_ / without:.2f}x (goal: at most 1.1x)")


if __name__ == "__main__":
    main()
