"""Record every meeting into an output directory, printing each event, the
paths of the files each recording leaves and how long they play. Stops on
Ctrl-C or after a number of seconds, then waits for a recording in progress
to be written out.

    python3 examples/listen.py [OUTPUT_DIR [SECONDS]]    # defaults: recordings, 5
"""

import signal
import sys
import threading
import wave
from typing import Any

from quorvel import Listener

listener = Listener()
# Set while no recording's files are still to come.
written = threading.Event()
written.set()
audio_seen = False


def seconds_of(path: str) -> str:
    try:
        with wave.open(path, "rb") as track:
            return f"{track.getnframes() / track.getframerate():.1f} s"
    except (OSError, wave.Error) as error:
        return f"unreadable: {error}"


@listener.on
def _(event: dict[str, Any]) -> None:
    # Meeting and recording events arrive on the library's own threads.
    global audio_seen
    print(event, flush=True)
    kind = event["kind"]
    if kind == "RecordingStarted":
        written.clear()
        audio_seen = False
    elif kind == "CaptureStatus" and event["capturing"]:
        audio_seen = True
    elif kind == "RecordingEnded" and not audio_seen:
        written.set()  # nothing was written, so no RecordingReady follows
    elif kind == "RecordingReady":
        for track in ("mixed", "others", "self"):
            path = event[f"{track}_path"]
            print(f"  {track:6} {path} ({seconds_of(path)})", flush=True)
        written.set()


def main() -> None:
    output_dir = sys.argv[1] if len(sys.argv) > 1 else "recordings"
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    listener.set_output_dir(output_dir)
    listener.auto_record()
    # The alarm's handler does nothing: it only makes pause() return.
    signal.signal(signal.SIGALRM, lambda signum, frame: None)
    signal.alarm(seconds)
    try:
        with listener:
            signal.pause()
    except KeyboardInterrupt:
        pass
    # Leaving the block stopped the recording; its files follow shortly.
    written.wait(timeout=5)


if __name__ == "__main__":
    main()
