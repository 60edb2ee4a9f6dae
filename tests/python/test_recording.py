"""A recording against a private PulseAudio: interpreter exit while it runs."""

import glob
import os
import pathlib
import subprocess
import sys
import wave

import pytest

sys.path.insert(0, os.environ["QUORVEL_SOUNDSERVER_DIR"])
from sound_server import TestServer as SoundServer  # noqa: E402  (not collected as a test class)

ZOOM = pathlib.Path(os.environ["QUORVEL_STANDIN_DIR"]) / "zoom"


class NoPreload:
    """Keeps a sanitizer runtime preloaded for the module out of the server and the app."""

    def __enter__(self):
        self.saved = os.environ.pop("LD_PRELOAD", None)

    def __exit__(self, *exc):
        if self.saved is not None:
            os.environ["LD_PRELOAD"] = self.saved


@pytest.fixture
def meeting():
    server = SoundServer("pulseaudio")
    with NoPreload():
        server.restart()
        app = subprocess.Popen([str(ZOOM), "--record", "-", "--play", "-", "--tone", "440"],
                               stdout=subprocess.PIPE, text=True)
    try:
        assert app.stdout.readline().startswith("ready")
        yield app.pid
    finally:
        app.kill()
        app.wait()
        with NoPreload():
            server.stop()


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
