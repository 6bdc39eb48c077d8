#!/usr/bin/python3
"""Writes a Windows icon file from square RGBA PNG images, one entry each.

    make_ico.py OUT.ico IMAGE.png...

Entries of 256 px are stored as the PNG file itself, as Windows expects of
that size; smaller ones as 32-bit bitmaps with their mask, which every
reader of the format takes. Our own writer rather than ImageMagick's: which
form its 256 px entry gets differs between its builds, and the same images
must give the same bytes on every machine. The output is replaced whole.
"""
import os
import struct
import sys
import tempfile
import zlib

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def read_png_rgba(data, name):
    """(width, height, rows of RGBA bytes) of an 8-bit RGBA, non-interlaced PNG."""
    if not data.startswith(PNG_SIGNATURE):
        raise ValueError(f"{name}: not a PNG file")
    pos, header, idat = len(PNG_SIGNATURE), None, []
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
    if header is None:
        raise ValueError(f"{name}: no IHDR chunk")
    width, height, depth, colour, _, _, interlace = header
    if (depth, colour, interlace) != (8, 6, 0):
        raise ValueError(f"{name}: expected 8-bit RGBA without interlacing (PNG32)")
    raw = zlib.decompress(b"".join(idat))
    stride = width * 4
    if len(raw) != height * (stride + 1):
        raise ValueError(f"{name}: image data of the wrong size")
    rows, previous = [], bytearray(stride)
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        kind, row = line[0], bytearray(line[1:])
        for i in range(stride):
            left = row[i - 4] if i >= 4 else 0
            up = previous[i]
            corner = previous[i - 4] if i >= 4 else 0
            if kind == 1:
                row[i] = (row[i] + left) & 0xFF
            elif kind == 2:
                row[i] = (row[i] + up) & 0xFF
            elif kind == 3:
                row[i] = (row[i] + ((left + up) >> 1)) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                pred = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                row[i] = (row[i] + pred) & 0xFF
            elif kind != 0:
                raise ValueError(f"{name}: unknown PNG filter {kind}")
        rows.append(bytes(row))
        previous = row
    return width, height, rows


def bitmap_entry(width, height, rows):
    """A 32-bit DIB: header of twice the height (colour plus mask), rows bottom up."""
    colour = bytearray()
    mask = bytearray()
    mask_stride = ((width + 31) // 32) * 4
    for row in reversed(rows):
        for x in range(width):
            r, g, b, a = row[x * 4:x * 4 + 4]
            colour += bytes((b, g, r, a))
        bits = bytearray(mask_stride)
        for x in range(width):
            if row[x * 4 + 3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    header = struct.pack("<IiiHHIIiiII", 40, width, height * 2, 1, 32, 0,
                         len(colour) + len(mask), 0, 0, 0, 0)
    return header + bytes(colour) + bytes(mask)


def main(argv):
    if len(argv) < 3:
        print("usage: make_ico.py OUT.ico IMAGE.png...", file=sys.stderr)
        return 2
    out, images = argv[1], argv[2:]
    entries = []
    for path in images:
        with open(path, "rb") as f:
            data = f.read()
        width, height, rows = read_png_rgba(data, path)
        if width != height or not 1 <= width <= 256:
            raise ValueError(f"{path}: an icon entry is square, 1 to 256 px ({width}x{height})")
        body = data if width == 256 else bitmap_entry(width, height, rows)
        entries.append((width, body))
    entries.sort(key=lambda e: e[0])

    blob = bytearray(struct.pack("<HHH", 0, 1, len(entries)))
    offset = 6 + 16 * len(entries)
    for size, body in entries:
        side = size % 256  # 0 stands for 256
        blob += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(body), offset)
        offset += len(body)
    for _, body in entries:
        blob += body

    folder = os.path.dirname(os.path.abspath(out))
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=".ico-")
    try:
        umask = os.umask(0)
        os.umask(umask)
        os.fchmod(fd, 0o666 & ~umask)  # mkstemp's own 0600 would follow the file into packages
        with os.fdopen(fd, "wb") as f:
            f.write(blob)
        os.replace(tmp, out)
    except BaseException:
        os.unlink(tmp)
        raise
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except (OSError, ValueError) as e:
        print(f"make_ico.py: {e}", file=sys.stderr)
        sys.exit(1)
