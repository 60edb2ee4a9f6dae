import os
import pathlib
import subprocess
import sys
import textwrap

import pytest


@pytest.fixture
def run_python():
    """Runs code in a fresh interpreter (this one unless given) with this one's environment and any
    variables given; returns the completed process."""

    def run(code: str, python: str = sys.executable, **environment: str) -> subprocess.CompletedProcess[str]:
        return subprocess.run(
            [python, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            env={**os.environ, **environment},
            timeout=120,
        )

    return run


class NoPreload:
    """Keeps a sanitizer runtime preloaded for the module out of the server and the app."""

    def __enter__(self):
        self.saved = os.environ.pop("LD_PRELOAD", None)

    def __exit__(self, *exc):
        if self.saved is not None:
            os.environ["LD_PRELOAD"] = self.saved


@pytest.fixture
def meeting():
    """A private PulseAudio (PULSE_SERVER names it meanwhile) and the stand-in app in a meeting on it,
    capturing the microphone and playing a 440 Hz tone; yields the app's pid."""
    sys.path.insert(0, os.environ["QUORVEL_SOUNDSERVER_DIR"])
    from sound_server import TestServer as SoundServer  # (not collected as a test class)

    zoom = pathlib.Path(os.environ["QUORVEL_STANDIN_DIR"]) / "zoom"
    server = SoundServer("pulseaudio")
    with NoPreload():
        server.restart()
        app = subprocess.Popen([str(zoom), "--record", "-", "--play", "-", "--tone", "440"],
                               stdout=subprocess.PIPE, text=True)
    try:
        assert app.stdout.readline().startswith("ready")
        yield app.pid
    finally:
        app.kill()
        app.wait()
        with NoPreload():
            server.stop()
