"""Checks and decodes a FLAC or Ogg Opus track with independent tools.

FLAC: `flac -t` must accept it, and `flac -d` and Python's soundfile must
decode it to the same samples, but for one case: soundfile stops at the
total in the stream header, which a killed process last rewrote up to a
pass before its last frame, so there it may decode less, never more or
other samples, and at most a second less. Ogg Opus: `opusinfo` and `ffprobe` must
accept it, and ffmpeg decodes it at Opus's 48 kHz. A file its process left
when killed has no end-of-stream mark, which opusinfo warns about ("normal
for live streams") with a non-zero status: that warning alone is accepted.

Prints one line "rate=.. input_rate=.. frames=.." (rate: what the samples
are decoded at; input_rate: what the header says the input was) and, given
a second path, writes the samples there as raw 16-bit bytes. Exits non-zero,
saying why, when a tool rejects the file.
"""
import re
import subprocess
import sys
import tempfile

path = sys.argv[1]


def run(*command, accepted_warning=None):
    done = subprocess.run(command, capture_output=True, text=True)
    output = done.stdout + done.stderr
    warnings = [line for line in output.splitlines() if line.startswith(("WARNING", "ERROR"))]
    if done.returncode != 0 and not (accepted_warning and warnings and all(accepted_warning in w for w in warnings)):
        sys.exit(f"{command[0]} rejects {path}: {output}")
    return output


if path.endswith(".flac"):
    import numpy
    import soundfile

    run("flac", "-t", "-s", path)
    with tempfile.NamedTemporaryFile(suffix=".raw") as raw:
        run("flac", "-d", "-s", "-f", "--force-raw-format", "--endian=little", "--sign=signed", "-o", raw.name, path)
        samples = numpy.fromfile(raw.name, dtype="<i2")
    # Read in blocks: a file whose header still says "length unknown" has no frame count to size one array by.
    with soundfile.SoundFile(path) as flac:
        other = numpy.concatenate([block for block in flac.blocks(65536, dtype="int16")] or [numpy.zeros(0, "<i2")])
        channels, samplerate = flac.channels, flac.samplerate
    short = len(samples) - len(other)
    if channels != 1 or not 0 <= short <= samplerate or not numpy.array_equal(other, samples[:len(other)]):
        sys.exit(f"flac and soundfile decode {path} differently ({len(samples)} and {len(other)} frames)")
    rate = input_rate = samplerate
elif path.endswith(".opus"):
    import numpy

    info = run("opusinfo", path, accepted_warning="EOS not set")
    input_rate = int(re.search(r"Original sample rate: (\d+)", info).group(1))
    channels = run("ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=codec_name,channels",
                   "-of", "csv=p=0", path).strip()
    if channels != "opus,1":
        sys.exit(f"ffprobe sees {channels!r} in {path}")
    decoded = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "s16le", "-ac", "1", "-ar", "48000", "-"],
                             capture_output=True)
    if decoded.returncode != 0:
        sys.exit(f"ffmpeg rejects {path}: {decoded.stderr.decode()}")
    samples = numpy.frombuffer(decoded.stdout, dtype="<i2")
    rate = 48000
else:
    sys.exit(f"{path}: not a FLAC or Ogg Opus file")

print(f"rate={rate} input_rate={input_rate} frames={len(samples)}")
if len(sys.argv) > 2:
    samples.astype("<i2").tofile(sys.argv[2])
