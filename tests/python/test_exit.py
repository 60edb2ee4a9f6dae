"""Interpreter exit with threads inside quorvel, and Ctrl-C during a handler: each in a fresh interpreter."""

import os

import pytest

# Several runs: each fault below showed in most runs, not in every one.
RUNS = 5


@pytest.mark.parametrize("run", range(RUNS))
def test_daemon_thread_inside_a_call_at_exit(run_python, run):
    """The interpreter ends the daemon thread by unwinding it from inside the handler's sleep."""
    child = run_python(
        """
        import threading, time, quorvel
        inside = threading.Event()

        def handler(event):
            inside.set()
            time.sleep(0.001)

        l = quorvel.Listener(); l.on(handler)
        threading.Thread(target=lambda: [l.request_permissions() for _ in iter(int, 1)], daemon=True).start()
        assert inside.wait(30), "the thread never got inside a call"
        """
    )
    assert (child.returncode, child.stderr) == (0, "")


@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the ASan runtime fails its own stack-frame check once a forced unwind has left a __del__",
)
@pytest.mark.parametrize("run", range(RUNS))
def test_daemon_thread_releasing_handlers_at_exit(run_python, run):
    """The interpreter ends the daemon thread inside a handler's __del__, run as its listener goes."""
    child = run_python(
        """
        import threading, time, quorvel
        releasing = threading.Event()

        class Slow:
            def __call__(self, event):
                pass

            def __del__(self):
                releasing.set()
                time.sleep(0.001)

        def churn():
            while True:
                listener = quorvel.Listener()
                listener.on(Slow())
                del listener

        threading.Thread(target=churn, daemon=True).start()
        assert releasing.wait(30), "the thread never released a handler"
        """
    )
    assert (child.returncode, child.stderr) == (0, "")


@pytest.mark.parametrize("run", range(RUNS))
def test_daemon_thread_waiting_in_record_at_exit(run_python, tmp_path, run):
    """The thread waits for a server that never answers, without the GIL, as the interpreter exits."""
    path = tmp_path / "silent"
    child = run_python(
        f"""
        import os, socket, threading
        import _quorvel_testing as testing

        silent = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        silent.bind({str(path)!r})
        silent.listen()
        os.environ["PULSE_SERVER"] = "unix:" + {str(path)!r}
        listener = testing.Listener()
        listener.on(lambda event: None)
        testing.feed_detected(listener, "Zoom", 1)
        threading.Thread(target=listener.record, daemon=True).start()
        silent.accept()  # record() is waiting for the handshake now
        """
    )
    assert (child.returncode, child.stderr) == (0, "")


# A monitoring listener whose handler is called over and over from a library
# thread while the interpreter exits; the handler reports any call made once
# the interpreter is finalising.
FINALISING_WATCH = """
    import os, sys, threading, time
    import _quorvel_testing as testing

    calls = threading.Semaphore(0)

    def handler(event):
        if sys.is_finalizing():
            os.write(2, b"handler called while finalising\\n")
        calls.release()
        {body}

    listener = testing.Listener()
    listener.start()  # and left monitoring
    listener.on(handler)
    testing.emit_forever(listener)
    for _ in range({calls}):
        assert calls.acquire(timeout=30)
"""


@pytest.mark.parametrize(
    ("body", "calls"),
    [
        ("pass", 20),
        ("time.sleep(0)", 20),  # gives the GIL up inside the handler
        ("while True: time.sleep(0.01)", 1),  # still inside when exit stops waiting for it
    ],
)
@pytest.mark.parametrize("run", range(2))
def test_library_thread_delivering_at_exit(run_python, body, calls, run):
    child = run_python(FINALISING_WATCH.format(body=body, calls=calls))
    assert (child.returncode, child.stderr) == (0, "")


def test_ctrl_c_during_a_handler_still_interrupts(run_python):
    child = run_python(
        """
        import os, signal
        import quorvel

        listener = quorvel.Listener()

        def interrupted(event):
            os.kill(os.getpid(), signal.SIGINT)
            for _ in range(1000):  # the signal is handled here, inside the handler
                pass
            print("handler not interrupted")

        listener.on(interrupted)
        try:
            listener.request_permissions()
            for _ in range(10**8):  # interrupted at once, or reported after seconds
                pass
            print("not interrupted")
        except KeyboardInterrupt:
            print("interrupted")
        """
    )
    assert (child.returncode, child.stderr, child.stdout) == (0, "", "interrupted\n")


def test_interrupt_in_a_handler_leaves_the_later_handlers_whole(run_python):
    """The dropped KeyboardInterrupt is raised again once the delivery has ended, not at the next handler."""
    child = run_python(
        """
        import quorvel

        listener = quorvel.Listener()
        seen = []

        def interrupted(event):
            raise KeyboardInterrupt

        def nested(event):
            seen.append("outer")
            if len(seen) == 1:
                listener.request_permissions()  # a nested delivery: the interrupt waits for the outer one

        def after(event):
            seen.append("after")

        listener.on(nested)
        listener.on(interrupted)
        listener.on(after)
        listener.on(lambda event: seen.append("last"))
        try:
            listener.request_permissions()
            seen.append("returned")
            for _ in range(10**8):  # interrupted at once, or reported after seconds
                pass
            print("not interrupted")
        except KeyboardInterrupt:
            print(seen)
        """
    )
    assert (child.returncode, child.stderr) == (0, "")
    # The nested delivery reaches every handler, then the outer one goes on;
    # the interrupt comes at the first bytecode after the call.
    assert child.stdout == f"{['outer', 'outer', 'after', 'last', 'after', 'last']}\n"


def test_interrupt_in_a_handler_on_a_library_thread(run_python):
    """On a thread the interpreter never started, the interrupt reaches the main thread after the delivery."""
    child = run_python(
        """
        import time
        import _quorvel_testing as testing

        listener = testing.Listener()
        seen = []

        def interrupted(event):
            raise KeyboardInterrupt

        listener.on(interrupted)
        listener.on(lambda event: seen.append(event["kind"]))
        try:
            testing.emit_on_new_thread(listener, 1)
            seen.append("returned")
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                pass
            print("not interrupted")
        except KeyboardInterrupt:
            print(seen)
        """
    )
    assert (child.returncode, child.stderr) == (0, "")
    assert child.stdout == f"{['PermissionsGranted']}\n"


def test_buffered_handler_flushed_at_exit(run_python, tmp_path):
    """The worker may hold the last share of a stopped listener until after the interpreter's exit began."""
    out = tmp_path / "events.txt"
    child = run_python(
        f"""
        import quorvel

        class Log:
            def __init__(self):
                self.file = open({str(out)!r}, "w", buffering=1 << 20)

            def __call__(self, event):
                self.file.write(event["kind"] + "\\n")

        listener = quorvel.Listener()
        listener.on(Log())
        with listener:
            pass
        """
    )
    assert (child.returncode, child.stderr) == (0, "")
    assert out.read_text() == "PermissionsGranted\n"
