"""Deliveries on threads the interpreter never started, and references given up without the GIL."""

import threading
import time
import weakref

import quorvel
import _quorvel_testing as testing

PERMISSIONS_GRANTED = {"kind": "PermissionsGranted"}


def test_delivery_from_a_non_python_thread():
    listener = testing.Listener()
    seen = []

    def record(event):
        seen.append((threading.get_ident(), event))

    def raising(event):
        raise KeyboardInterrupt

    listener.on(record)
    listener.on(raising)
    listener.on(record)
    testing.emit_on_new_thread(listener, 2, "zoom.us", 77)
    detected = {"kind": "MeetingDetected", "app": "zoom.us", "pid": 77}
    assert [event for _, event in seen] == [detected, detected]
    first_thread, second_thread = {ident for ident, _ in seen}, threading.get_ident()
    assert second_thread not in first_thread and len(first_thread) == 1


def test_nested_calls_and_registration_on_a_non_python_thread():
    listener = testing.Listener()
    seen = []

    def handler(event):
        seen.append(event)
        if event.get("pid") == 2:
            listener.record()
            listener.on(seen.append)  # not reached by the delivery in progress

    listener.on(handler)
    testing.feed_detected(listener, "Meet", 1)  # makes the meeting active
    seen.clear()
    testing.emit_on_new_thread(listener, 2, "Meet", 2)
    detected = {"kind": "MeetingDetected", "app": "Meet", "pid": 2}
    error = {"kind": "Error", "message": "system audio tap not yet implemented on this platform"}
    assert seen == [detected, error]
    seen.clear()
    testing.emit_on_new_thread(listener, 1)
    assert seen == [PERMISSIONS_GRANTED, PERMISSIONS_GRANTED], "reached by later deliveries"


def test_on_does_not_wait_for_a_delivery_that_waits_for_the_gil():
    """Another thread is delivering and waits for the GIL that on() holds."""
    listener = testing.Listener()
    testing.add_gate(listener)
    delivered = []
    listener.on(delivered.append)
    added = []
    observed = []

    def register_while_blocked():
        listener.on(added.append)
        observed.append(list(delivered))

    testing.deliver_while(listener, register_while_blocked)
    assert observed == [[]], "on() returned while the other delivery was still waiting"
    assert delivered == [PERMISSIONS_GRANTED] and added == [], "the delivery in progress does not reach it"
    listener.request_permissions()
    assert added == [PERMISSIONS_GRANTED]


def test_last_share_given_up_on_the_worker_thread():
    """After stop, the monitor's worker holds the last share; it must not release Python objects itself."""
    released_on = []

    class Handler:
        def __call__(self, event):
            pass

        def __del__(self):
            released_on.append(threading.get_ident())

    handler = Handler()
    alive = weakref.ref(handler)
    listener = quorvel.Listener()
    listener.on(handler)
    listener.start()
    listener.stop()
    del handler, listener
    assert alive() is not None, "the worker has not let go yet, or its release waits for the GIL"

    entry = quorvel.Listener()
    deadline = time.monotonic() + 30
    while alive() is not None and time.monotonic() < deadline:
        time.sleep(0.02)
        entry.stop()  # any call into the module releases what the worker queued
    assert released_on == [threading.get_ident()]
