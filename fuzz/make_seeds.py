#!/usr/bin/env python3
"""Writes the seed inputs of the two pin targets into fuzz/corpus/.

Their inputs are byte streams of answers (FuzzedDataProvider): small values
from the front, whole numbers from the back. The seeds are patterns that
start the fuzzer from cooperative peers (all zeros), from peers that refuse
(all 0xff), and from a few fixed pseudo-random conversations. Files named
found_* are inputs kept from fuzz runs because they reach deep paths (copy
mode deliveries, accepted and refused type changes); this script leaves
them alone. The text targets' seeds (registry files, YUV4MPEG2 files) are
written by hand.
"""
import os
import random

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def seeds(name_seed):
    rng = random.Random(name_seed)
    yield "all_zero", bytes(96)
    yield "all_ff", bytes([0xFF]) * 96
    yield "counting", bytes(i % 256 for i in range(256))
    for n in range(3):
        yield "conversation_%d" % n, bytes(rng.randrange(256) for _ in range(160 + 96 * n))


# Each target's conversations are seeded by the name of its input surface
# (the target's name without the build prefix), so a rerun writes the same
# files.
for surface in ("media_type_fuzzer", "sample_path_fuzzer"):
    folder = os.path.join(ROOT, "pe_" + surface)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds(surface):
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)
