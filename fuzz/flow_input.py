#!/usr/bin/env python3
"""Writes one input for a flow target (shift_flow, weld_flow, ramp_flow) on
standard output, in the layout their sources describe.

  flow_input.py shift COUNT IN OUT FILE [ARG...]
  flow_input.py weld COUNT IN1 IN2 OUT DIRECTION FILE1 FILE2
  flow_input.py ramp COUNT OUT MESHSIZE SLOPEFRAC

COUNT is the argument count the program gets. IN, IN1, IN2 and OUT are an
ending (.pgm .tga .png .pg8 .oct .mat .gif .pot .xyz .GIF, or "none" for
a name without one), "absent" (an input that is never written), "same"
(the first input's name again) or "nodir" (an output in a directory that
does not exist). FILE arguments are paths; "-" is an empty file.
"""
import struct
import sys

ENDINGS = [".pgm", ".tga", ".png", ".pg8", ".oct", ".mat", ".gif", ".pot", ".xyz", ".GIF", "none"]


def pick(word, extra):
    return ENDINGS.index(word) if word in ENDINGS else len(ENDINGS) + extra.index(word)


def text(s):
    b = s.encode("latin-1")
    assert len(b) < 256
    return bytes([len(b)]) + b


def contents(path):
    if path == "-":
        return b""
    with open(path, "rb") as f:
        return f.read()


def main(argv):
    kind, count = argv[0], int(argv[1])
    if kind == "shift":
        infile, outfile, path, args = argv[2], argv[3], argv[4], argv[5:]
        out = bytes([count, pick(infile, ["absent"]), pick(outfile, ["same", "nodir"])])
        out += b"".join(text(a) for a in args) + contents(path)
    elif kind == "weld":
        in1, in2, outfile, direction, path1, path2 = argv[2:8]
        file1 = contents(path1)
        out = bytes([count, pick(in1, ["absent"]), pick(in2, ["absent", "same"]), pick(outfile, ["same", "nodir"])])
        out += text(direction) + struct.pack("<H", len(file1)) + file1 + contents(path2)
    elif kind == "ramp":
        outfile, mesh, slope = argv[2:5]
        out = bytes([count, pick(outfile, ["nodir"])]) + text(mesh) + text(slope)
    else:
        sys.exit(__doc__)
    sys.stdout.buffer.write(out)


if __name__ == "__main__":
    main(sys.argv[1:])
