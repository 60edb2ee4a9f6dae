"""Draw the three tracks of a recording as one PNG picture.

    python3 examples/waveform.py OUT.png MIXED.wav OTHERS.wav SELF.wav

Each track gets a band of its own, drawn as the loudest and quietest sample
under every column of pixels, on one shared time axis, so a glance shows
whether both sides of the meeting were caught and where they overlap.
Only the standard library is used: the picture is written as PNG by hand.
"""

import struct
import sys
import wave
import zlib

WIDTH = 1000
LABELS_WIDTH = 90  # a column on the left for the band labels
BAND = 140
MARGIN = 10
BACKGROUND = (250, 250, 250)
AXIS = (200, 200, 200)
INK = (60, 60, 60)
COLOURS = [(90, 60, 160), (30, 120, 200), (220, 110, 30)]
LABELS = ["MIXED", "OTHERS", "SELF"]

# 5x7 capitals for the band labels, one string of five bits per row.
GLYPHS = {
    "D": ["11110", "10001", "10001", "10001", "10001", "10001", "11110"],
    "E": ["11111", "10000", "10000", "11110", "10000", "10000", "11111"],
    "F": ["11111", "10000", "10000", "11110", "10000", "10000", "10000"],
    "H": ["10001", "10001", "10001", "11111", "10001", "10001", "10001"],
    "I": ["01110", "00100", "00100", "00100", "00100", "00100", "01110"],
    "L": ["10000", "10000", "10000", "10000", "10000", "10000", "11111"],
    "M": ["10001", "11011", "10101", "10101", "10001", "10001", "10001"],
    "O": ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
    "R": ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
    "S": ["01111", "10000", "10000", "01110", "00001", "00001", "11110"],
    "T": ["11111", "00100", "00100", "00100", "00100", "00100", "00100"],
    "X": ["10001", "10001", "01010", "00100", "01010", "10001", "10001"],
}


def read_samples(path):
    """The file's 16-bit mono samples and its frame rate."""
    with wave.open(path, "rb") as track:
        if track.getsampwidth() != 2 or track.getnchannels() != 1:
            raise SystemExit(f"{path}: expected 16-bit mono PCM")
        frames = track.readframes(track.getnframes())
        return struct.unpack(f"<{len(frames) // 2}h", frames), track.getframerate()


def envelope(samples, columns):
    """(lowest, highest) sample under each of `columns` equal slices."""
    if not samples:
        return [(0, 0)] * columns
    per_column = len(samples) / columns
    spans = []
    for column in range(columns):
        start = int(column * per_column)
        chunk = samples[start : max(start + 1, int((column + 1) * per_column))]
        spans.append((min(chunk), max(chunk)) if chunk else (0, 0))
    return spans


class Canvas:
    def __init__(self, width, height):
        self.width, self.height = width, height
        self.pixels = bytearray(bytes(BACKGROUND) * (width * height))

    def put(self, x, y, colour):
        if 0 <= x < self.width and 0 <= y < self.height:
            offset = (y * self.width + x) * 3
            self.pixels[offset : offset + 3] = bytes(colour)

    def column(self, x, top, bottom, colour):
        for y in range(min(top, bottom), max(top, bottom) + 1):
            self.put(x, y, colour)

    def text(self, x, y, label, colour, scale=2):
        for glyph in label:
            for row, bits in enumerate(GLYPHS[glyph]):
                for bit, on in enumerate(bits):
                    if on == "1":
                        for dy in range(scale):
                            for dx in range(scale):
                                self.put(x + bit * scale + dx, y + row * scale + dy, colour)
            x += 6 * scale

    def png(self):
        rows = b"".join(
            b"\x00" + bytes(self.pixels[y * self.width * 3 : (y + 1) * self.width * 3]) for y in range(self.height)
        )

        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

        header = struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0)
        return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def draw(paths):
    tracks = [read_samples(path) for path in paths]
    # One time axis for all: the longest track fills the width.
    longest = max(len(samples) / rate for samples, rate in tracks) or 1.0
    canvas = Canvas(WIDTH, len(tracks) * (BAND + MARGIN) + MARGIN)
    for index, ((samples, rate), colour) in enumerate(zip(tracks, COLOURS)):
        top = MARGIN + index * (BAND + MARGIN)
        middle = top + BAND // 2
        plot_width = WIDTH - LABELS_WIDTH
        columns = max(1, round(plot_width * (len(samples) / rate) / longest))
        for x in range(LABELS_WIDTH, WIDTH):
            canvas.put(x, middle, AXIS)
        for x, (low, high) in enumerate(envelope(samples, columns), start=LABELS_WIDTH):
            canvas.column(x, middle - high * (BAND // 2) // 32768, middle - low * (BAND // 2) // 32768, colour)
        canvas.text(6, middle - 7, LABELS[index], INK)
    return canvas.png()


def main():
    if len(sys.argv) != 5:
        raise SystemExit(__doc__)
    picture = draw(sys.argv[2:])
    with open(sys.argv[1], "wb") as out:
        out.write(picture)
    print(f"waveform picture: {sys.argv[1]}")


if __name__ == "__main__":
    main()
