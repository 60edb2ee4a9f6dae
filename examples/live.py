"""Record every meeting and draw a live level meter for each side on one
line, redrawn as the audio comes in (when the output is not a terminal, a
line a second instead, so that a log stays readable); at the end, check that
the live audio is the audio in the files. Stops on Ctrl-C or after a number
of seconds.

    python3 examples/live.py [OUTPUT_DIR [SECONDS]]    # defaults: recordings, 5
"""

import array
import math
import signal
import sys
import threading
import wave
from typing import Any

from quorvel import Listener

listener = Listener()
WIDTH = 24  # characters of a meter: -60 dBFS to 0
TERMINAL = sys.stdout.isatty()
# The live audio of the recording in progress, per side, and when it is all
# there: its last chunk came, and its files are written.
heard: dict[str, bytearray] = {"others": bytearray(), "self": bytearray()}
missed = 0
logged_second = 0  # off a terminal: the last whole second of audio given a line
last_chunk = threading.Event()
files: dict[str, str] = {}
files_ready = threading.Event()


def level(samples: bytes) -> float:
    """RMS level in dBFS of 16-bit samples."""
    values = array.array("h", samples)
    if not values:
        return -math.inf
    rms = math.sqrt(sum(v * v for v in values) / len(values))
    return 20 * math.log10(rms / 32768) if rms else -math.inf


def meter(db: float) -> str:
    filled = max(0, min(WIDTH, round((db + 60) / 60 * WIDTH))) if db > -math.inf else 0
    return "#" * filled + "." * (WIDTH - filled) + (f" {db:4.0f} dB" if db > -99 else "  -inf  ")


@listener.on_audio
def _(chunk: dict[str, Any]) -> None:
    # About every 200 ms, on a thread of the library's; never holds up the files.
    global missed, logged_second
    if chunk["position"] == 0 and chunk["missed"] == 0:
        for samples in heard.values():
            samples.clear()
        missed = logged_second = 0
    for side in heard:
        heard[side] += chunk[side]
    missed += chunk["missed"]
    seconds = (chunk["position"] + chunk["frames"]) / chunk["sample_rate"]
    line = f"{seconds:6.1f} s  others {meter(level(chunk['others']))}  self {meter(level(chunk['self']))}"
    if TERMINAL:
        print("\r" + line, end="\n" if chunk["last"] else "", flush=True)
    elif int(seconds) > logged_second:
        logged_second = int(seconds)
        print(line, flush=True)
    if chunk["last"]:
        last_chunk.set()


@listener.on
def _(event: dict[str, Any]) -> None:
    if event["kind"] == "MeetingDetected":
        print(f"meeting in {event['app']}: recording it", flush=True)
    elif event["kind"] == "Error":
        # On a terminal, below the meter's line.
        print(("\n" if TERMINAL else "") + f"error: {event['message']}", flush=True)
    elif event["kind"] == "RecordingReady":
        files.update(others=event["others_path"], self=event["self_path"])
        files_ready.set()


def compare() -> None:
    for side, path in files.items():
        with wave.open(path, "rb") as track:
            recorded = track.readframes(track.getnframes())
        same = "the same as" if not missed and recorded == bytes(heard[side]) else "NOT the same as"
        print(f"{side:6}: {len(heard[side]) // 2} frames heard live, {same} {path}", flush=True)


def main() -> None:
    output_dir = sys.argv[1] if len(sys.argv) > 1 else "recordings"
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    listener.set_output_dir(output_dir)
    listener.auto_record()
    signal.signal(signal.SIGALRM, lambda signum, frame: None)
    signal.alarm(seconds)
    try:
        with listener:
            signal.pause()
    except KeyboardInterrupt:
        pass
    # Leaving the block stopped the recording: its last chunk and its files follow.
    if last_chunk.wait(timeout=5) and files_ready.wait(timeout=5):
        compare()


if __name__ == "__main__":
    main()
