"""The README and docs/ as a reader meets them: every fenced example run as written (C compiled and run,
Python run, each against a stand-in meeting on a private PulseAudio), shell commands and CMake checked,
relative links and their anchors resolved; and examples/live.py's meter on a terminal and in a pipe."""

import glob
import json
import os
import pathlib
import pty
import re
import shlex
import signal
import subprocess
import sys
import time
import wave

import pytest

TOP = pathlib.Path(__file__).resolve().parents[2]
DOCS = [TOP / "README.md", *sorted((TOP / "docs").glob("*.md"))]
FENCE = re.compile(r"^```(\S*)\n(.*?)^```$", re.DOTALL | re.MULTILINE)
LANGUAGES = {"c", "python", "sh", "cmake", "text"}
# examples/live.py's two kinds of line: the meter, and the check against the files.
METER = r" *\d+\.\d s  others [#.]{24} +(-?\d+ dB|-inf) +self [#.]{24} +(-?\d+ dB|-inf) *"
CHECK = r"(others|self) *: \d+ frames heard live, the same as .*_(others|self)\.wav"


def blocks(language):
    found = []
    for doc in DOCS:
        text = doc.read_text(encoding="utf-8")
        for match in FENCE.finditer(text):
            if match.group(1) == language:
                line = text.count("\n", 0, match.start()) + 1
                found.append(pytest.param(match.group(2), id=f"{doc.relative_to(TOP)}:{line}"))
    return found


def test_every_block_says_what_it_holds():
    for doc in DOCS:
        for match in FENCE.finditer(doc.read_text(encoding="utf-8")):
            assert match.group(1) in LANGUAGES, f"{doc.name}: a block of {match.group(1)!r}"
    assert all(blocks(language) for language in ("c", "python")), "no examples found"


