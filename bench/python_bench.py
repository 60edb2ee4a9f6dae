"""Python delivery against a pure-Python emitter doing the same work, in one run.

Run by scripts/bench.sh with the built module on sys.path. Prints ns per
event for Listener.request_permissions() with one no-op handler, beside a
class holding a handler list whose method builds the same dict and calls
each handler, and beside blinker's Signal when it is installed; then the
cost of start()+stop() and the resident memory of 1,000 idle Listeners.
"""

import gc
import statistics
import time
import timeit

import quorvel

EVENTS = 200_000
REPEATS = 7
# Python delivery at most this fraction of the pure-Python emitter's time.
GOAL = 0.6


def noop(event):
    pass


class PurePythonEmitter:
    """What a Listener does for this event, written in Python."""

    def __init__(self):
        self.handlers = []

    def on(self, handler):
        self.handlers.append(handler)

    def request_permissions(self):
        for handler in self.handlers:
            handler({"kind": "PermissionsGranted"})


def fastest_ns(*calls):
    """Nanoseconds per call of each, fastest of REPEATS runs of EVENTS calls.

    The runs of the calls alternate, so that a change in the machine's load
    weighs on all of them alike.
    """
    timers = [timeit.Timer(call) for call in calls]
    best = [float("inf")] * len(calls)
    for _ in range(REPEATS):
        for i, timer in enumerate(timers):
            best[i] = min(best[i], timer.timeit(number=EVENTS))
    return [seconds / EVENTS * 1e9 for seconds in best]


def blinker_ns():
    try:
        import blinker
    except ImportError:
        return None
    signal = blinker.Signal()

    def receiver(sender, **fields):
        noop(fields)

    signal.connect(receiver)
    (send,) = fastest_ns(lambda: signal.send(None, kind="PermissionsGranted"))
    return send


def resident_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/self/status")


def main():
    listener = quorvel.Listener()
    listener.on(noop)
    emitter = PurePythonEmitter()
    emitter.on(noop)

    module, pure = fastest_ns(listener.request_permissions, emitter.request_permissions)
    print(f"  request_permissions(), one no-op handler: {module:7.1f} ns per event")
    print(f"  pure-Python emitter, same dict and call:  {pure:7.1f} ns per event")
    blinker = blinker_ns()
    if blinker is None:
        print("  blinker: not installed")
    else:
        print(f"  blinker Signal.send, one receiver:        {blinker:7.1f} ns per event")
    ratio = module / pure
    verdict = "PASS" if ratio <= GOAL else "MISS"
    print(f"  module / pure-Python emitter: {ratio:.2f}x  goal <= {GOAL:.2f}x  {verdict}")

    # start() spawns a monitor worker that ends within 300 ms of stop();
    # batches keep the number of lingering workers small.
    pairs = []
    for _ in range(10):
        began = time.perf_counter()
        for _ in range(100):
            listener.start()
            listener.stop()
        pairs.append((time.perf_counter() - began) / 100 * 1e6)
        time.sleep(0.4)
    print(f"  start() + stop(): {statistics.median(pairs):.1f} us per pair (median of batches)")

    gc.collect()
    before = resident_kib()
    idle = [quorvel.Listener() for _ in range(1000)]
    grown = resident_kib() - before
    print(f"  resident memory of {len(idle)} idle Listeners: {grown} KiB ({grown * 1024 / len(idle):.0f} bytes each)")


if __name__ == "__main__":
    main()
