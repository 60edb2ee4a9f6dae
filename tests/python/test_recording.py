"""A recording against a private PulseAudio: interpreter exit while it runs, its live audio, who speaks."""

import glob
import os
import threading
import time
import wave

import pytest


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


@pytest.mark.parametrize("file_format", ["wav", "flac", "opus"])
def test_live_audio_chunks_are_dicts_of_the_files_samples(meeting, tmp_path, file_format):
    """The chunks are the same PCM whatever the format; FLAC files hold exactly it, Opus files its length."""
    import _quorvel_testing as testing
    import soundfile

    chunks = []
    ready = []
    recorded_two_seconds = threading.Event()
    last = threading.Event()
    listener = testing.Listener()
    listener.set_output_dir(str(tmp_path))
    listener.set_format(file_format)
    ready_came = threading.Event()

    @listener.on
    def _(event):
        if event["kind"] == "RecordingReady":
            ready.append(event)
            ready_came.set()

    @listener.on_audio
    def _(chunk):
        chunks.append(chunk)
        if sum(c["frames"] for c in chunks) >= 2 * 16000:
            recorded_two_seconds.set()
        if chunk["last"]:
            last.set()

    testing.feed_detected(listener, "Zoom", meeting)
    listener.record()
    assert recorded_two_seconds.wait(30), "no audio recorded"
    listener.stop()
    assert last.wait(30)
    assert ready_came.wait(30)

    for chunk in chunks:
        assert list(chunk) == ["sample_rate", "position", "frames", "missed", "others", "self", "last"]
        assert [type(value) for value in chunk.values()] == [int, int, int, int, bytes, bytes, bool]
        assert len(chunk["others"]) == len(chunk["self"]) == 2 * chunk["frames"] <= 2 * 3200
        assert (chunk["sample_rate"], chunk["missed"]) == (16000, 0)
    assert [chunk["position"] for chunk in chunks] == [sum(c["frames"] for c in chunks[:i]) for i in range(len(chunks))]
    assert [chunk["last"] for chunk in chunks] == [False] * (len(chunks) - 1) + [True]
    (event,) = ready
    for side in ("others", "self"):
        live = b"".join(chunk[side] for chunk in chunks)
        (path,) = glob.glob(str(tmp_path / f"*_{side}.{file_format}"))
        assert event[f"{side}_path"] == path
        if file_format == "wav":
            with wave.open(path) as recorded:
                assert live == recorded.readframes(recorded.getnframes()), side
        elif file_format == "flac":
            samples, rate = soundfile.read(path, dtype="int16")
            assert (rate, samples.tobytes()) == (16000, live), side
        else:
            # libsndfile decodes at the input rate the header keeps.
            info = soundfile.info(path)
            assert (info.format, info.subtype, info.samplerate, info.channels) == ("OGG", "OPUS", 16000, 1)
            assert abs(info.frames - len(live) // 2) <= 16, "the length, to a millisecond"


def test_who_is_speaking_comes_as_it_changes_between_the_capture_and_the_end(meeting, tmp_path):
    """The meeting plays its far side throughout and the microphone hears nothing: the far side opens a turn,
    and the last change, before RecordingEnded, says nobody speaks."""
    import _quorvel_testing as testing

    events = []
    turn = threading.Event()
    ready = threading.Event()
    listener = testing.Listener()
    listener.set_output_dir(str(tmp_path))

    @listener.on
    def _(event):
        events.append(event)
        if event["kind"] == "SpeakerChanged":
            turn.set()
        if event["kind"] == "RecordingReady":
            ready.set()

    testing.feed_detected(listener, "Zoom", meeting)
    listener.record()
    assert turn.wait(30), events
    listener.stop()
    assert ready.wait(30)
    kinds = [event["kind"] for event in events]
    changes = [event for event in events if event["kind"] == "SpeakerChanged"]
    assert changes[0] == {"kind": "SpeakerChanged", "app": "Zoom", "speakers": ["others"]}
    assert changes[-1] == {"kind": "SpeakerChanged", "app": "Zoom", "speakers": []}
    assert all(a["speakers"] != b["speakers"] for a, b in zip(changes, changes[1:])), "only changes"
    first, last = kinds.index("SpeakerChanged"), len(kinds) - 1 - kinds[::-1].index("SpeakerChanged")
    assert "CaptureStatus" in kinds[:first] and kinds[last + 1 :] == ["CaptureStatus", "RecordingEnded", "RecordingReady"]


def test_a_format_whose_library_is_missing_fails_its_recordings_by_name_and_wav_still_records(
    run_python, meeting, tmp_path, monkeypatch
):
    """A stand-in that the loader finds first and cannot use: the recording names the library; WAV needs none.

    Only libopusenc is stood in for: libpulse itself loads libFLAC (through libsndfile)."""
    libraries = tmp_path / "libraries"
    libraries.mkdir()
    (libraries / "libopusenc.so.0").write_bytes(b"not a library")
    monkeypatch.setenv("LD_LIBRARY_PATH", str(libraries))
    child = run_python(
        f"""
        import threading, time
        import _quorvel_testing as testing

        events = []
        changed = threading.Condition()
        def handler(event):
            with changed:
                events.append(event)
                changed.notify_all()
        def wait_for(kind, count=1):
            with changed:
                if not changed.wait_for(lambda: sum(e["kind"] == kind for e in events) >= count, 30):
                    raise SystemExit(f"no {{kind}}: {{events}}")

        listener = testing.Listener()
        listener.set_output_dir({str(tmp_path / "out")!r})
        listener.on(handler)
        testing.feed_detected(listener, "Zoom", {meeting})
        listener.set_format("opus")
        listener.record()
        wait_for("Error")
        listener.set_format("wav")
        deadline = time.monotonic() + 30
        while not any(e["kind"] == "RecordingStarted" for e in events) and time.monotonic() < deadline:
            listener.record()  # taken once the refused one has left its slot
            time.sleep(0.2)
        time.sleep(3)
        listener.stop()
        wait_for("RecordingReady")
        for event in events:
            print(event["kind"], event.get("message", event.get("others_path", "")), sep=": ")
        """
    )
    assert (child.returncode, child.stderr) == (0, ""), child.stderr
    lines = [line for line in child.stdout.splitlines() if not line.startswith("MeetingDetected")]
    assert lines[0].startswith(
        "Error: recording failed: Ogg Opus recordings need libopusenc.so.0 (Debian package libopusenc0), which could not be loaded: "
    ), lines
    assert lines[-1].startswith("RecordingReady: ") and lines[-1].endswith("_others.wav")
    assert sorted(path.suffix for path in (tmp_path / "out").iterdir()) == [".wav"] * 3, "nothing of the refused ones"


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