def record_until_the_meeting_ends(command, meeting, cwd):
    """Runs an example while the stand-in meeting goes on; once a second of it is on disk, the meeting
    ends (the app quits) and the example must end by itself. Returns its stdout."""
    with subprocess.Popen(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as example:
        deadline = time.monotonic() + 30
        while not any(os.path.getsize(path) > 44 + 2 * 16000 for path in glob.glob(f"{cwd}/**/*_others.wav",
                                                                                         recursive=True)):
            assert example.poll() is None and time.monotonic() < deadline, "nothing recorded"
            time.sleep(0.1)
        os.kill(meeting, signal.SIGTERM)
        out, err = example.communicate(timeout=60)
    assert (example.returncode, err) == (0, "")
    return out


def check_output(out, cwd):
    """What each example prints: the meeting's app, or the far side's level; the files it names (from
    its working directory) play."""
    peaks = [int(peak) for peak in re.findall(r"far side peak +(\d+)", out)]
    assert "Zoom" in out or peaks, out
    assert not peaks or max(peaks) > 1000, "the far side's tone reaches the live audio"
    paths = [line for line in out.splitlines() if line.endswith(".wav")]
    assert len(paths) in (0, 3), out
    lengths = set()
    for path, track in zip(paths, ("mixed", "others", "self")):
        assert path.endswith(f"_{track}.wav")
        with wave.open(str(cwd / path)) as recorded:
            assert recorded.getnframes() >= 16000
            lengths.add(recorded.getnframes())
    assert len(lengths) <= 1


@pytest.mark.parametrize("code", blocks("python"))
def test_python_examples(code, meeting, tmp_path):
    (tmp_path / "example.py").write_text(code)
    check_output(record_until_the_meeting_ends([sys.executable, "example.py"], meeting, tmp_path), tmp_path)


@pytest.mark.parametrize("code", blocks("c"))
def test_c_examples(code, meeting, tmp_path):
    (tmp_path / "example.c").write_text(code)
    library = os.environ["QUORVEL_LIBRARY_DIR"]
    subprocess.run([os.environ["QUORVEL_CC"], *shlex.split(os.environ.get("QUORVEL_C_FLAGS", "")),
                    "-Wall", "-Wextra", "-Wpedantic", "-Werror", "example.c",
                    f"-I{TOP / 'include'}", f"-L{library}", f"-Wl,-rpath,{library}", "-lquorvel", "-o", "example"],
                   cwd=tmp_path, check=True)
    check_output(record_until_the_meeting_ends(["./example"], meeting, tmp_path), tmp_path)


@pytest.mark.parametrize("code", blocks("sh"))
def test_shell_commands_name_what_exists(code):
    subprocess.run(["bash", "-n"], input=code, text=True, check=True)
    presets = json.loads((TOP / "CMakePresets.json").read_text())
    for line in code.splitlines():
        words = shlex.split(line, comments=True)
        for word in words:
            if re.match(r"(scripts|tests|examples|bench|include)/", word):
                assert (TOP / word).exists(), word
        for option, preset in zip(words, words[1:]):
            if option == "--preset":
                kind = "workflowPresets" if "--workflow" in words else "configurePresets"
                assert preset in [p["name"] for p in presets[kind]], line


def test_the_test_server_commands_run_as_written(tmp_path):
    (code,) = [block.values[0] for block in blocks("sh") if "sound_server.sh start" in block.values[0]]
    # Its own directory for /tmp/qs, and this process as the owner.
    script = code.replace("/tmp/qs", str(tmp_path / "qs")).replace("[OWNER_PID]", str(os.getpid()))
    # The servers without a sanitizer runtime preloaded for the module.
    environment = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    out = subprocess.run(["bash", "-e", "-c", script], cwd=TOP, env=environment, capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("PULSE_SERVER=unix:")


@pytest.mark.parametrize("code", blocks("cmake"))
def test_cmake_snippets_ask_for_this_series(code):
    header = (TOP / "include" / "quorvel.h").read_text()
    major, minor = (re.search(rf"#define QUORVEL_VERSION_{part} (\d+)", header).group(1) for part in ("MAJOR", "MINOR"))
    series = f"{major}.{minor}" if major == "0" else major
    assert re.findall(r"find_package\(quorvel (\S+)", code) == [series]


@pytest.mark.parametrize("code", blocks("text"))
def test_sample_output_is_what_live_py_prints(code):
    for line in code.splitlines():
        assert re.fullmatch(METER, line) or re.fullmatch(CHECK, line), line


def slug(heading):
    """The anchor a heading gets: lower case, punctuation dropped, spaces as hyphens."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def anchors(doc):
    text = FENCE.sub("", doc.read_text(encoding="utf-8"))
    return {slug(heading) for heading in re.findall(r"^#+ (.*)$", text, re.MULTILINE)}


def test_relative_links_and_anchors_resolve():
    checked = 0
    for doc in DOCS:
        text = FENCE.sub("", doc.read_text(encoding="utf-8"))
        for target in re.findall(r"\]\(([^)\s]+)\)", text):
            if re.match(r"[a-z]+:", target):
                continue
            path, _, anchor = target.partition("#")
            linked = (doc.parent / path).resolve() if path else doc
            assert linked.exists(), f"{doc.name}: {target}"
            if anchor:
                assert anchor in anchors(linked), f"{doc.name}: {target}"
            checked += 1
    assert checked > 20


def run_live_example(meeting, tmp_path, stdout):
    """examples/live.py for 5 s with its output on `stdout`; the meeting goes on meanwhile."""
    return subprocess.Popen([sys.executable, str(TOP / "examples" / "live.py"), str(tmp_path), "5"],
                            stdout=stdout, stderr=subprocess.PIPE)


def test_live_meter_prints_a_line_a_second_into_a_pipe(meeting, tmp_path):
    example = run_live_example(meeting, tmp_path, subprocess.PIPE)
    out, err = example.communicate(timeout=60)
    assert (example.returncode, err) == (0, b"")
    lines = out.decode().split("\n")
    assert "\r" not in out.decode()
    assert lines[0] == "meeting in Zoom: recording it"
    meters = [line for line in lines if re.fullmatch(METER, line)]
    seconds = [int(float(line.split()[0])) for line in meters]
    assert 1 <= len(meters) <= 5 and seconds == sorted(set(seconds)), lines
    assert [line for line in lines if re.fullmatch(CHECK, line)] == lines[-3:-1] and lines[-1] == "", lines


def test_live_meter_redraws_one_line_on_a_terminal(meeting, tmp_path):
    controller, terminal = pty.openpty()
    example = run_live_example(meeting, tmp_path, terminal)
    os.close(terminal)
    out = b""
    while True:
        try:
            data = os.read(controller, 4096)
        except OSError:  # the terminal closed with the example
            break
        if not data:
            break
        out += data
    os.close(controller)
    assert example.wait(timeout=60) == 0
    lines = out.decode().split("\r\n")  # the terminal ends lines so
    assert lines[0] == "meeting in Zoom: recording it"
    # One line, redrawn for each chunk: about ten times a second.
    draws = lines[1].split("\r")
    assert draws[0] == "" and len(draws) > 10 and all(re.fullmatch(METER, draw) for draw in draws[1:]), lines
    assert all(re.fullmatch(CHECK, line) for line in lines[2:4]) and lines[4:] == [""], lines
