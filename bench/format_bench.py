"""File size, CPU and memory of a recording in each format, side by side.

Starts a private PulseAudio (tests/soundserver/sound_server.sh) and plays
speech-like audio into the meeting's sink and into the microphone's feed:
sentences of synthetic speech (espeak-ng, two voices) with pauses of 0.5 to
4 s between them, over a white noise floor (default -70 dBFS: a quiet
room; the pauses are not digital silence), at 16 kHz.
Then runs, side by side for the same time, three of our recorders (WAV,
FLAC, Ogg Opus; each one process: both streams, timeline, mix, three
files) and, as the reference for Opus, what a user would run instead: two
parecord processes piping the same two streams into two opusenc processes
(its defaults, at our bitrate; two files where we write three).

Prints, per format: each track's size as a fraction of the WAV track's
(goals: FLAC at most 0.5x, Opus at most 0.1x) and scaled to an hour; each
recorder's CPU as a fraction of one core and against WAV (goals: FLAC at
most 1.5x, Opus at most 3x and under the parecord + opusenc reference); its
resident memory over the run (goal: flat; run it for 600 s to see ten
minutes). Then, for the choice of Opus bitrate and complexity: quiet speech
(the far-side track 30 dB down) through opusenc with the recorder's
settings, then at other bitrates and complexities, each with its size
against WAV's, its encoding CPU and the log-spectral distance of its speech
from the original's (lower is closer; quiet speech is what low bitrates
lose first). That FLAC decodes to the samples WAV holds is checked by the
tests (flac -d and soundfile against the live chunks).

    python3 bench/format_bench.py RECORDER [SECONDS [FLOOR_DBFS]]

RECORDER is the quorvel_bench_capture_recorder program of the bench build.
"""
import os
import pathlib
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time

from capture_bench import SERVER, cpu_seconds, rss_kib

RATE = 16000
OPUS_KBPS = 48  # the recorder's
OPUS_COMPLEXITY = 0  # the recorder's
SENTENCES = [
    "Thanks everyone for joining, let's get started with the quarterly review.",
    "I think the numbers for the last two weeks look better than we expected.",
    "Could you share your screen so that we can all see the latest version?",
    "We still need a decision on the deployment date before Friday.",
    "That makes sense to me, but let me check with the design team first.",
    "The customer asked whether the export could run every night instead.",
    "Sorry, I was on mute. Can you repeat the last point please?",
    "Let's take that offline and come back to it in next week's meeting.",
]


def speech_track(directory, name, voice, seconds, seed, floor_dbfs):
    """`seconds` of sentences in `voice` with pauses, over a noise floor, as 16 kHz raw samples."""
    rng = random.Random(seed)
    parts = []
    total = 0.0
    while total < seconds:
        wav = os.path.join(directory, f"{name}-{len(parts)}.wav")
        subprocess.run(["espeak-ng", "-v", voice, "-s", str(rng.randint(140, 180)), "-w", wav,
                        rng.choice(SENTENCES)], check=True)
        pause = os.path.join(directory, f"{name}-{len(parts)}-pause.wav")
        gap = rng.uniform(0.5, 4.0)
        subprocess.run(["sox", "-q", "-n", "-r", "22050", "-c", "1", "-b", "16", pause, "trim", "0", f"{gap:.2f}"],
                       check=True)
        parts += [wav, pause]
        total += float(subprocess.run(["soxi", "-D", wav], check=True, capture_output=True,
                                      text=True).stdout) + gap
    joined = os.path.join(directory, f"{name}-speech.wav")
    subprocess.run(["sox", "-q", *parts, "-r", str(RATE), joined], check=True)
    noise = os.path.join(directory, f"{name}-noise.wav")
    subprocess.run(["sox", "-q", "-n", "-r", str(RATE), "-c", "1", "-b", "16", noise, "synth", f"{total:.2f}",
                    "whitenoise", "vol", f"{10 ** (floor_dbfs / 20):.6f}"], check=True)
    raw = os.path.join(directory, f"{name}.raw")
    subprocess.run(["sox", "-q", "-m", "-v", "1", joined, "-v", "1", noise, "-t", "raw", "-e", "signed", "-b", "16", raw], check=True)
    return raw


