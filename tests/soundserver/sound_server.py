"""Private test sound servers for pytest: a thin wrapper over sound_server.sh,
the one implementation that the C++ and shell tests call too.

    with TestServer("pulseaudio") as server:   # or "pipewire"
        ...  # os.environ["PULSE_SERVER"] points at it until the block ends
        server.kill(); server.restart()
"""
import os
import pathlib
import shutil
import subprocess
import tempfile

SCRIPT = pathlib.Path(__file__).with_name("sound_server.sh")


class TestServer:
    def __init__(self, kind="pulseaudio"):
        self.kind = kind
        self.directory = tempfile.mkdtemp(prefix="quorvel-server-")
        self.address = None
        self._saved = os.environ.get("PULSE_SERVER")

    def _run(self, *command):
        out = subprocess.run(["sh", str(SCRIPT), *command], capture_output=True, text=True, timeout=60)
        if out.returncode != 0:
            raise RuntimeError("sound_server.sh %s failed: %s" % (" ".join(command), out.stderr.strip()))
        for line in out.stdout.splitlines():
            if line.startswith("PULSE_SERVER="):
                self.address = line.split("=", 1)[1]

    def restart(self):
        # With our pid: the servers go even if this process dies first.
        self._run("start", self.kind, self.directory, str(os.getpid()))
        os.environ["PULSE_SERVER"] = self.address

    def kill(self):
        self._run("kill", self.directory)

    def stop(self):
        self._run("stop", self.directory)
        shutil.rmtree(self.directory, ignore_errors=True)
        if self._saved is None:
            os.environ.pop("PULSE_SERVER", None)
        else:
            os.environ["PULSE_SERVER"] = self._saved

    def __enter__(self):
        self.restart()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False
