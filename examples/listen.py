"""Print every event a Listener delivers, until Ctrl-C or for a few seconds.

    python3 examples/listen.py [SECONDS]    # default: 5
"""

import signal
import sys
from typing import Any

from quorvel import Listener

listener = Listener()


@listener.on
def _(event: dict[str, Any]) -> None:
    print(event, flush=True)
    if event["kind"] == "MeetingDetected":
        listener.record()


def main() -> None:
    seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    # The alarm's handler does nothing: it only makes pause() return.
    signal.signal(signal.SIGALRM, lambda signum, frame: None)
    signal.alarm(seconds)
    try:
        with listener:
            signal.pause()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