def play(raw, sink, env):
    # Looped, so that any run length is covered.
    feeder = subprocess.Popen(["sh", "-c", f"while cat {raw}; do :; done"], stdout=subprocess.PIPE)
    player = subprocess.Popen(["pacat", "--playback", "--raw", f"--rate={RATE}", "--channels=1", "--format=s16le",
                               "-d", sink], stdin=feeder.stdout, env=env)
    feeder.stdout.close()
    return [feeder, player]


def reference(device, out, env):
    """parecord of one stream into opusenc: the two-program way to the same file."""
    record = subprocess.Popen(["parecord", "--raw", f"--rate={RATE}", "--channels=1", "--format=s16le",
                               "--latency-msec=100", "-d", device], stdout=subprocess.PIPE, env=env)
    encode = subprocess.Popen(["opusenc", "--quiet", "--raw", f"--raw-rate={RATE}", "--raw-chan=1",
                               "--bitrate", str(OPUS_KBPS), "-", out], stdin=record.stdout)
    record.stdout.close()
    return [record, encode]


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def quiet_speech_by_setting(raw, directory):
    import numpy

    quiet = os.path.join(directory, "quiet.raw")
    subprocess.run(["sox", "-q", "-t", "raw", "-r", str(RATE), "-e", "signed", "-b", "16", "-c", "1", raw,
                    "-t", "raw", quiet, "vol", "-30dB"], check=True)
    original = numpy.fromfile(quiet, dtype="<i2").astype(float)

    def spectra(samples):
        frames = len(samples) // 320
        windows = samples[:frames * 320].reshape(frames, 320) * numpy.hanning(320)
        return numpy.abs(numpy.fft.rfft(windows, axis=1)) ** 2 + 1e-3

    reference = spectra(original)
    energy = 10 * numpy.log10(reference.sum(axis=1))
    speech = energy > numpy.percentile(energy, 30) + 20  # 20 ms frames well above the pauses' floor
    print("quiet speech (far side at -30 dB) through Opus at the recorder's settings, then at other bitrates"
          " and complexities:")
    choices = [(OPUS_KBPS, OPUS_COMPLEXITY)] + [(kbps, OPUS_COMPLEXITY) for kbps in (16, 24, 32, 64)] + \
        [(OPUS_KBPS, complexity) for complexity in (2, 5, 10)]
    for kbps, complexity in choices:
        encoded = os.path.join(directory, f"quiet-{kbps}-{complexity}.opus")
        before = children_cpu()
        subprocess.run(["opusenc", "--quiet", "--raw", f"--raw-rate={RATE}", "--raw-chan=1", "--speech", "--comp",
                        str(complexity), "--framesize", "60", "--bitrate", str(kbps), quiet, encoded], check=True)
        encoding = children_cpu() - before
        decoded = subprocess.run(["opusdec", "--quiet", "--rate", str(RATE), encoded, "-"], check=True,
                                 capture_output=True).stdout
        samples = numpy.frombuffer(decoded, dtype="<i2").astype(float)[:len(original)]
        coded = spectra(samples)
        frames = min(len(coded), len(reference))
        difference = 10 * numpy.log10(coded[:frames] / reference[:frames])
        # Over the bins that carry the speech: within 30 dB of each frame's strongest.
        carried = reference[:frames] > reference[:frames].max(axis=1, keepdims=True) / 1000
        squared = numpy.where(carried, difference ** 2, 0).sum(axis=1) / carried.sum(axis=1)
        distance = numpy.sqrt(squared[speech[:frames]]).mean()
        print(f"  {kbps:2} kbps, complexity {complexity:2}: {os.path.getsize(encoded) / os.path.getsize(quiet):.3f}x WAV, "
              f"{encoding / (len(original) / RATE) * 100:.2f} % of a core, "
              f"log-spectral distance {distance:.2f} dB")


