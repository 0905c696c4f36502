#!/usr/bin/env python3
"""Writes the seed corpus of kevrilon_ms_parallel_inflate_fuzz into corpus/ beside this script.

Each seed but the last is a recipe (see parallel_inflate_fuzz.cc): mode, sizes, level, shape,
recipe length, recipe steps of three bytes, then (place, xor) pairs that damage the stream.
"""
import pathlib
import zlib

HERE = pathlib.Path(__file__).resolve().parent / "corpus"

# Pieces of 256 bytes looking 4 KiB for their start; 1 KiB pieces looking 8 KiB.
SMALL = 2 + 8 * 4
MEDIUM = 4 + 8 * 5
# Output room 64 bytes over, deflate's memory level 1 (blocks of 128 symbols) or 8 (the default).
ROOMY_TINY_BLOCKS = 2
ROOMY_DEFAULT_BLOCKS = 2 + 4 * 7
SHORT_TINY_BLOCKS = 1
# Level byte: level + 10 * strategy (default, filtered, huffman only, rle, fixed).
MZ = [0, 5, 255] * 2
MIXED = [1, 7, 255, 1, 7, 50, 2, 200, 100, 0, 3, 30, 2, 255, 255, 3, 20, 20, 0, 9, 60, 2, 255, 255, 1, 99, 255]


def recipe(mode, sizes, level, shape, steps, damage=()):
    return bytes([mode, sizes, level, shape, len(steps), *steps, *damage])


def raw_stream():
    text = b"".join(b"peak %d;" % (i * 7 % 500) for i in range(6000))
    z = zlib.compressobj(6, zlib.DEFLATED, 15, 1)
    return bytes([0, SMALL]) + z.compress(text) + z.flush()


SEEDS = {
    "mz_default": recipe(1, SMALL, 6, ROOMY_TINY_BLOCKS, MZ),
    "mz_best_default_blocks": recipe(1, MEDIUM, 9, ROOMY_DEFAULT_BLOCKS, MZ * 2),
    "mixed_fast": recipe(1, SMALL, 1, ROOMY_TINY_BLOCKS, MIXED),
    "mixed_fixed": recipe(1, SMALL, 6 + 40, ROOMY_TINY_BLOCKS, MIXED),
    "mixed_rle": recipe(1, SMALL, 6 + 30, ROOMY_TINY_BLOCKS, MIXED),
    "mixed_huffman": recipe(1, SMALL, 6 + 20, ROOMY_TINY_BLOCKS, MIXED),
    "mixed_stored": recipe(1, SMALL, 0, ROOMY_TINY_BLOCKS, MIXED),
    "mz_one_byte_short": recipe(1, SMALL, 6, SHORT_TINY_BLOCKS, MZ),
    "mz_damaged": recipe(1, SMALL, 6, ROOMY_TINY_BLOCKS, MZ, [128, 0x40, 200, 0x01]),
    "mixed_trailing": recipe(3, SMALL, 6, ROOMY_TINY_BLOCKS, MIXED),
    # Level 0 at memory level 9: nothing at all, where zlib's own bound is a few bytes short.
    "stored_nothing": recipe(1, SMALL, 0 + 30, 2 + 4 * 8, []),
    "raw_text": raw_stream(),
}

if __name__ == "__main__":
    HERE.mkdir(exist_ok=True)
    for name, data in SEEDS.items():
        (HERE / name).write_bytes(data)
