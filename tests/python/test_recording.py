"""A recording against a private PulseAudio: interpreter exit while it runs, and its live audio."""

import glob
import os
import threading
import time
import wave


def test_interpreter_exit_while_recording(run_python, meeting, tmp_path):
    """Exit neither crashes nor hangs, no handler runs while finalising, and the files stay playable."""
    child = run_python(
        f"""
        import glob, os, sys, time
        import _quorvel_testing as testing

        def handler(event):
            if sys.is_finalizing():
                os.write(2, b"handler called while finalising\\n")

        listener = testing.Listener()
        listener.set_output_dir({str(tmp_path)!r})
        listener.on(handler)
        testing.feed_detected(listener, "Zoom", {meeting})
        listener.record()
        # Exit once more than two seconds are on disk: the recording is still running.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            others = glob.glob(os.path.join({str(tmp_path)!r}, "*_others.wav"))
            if others and os.path.getsize(others[0]) > 44 + 2 * 16000 * 2.2:
                break
            time.sleep(0.05)
        else:
            raise SystemExit("no audio recorded")
        """
    )
    assert (child.returncode, child.stderr) == (0, "")
    for track in ("mixed", "others", "self"):
        (path,) = glob.glob(str(tmp_path / f"*_{track}.wav"))
        with wave.open(path) as recorded:  # headers rewritten every second
            assert recorded.getframerate() == 16000
            assert recorded.getnframes() >= 16000, track


def wait_for_others_audio(directory, seconds):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        others = glob.glob(str(directory / "*_others.wav"))
        if others and os.path.getsize(others[0]) > 44 + 2 * 16000 * seconds:
            return
        time.sleep(0.05)
    raise AssertionError("no audio recorded")


def test_live_audio_chunks_are_dicts_of_the_files_samples(meeting, tmp_path):
    import _quorvel_testing as testing

    chunks = []
    last = threading.Event()
    listener = testing.Listener()
    listener.set_output_dir(str(tmp_path))

    @listener.on_audio
    def _(chunk):
        chunks.append(chunk)
        if chunk["last"]:
            last.set()

    testing.feed_detected(listener, "Zoom", meeting)
    listener.record()
    wait_for_others_audio(tmp_path, 2)
    listener.stop()
    assert last.wait(30)

    for chunk in chunks:
        assert list(chunk) == ["sample_rate", "position", "frames", "missed", "others", "self", "last"]
        assert [type(value) for value in chunk.values()] == [int, int, int, int, bytes, bytes, bool]
        assert len(chunk["others"]) == len(chunk["self"]) == 2 * chunk["frames"] <= 2 * 3200
        assert (chunk["sample_rate"], chunk["missed"]) == (16000, 0)
    assert [chunk["position"] for chunk in chunks] == [sum(c["frames"] for c in chunks[:i]) for i in range(len(chunks))]
    assert [chunk["last"] for chunk in chunks] == [False] * (len(chunks) - 1) + [True]
    for side in ("others", "self"):
        (path,) = glob.glob(str(tmp_path / f"*_{side}.wav"))
        with wave.open(path) as recorded:
            assert b"".join(chunk[side] for chunk in chunks) == recorded.readframes(recorded.getnframes()), side


def test_interpreter_exit_while_live_audio_flows(run_python, meeting, tmp_path):
    """Exit waits for a running audio handler, starts none while finalising, and neither crashes nor hangs."""
    child = run_python(
        f"""
        import os, sys, threading, time
        import _quorvel_testing as testing

        flowing = threading.Semaphore(0)

        def on_audio(chunk):
            if sys.is_finalizing():
                os.write(2, b"audio handler called while finalising\\n")
            flowing.release()
            time.sleep(0.05)  # most likely running when the exit begins

        listener = testing.Listener()
        listener.set_output_dir({str(tmp_path)!r})
        listener.on_audio(on_audio)
        testing.feed_detected(listener, "Zoom", {meeting})
        listener.record()
        for _ in range(5):
            if not flowing.acquire(timeout=30):
                raise SystemExit("no live audio")
        """
    )
    assert (child.returncode, child.stderr) == (0, "")
