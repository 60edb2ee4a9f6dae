"""An installed wheel's module on its own (tests/python/wheel_check.sh installs it): against a private
PulseAudio it detects the stand-in meeting, records it into three files that play, and hands its live
audio over. The module runs in the wheel's environment, with no compiler and no build tree in sight."""

import json
import os
import shutil
import wave

INSTALLED_PYTHON = os.environ["QUORVEL_INSTALLED_PYTHON"]
NO_COMPILER_PATH = os.environ["QUORVEL_NO_COMPILER_PATH"]


def test_the_installed_module_detects_records_and_streams_a_meeting(run_python, meeting, tmp_path):
    assert not any(shutil.which(tool, path=NO_COMPILER_PATH) for tool in ("cc", "c++", "gcc", "g++", "clang"))
    child = run_python(
        f"""
        import json, sys, threading
        import quorvel

        events, chunks = [], []
        ready, flowing = threading.Event(), threading.Event()
        listener = quorvel.Listener()
        listener.set_output_dir({str(tmp_path)!r})
        listener.auto_record()

        @listener.on
        def _(event):
            events.append(event)
            if event["kind"] == "RecordingReady":
                ready.set()

        @listener.on_audio
        def _(chunk):
            chunks.append((chunk["frames"], any(chunk["others"])))
            if sum(frames for frames, _ in chunks) >= 16000:
                flowing.set()

        with listener:
            flowing.wait(30)
        ready.wait(30)
        json.dump({{"module": quorvel.__file__, "prefix": sys.prefix, "events": events, "chunks": chunks}},
                  sys.stdout)
        """,
        python=INSTALLED_PYTHON,
        PATH=NO_COMPILER_PATH,
        PYTHONPATH="",
    )
    assert (child.returncode, child.stderr) == (0, "")
    result = json.loads(child.stdout)
    assert result["module"].startswith(result["prefix"] + "/"), "the module comes from the wheel's environment"
    kinds = [event["kind"] for event in result["events"]]
    assert kinds[:3] == ["PermissionsGranted", "MeetingDetected", "RecordingStarted"], kinds
    assert result["events"][1] == {"kind": "MeetingDetected", "app": "Zoom", "pid": meeting}
    assert kinds[-3:] == ["CaptureStatus", "RecordingEnded", "RecordingReady"], kinds
    assert "Error" not in kinds

    # Live audio flowed, the far side's tone in it.
    assert sum(frames for frames, _ in result["chunks"]) >= 16000
    assert any(sound for _, sound in result["chunks"])

    ready = result["events"][-1]
    lengths = set()
    for track in ("mixed", "others", "self"):
        path = ready[f"{track}_path"]
        assert os.path.dirname(path) == str(tmp_path) and path.endswith(f"_{track}.wav")
        with wave.open(path) as recorded:
            assert (recorded.getnchannels(), recorded.getsampwidth(), recorded.getframerate()) == (1, 2, 16000)
            assert recorded.getnframes() >= 16000, track
            lengths.add(recorded.getnframes())
    assert len(lengths) == 1, "the three files have one length"
