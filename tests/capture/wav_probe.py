"""Reads a WAV file with Python's own wave module, an independent parser.

Prints one line "channels=.. sampwidth=.. framerate=.. nframes=.. size=.."
and, given a second path, writes the frames there as raw bytes.
"""
import os
import sys
import wave

with wave.open(sys.argv[1], "rb") as wav:
    frames = wav.readframes(wav.getnframes())
    print(f"channels={wav.getnchannels()} sampwidth={wav.getsampwidth()} framerate={wav.getframerate()} "
          f"nframes={wav.getnframes()} read={len(frames)} size={os.path.getsize(sys.argv[1])}")
if len(sys.argv) > 2:
    with open(sys.argv[2], "wb") as out:
        out.write(frames)