def main():
    recorder = sys.argv[1]
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 120
    floor_dbfs = float(sys.argv[3]) if len(sys.argv) > 3 else -70
    directory = tempfile.mkdtemp(prefix="quorvel-format-bench-")
    others_raw = speech_track(directory, "others", "en-us", 90, 1, floor_dbfs)
    self_raw = speech_track(directory, "self", "en-gb", 75, 2, floor_dbfs)
    out = subprocess.run(["sh", str(SERVER), "start", "pulseaudio", directory, str(os.getpid())], check=True,
                         capture_output=True, text=True).stdout
    env = dict(os.environ, PULSE_SERVER=out.strip().split("=", 1)[1])
    players = play(others_raw, "meeting_out", env) + play(self_raw, "voice_feed", env)
    formats = ("wav", "flac", "opus")
    try:
        ours = {f: subprocess.Popen([recorder, f"--format={f}", os.path.join(directory, f), str(seconds)], env=env)
                for f in formats}
        theirs = [p for side, device in (("others", "meeting_out.monitor"), ("self", "microphone"))
                  for p in reference(device, os.path.join(directory, f"reference-{side}.opus"), env)]
        began = time.monotonic()
        memory = {f: [] for f in formats}
        while time.monotonic() - began < seconds - 1:
            time.sleep(1)
            for f in formats:
                memory[f].append(rss_kib(ours[f].pid))
        cpu = {f: cpu_seconds(ours[f].pid) for f in formats}
        theirs_cpu = sum(cpu_seconds(p.pid) for p in theirs)
        elapsed = time.monotonic() - began
        for p in theirs[::2]:
            p.terminate()
        for p in theirs:
            p.wait()
        for p in ours.values():
            p.wait(timeout=60)
    finally:
        for p in players:
            p.kill()
            p.wait()
        subprocess.run(["sh", str(SERVER), "stop", directory], check=True)

    def track(f, name):
        (path,) = pathlib.Path(directory, f).glob(f"*_{name}.{f}")
        return path

    print(f"speech-like audio at {RATE} Hz over a {floor_dbfs:g} dBFS floor, recorded for {elapsed:.0f} s "
          "(sizes scaled to an hour)")
    for name in ("mixed", "others", "self"):
        wav = track("wav", name).stat().st_size
        line = [f"  {name:6}: WAV {wav / elapsed * 3600 / 1e6:6.1f} MB"]
        for f, goal in (("flac", 0.5), ("opus", 0.1)):
            size = track(f, name).stat().st_size
            line.append(f"{f.upper()} {size / elapsed * 3600 / 1e6:5.1f} MB = {size / wav:.3f}x (goal: at most {goal}x)")
        print(", ".join(line))
    print(f"recording CPU over {elapsed:.0f} s, fraction of one core:")
    for f in formats:
        ratio = f" = {cpu[f] / cpu['wav']:.2f}x WAV" if f != "wav" else ""
        print(f"  quorvel {f.upper():4} (both streams, mix, three files): {cpu[f] / elapsed * 100:.2f} %{ratio}")
    print(f"  two parecord piping into two opusenc ({OPUS_KBPS} kbps):  {theirs_cpu / elapsed * 100:.2f} %"
          f" (Opus against it: {cpu['opus'] / theirs_cpu:.2f}x)")
    print("  goals: FLAC at most 1.5x WAV; Opus at most 3x WAV and under the parecord + opusenc reference")
    for f in formats:
        settled = memory[f][4:] or memory[f]
        line = (f"quorvel {f.upper()} resident memory: {memory[f][0]} KiB at 1 s, {settled[0]} KiB at 5 s, "
                f"{memory[f][-1]} KiB at {len(memory[f])} s; after 5 s it moved by {max(settled) - min(settled)} KiB")
        # Flat is judged past the first minute, once every buffer has met its working size.
        if len(memory[f]) > 120:
            later = memory[f][59:]
            line += f", after 60 s by {max(later) - min(later)} KiB; each minute: " + \
                " ".join(str(kib) for kib in memory[f][59::60])
        print(line)
    quiet_speech_by_setting(others_raw, directory)
    shutil.rmtree(directory)

if __name__ == "__main__":
    main()
