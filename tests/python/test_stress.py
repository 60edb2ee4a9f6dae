"""Many threads, many listeners and hostile arguments: bounded in time, exact in what they assert."""

import faulthandler
import os
import sys
import threading
import time
import weakref

import pytest

import quorvel
import _quorvel_testing as testing

PERMISSIONS_GRANTED = {"kind": "PermissionsGranted"}


@pytest.fixture(autouse=True, scope="module")
def watchdog():
    """A hang ends the run with every thread's traceback instead of stalling CI.

    One watchdog thread for the whole module: a per-test one would still be
    exiting while the next test counts threads.
    """
    faulthandler.dump_traceback_later(300, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def native_thread_count():
    return len(os.listdir("/proc/self/task"))


def wait_for(condition, seconds=10.0):
    """Polls condition, calling into the module so that queued releases run."""
    deadline = time.monotonic() + seconds
    probe = quorvel.Listener()
    while not condition() and time.monotonic() < deadline:
        probe.stop()
        time.sleep(0.02)
    return condition()


def test_foreign_deliveries_racing_registrations_do_not_deadlock():
    listener = testing.Listener()
    counts = []
    listener.on(lambda event: counts.append(0))
    rounds = 100

    def register():
        for i in range(rounds):
            listener.on(lambda event, i=i: counts.append(i + 1))

    registrar = threading.Thread(target=register)
    registrar.start()
    for _ in range(rounds):
        testing.emit_on_new_thread(listener, 1)
    registrar.join()

    counts.clear()
    listener.request_permissions()
    assert counts == list(range(rounds + 1)), "every registration landed, in order"


def test_many_listeners_across_threads_leave_nothing_behind():
    class Handler:
        def __call__(self, event):
            pass

    threads_before = native_thread_count()
    handlers = []
    lock = threading.Lock()

    def churn(seed):
        for i in range(20):
            handler = Handler()
            with lock:
                handlers.append(weakref.ref(handler))
            listener = quorvel.Listener()
            listener.on(handler)
            mode = (seed + i) % 3
            if mode == 1:
                listener.start()
                listener.stop()
            elif mode == 2:
                with listener:
                    listener.start()  # a second start displaces the first monitor
            del listener, handler

    workers = [threading.Thread(target=churn, args=(seed,)) for seed in range(4)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()

    assert len(handlers) == 80
    assert wait_for(lambda: all(ref() is None for ref in handlers)), "every handler released"
    assert wait_for(lambda: native_thread_count() == threads_before), "every worker ended"


class RaisingEq(str):
    def __eq__(self, other):
        raise RuntimeError("no comparing")

    def __hash__(self):
        raise RuntimeError("no hashing")


class IndexReturningFloat:
    def __index__(self):
        return 1.5


class HugeIndex:
    def __index__(self):
        return 2**200


class IntSubclass(int):
    def __index__(self):
        raise AssertionError("an int is converted without __index__")


@pytest.mark.parametrize(
    ("call", "outcome"),
    [
        (lambda l: l.on(RaisingEq("handler")), None),
        (lambda l: l.on(object()), None),
        (lambda l: l.set_output_dir(RaisingEq("out")), None),
        (lambda l: l.set_output_dir("\ud800"), UnicodeEncodeError),
        (lambda l: l.set_output_dir("x" * 1_000_000), None),
        (lambda l: l.set_sample_rate(IndexReturningFloat()), TypeError),
        (lambda l: l.set_sample_rate(HugeIndex()), OverflowError),
        (lambda l: l.set_sample_rate(IntSubclass(7)), None),
        (lambda l: l.set_sample_rate(-(2**100)), OverflowError),
        (lambda l: l.set_sample_rate(RaisingEq("1")), TypeError),
        (lambda l: l.__exit__(RaisingEq(""), object(), HugeIndex()), None),
        (lambda l: quorvel.Listener.on(object(), print), TypeError),
        (lambda l: quorvel.Listener.stop(None), TypeError),
        (lambda l: quorvel.Listener.__new__(int), TypeError),
    ],
)
def test_hostile_arguments_give_a_clean_outcome(call, outcome):
    listener = testing.Listener()
    if outcome is None:
        call(listener)
    else:
        with pytest.raises(outcome):
            call(listener)
    events = []
    listener.on(events.append)
    listener.request_permissions()
    assert events[-1] == PERMISSIONS_GRANTED, "the listener still works"


@pytest.fixture
def frequent_switches():
    """Threads take turns with the GIL every microsecond, so deliveries on different threads overlap."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def run_bounded(*targets, seconds=60.0):
    """Runs each target on a daemon thread; returns the names of those still running after `seconds`."""
    threads = [threading.Thread(target=target, daemon=True, name=target.__name__) for target in targets]
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + seconds
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
    return [thread.name for thread in threads if thread.is_alive()]


def test_listeners_registering_on_each_other_from_handlers(frequent_switches):
    first, second = quorvel.Listener(), quorvel.Listener()
    first.on(lambda event: second.on(lambda event: None))
    second.on(lambda event: first.on(lambda event: None))
    rounds = 200

    def start_first():
        for _ in range(rounds):
            first.start()

    def start_second():
        for _ in range(rounds):
            second.start()

    try:
        assert run_bounded(start_first, start_second) == []
    finally:
        first.stop()
        second.stop()
    counts = []
    first.on(lambda event: counts.append(event))
    first.request_permissions()
    assert len(counts) == 1, "still delivering"


def test_on_beside_busy_deliveries_on_four_threads(frequent_switches):
    listener = quorvel.Listener()
    listener.on(lambda event: sum(range(200)))  # some microseconds of work
    done = threading.Event()

    def deliver():
        while not done.is_set():
            listener.request_permissions()

    registered = []

    def register():
        for _ in range(20):
            listener.on(registered.append)

    deliverers = [threading.Thread(target=deliver, daemon=True) for _ in range(4)]
    for thread in deliverers:
        thread.start()
    try:
        assert run_bounded(register) == []
    finally:
        done.set()
    for thread in deliverers:
        thread.join()
    registered.clear()
    listener.request_permissions()
    assert len(registered) == 20
