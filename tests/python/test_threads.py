"""Deliveries on threads the interpreter never started, and references given up without the GIL."""

import socket
import sys
import threading
import time

import _quorvel_testing as testing

PERMISSIONS_GRANTED = {"kind": "PermissionsGranted"}


def test_delivery_from_a_non_python_thread():
    listener = testing.Listener()
    seen = []

    def record(event):
        seen.append((threading.get_ident(), event))

    def raising(event):
        raise SystemExit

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

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000)  # the waiting delivery must not get the GIL while the action runs
    try:
        testing.deliver_while(listener, register_while_blocked)
    finally:
        sys.setswitchinterval(interval)
    assert observed == [[]], "on() returned while the other delivery was still waiting"
    assert delivered == [PERMISSIONS_GRANTED] and added == [], "the delivery in progress does not reach it"
    listener.request_permissions()
    assert added == [PERMISSIONS_GRANTED]


def test_last_share_given_up_on_another_thread(tmp_path):
    """A thread without the GIL lets go of the last share. It must not release Python objects itself,
    and the interpreter releases them on its main thread without another call into the module."""
    released_on = []

    class Log:
        def __init__(self, path):
            self.file = open(path, "w", buffering=1 << 20)

        def __call__(self, event):
            self.file.write(event["kind"] + "\n")

        def __del__(self):
            released_on.append(threading.get_ident())

    out = tmp_path / "events.txt"
    listener = testing.Listener()
    listener.on(Log(out))
    listener.request_permissions()
    testing.hold_share(listener)
    del listener
    assert released_on == [], "the other thread's share keeps the handler"
    testing.release_held_shares()  # the last call into the module
    deadline = time.monotonic() + 30
    while not released_on and time.monotonic() < deadline:
        time.sleep(0.02)
    assert released_on == [threading.get_ident()]
    assert out.read_text() == "PermissionsGranted\n", "the file was flushed and closed"


def test_record_gives_the_gil_up_while_the_server_does_not_answer(tmp_path, monkeypatch):
    """A server that accepts the connection and never answers: record() waits for it (up to its
    2 s timeout) without the GIL, so the other threads go on meanwhile; its Error still reaches
    the handler, with the GIL taken again."""
    path = str(tmp_path / "silent")
    silent = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    silent.bind(path)
    silent.listen()
    silent.settimeout(30)
    monkeypatch.setenv("PULSE_SERVER", f"unix:{path}")
    listener = testing.Listener()
    seen = []
    listener.on(lambda event: seen.append((event["kind"], threading.get_ident())))
    testing.feed_detected(listener, "Zoom", 4242)
    seen.clear()
    took = []

    def record():
        began = time.monotonic()
        listener.record()
        took.append(time.monotonic() - began)

    recorder = threading.Thread(target=record)
    recorder.start()
    try:
        # Back on this thread, which needs the GIL, while record() waits for the handshake:
        # with the GIL held there, this would only come after its timeout.
        connection, _ = silent.accept()
        assert recorder.is_alive() and not took, "record() returned before the server hung up"
        connection.close()  # the end of the wait, well before the timeout
    finally:
        recorder.join()
        silent.close()
    (seconds,) = took
    assert seconds < 1.5, f"record() took {seconds:.2f} s: the other threads waited for it"
    assert seen == [("Error", recorder.ident)]


def test_a_library_wait_gives_the_gil_up_and_a_delivery_inside_takes_it_again():
    """What record() and start() do around their waits: the GIL goes to whoever needs it, and a
    delivery on the waiting thread (none comes there today, but nothing may break if one did) takes it
    back for its handler, which runs on that thread."""
    listener = testing.Listener()
    seen = []
    listener.on(lambda event: seen.append((event["kind"], threading.get_ident())))
    ran = []
    testing.wait_in_core(listener, lambda: ran.append(threading.get_ident()))
    assert len(ran) == 1 and ran[0] != threading.get_ident(), "another thread took the GIL during the wait"
    assert seen == [("PermissionsGranted", threading.get_ident())]
