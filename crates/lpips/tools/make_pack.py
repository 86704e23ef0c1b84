#!/usr/bin/env python3
"""Writes an LPIPS weight pack (format in ../README.md) from a NumPy .npz file
whose keys are the 31 tensor names."""
import os
import struct
import sys

import numpy as np


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: make_pack.py weights.npz lpips_vgg.pack")
    arrays = np.load(sys.argv[1])
    names = sorted(arrays.files)
    out = bytearray(b"LPIPSPK\0")
    out += struct.pack("<II", 1, len(names))
    for name in names:
        a = np.ascontiguousarray(arrays[name], dtype="<f2")
        encoded = name.encode("utf-8")
        out += struct.pack("<I", len(encoded)) + encoded
        out += struct.pack("<I", a.ndim) + struct.pack("<%dI" % a.ndim, *a.shape)
        out += a.tobytes()
    tmp = sys.argv[2] + ".tmp"
    with open(tmp, "wb") as f:
        f.write(out)
    os.replace(tmp, sys.argv[2])


if __name__ == "__main__":
    main()
