"""The interpreter's freed arenas, kept by the module for the next answers: answers stay exact
whatever memory they are made in, and the memory kept stays bounded."""

import os
import random
import struct
import sys
import threading
import unittest

import kevrilon
from storetest import ADDRESS_SANITIZER, StoreTestCase, document, run_python, spectrum_xml

# Peak counts from none to lists of several arenas' worth of floats (an arena is 1 MiB, about
# 43,000 floats).
PEAKS = [0, 1, 2, 7, 64, 511, 4000, 30000, 100000]


def spectrum(i):
    peaks = PEAKS[i % len(PEAKS)]
    mz = [100.0 + i + k / 4096 for k in range(peaks)]
    intensity = [float((i * 37 + k) % 1000) + 0.5 for k in range(peaks)]
    return mz, intensity, 1 + i % 2, float(i)


def bits(row):
    mz, intensity = row["mz"], row["intensity"]
    return (row["scan_num"], row["ms_level"], row["rt"], struct.pack(f"<{len(mz)}d", *mz),
            struct.pack(f"<{len(intensity)}f", *intensity), row["native_id"])


def expected_bits(i):
    mz, intensity, level, rt = spectrum(i)
    return (i + 1, level, rt, struct.pack(f"<{len(mz)}d", *mz),
            struct.pack(f"<{len(intensity)}f", *intensity), f"scan={i + 1}")


SPECTRA = 27


def write_store(test):
    path = test.write("sizes.mzML", document("".join(
        spectrum_xml(i, *spectrum(i)) for i in range(SPECTRA))))
    store = kevrilon.Store.open(str(test.dir / "store"))
    run_id = store.ingest_mzml(str(path))
    store.create_default_indexes()
    return store, run_id


def churn(n):
    """Objects of the interpreter's own, made and checked: a list of floats and dicts."""
    made = [{"k": float(i), "v": [float(i)] * 3} for i in range(n)]
    return all(d["k"] == d["v"][2] == float(i) for i, d in enumerate(made))


class ReusedArenaTest(StoreTestCase):
    def setUp(self):
        super().setUp()
        self.store, self.run_id = write_store(self)
        self.windows = [(lo, lo + width) for lo in (0.0, 5.0, 17.0) for width in (0.0, 3.0, 26.0)]
        self.windows.append((None, None))
        self.expected = [expected_bits(i) for i in range(SPECTRA)]

    def want(self, lo, hi, level=None):
        lo = 0 if lo is None else lo
        hi = SPECTRA if hi is None else hi
        return [self.expected[i] for i in range(SPECTRA)
                if lo <= i <= hi and (level is None or spectrum(i)[2] == level)]

    def test_answers_of_every_size_freed_in_any_order_stay_exact(self):
        rng = random.Random(7)
        held = []
        for round_ in range(4):
            for lo, hi in self.windows:
                for level in (None, 2):
                    rows = self.store.query_window(self.run_id, lo, hi, level)
                    self.assertEqual([bits(r) for r in rows], self.want(lo, hi, level))
                    held.append(((lo, hi, level), rows))
            # Free a random part of what is held, in random order, with objects of other kinds
            # made in between, then check what is still held.
            rng.shuffle(held)
            del held[:len(held) * 2 // 3]
            self.assertTrue(churn(20000 * (round_ + 1)))
            for (lo, hi, level), rows in held:
                self.assertEqual([bits(r) for r in rows], self.want(lo, hi, level))
        held.clear()
        rows = self.store.query_window(self.run_id)
        self.assertEqual([bits(r) for r in rows], self.want(None, None))

    def test_a_thread_queries_while_another_builds_objects(self):
        interval = sys.getswitchinterval()
        sys.setswitchinterval(1e-4)
        self.addCleanup(sys.setswitchinterval, interval)
        failures = []
        stop = threading.Event()

        def build():
            while not stop.is_set():
                if not churn(50000):
                    failures.append("objects changed")

        builder = threading.Thread(target=build)
        builder.start()
        try:
            for _ in range(4):
                for lo, hi in self.windows:
                    rows = self.store.query_window(self.run_id, lo, hi)
                    if [bits(r) for r in rows] != self.want(lo, hi):
                        failures.append((lo, hi))
        finally:
            stop.set()
            builder.join()
        self.assertEqual(failures, [])


# RssAnon of this process in MiB, and a round of floats of `mib` MiB made and freed.
CHILD_HELPERS = """
import sys
def anon_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) / 1024
FLOATS_PER_MIB = (1 << 20) // 24
def floats(mib):
    return [float(i) for i in range(mib * FLOATS_PER_MIB)]
"""


class KeptMemoryTest(StoreTestCase):
    # The sanitizer's allocator holds freed heap blocks (the answers' item arrays) back for a
    # while, so what stays resident after the answers says nothing of the arenas there.
    @unittest.skipIf(ADDRESS_SANITIZER,
                     "the sanitizer's allocator keeps freed heap blocks resident")
    def test_memory_kept_after_large_answers_is_bounded(self):
        store, run_id = write_store(self)
        del store
        out = run_python(CHILD_HELPERS + """
import kevrilon
store = kevrilon.Store.open(sys.argv[1])
run_id = store.runs()[0]["run_id"]
start = anon_mib()
values = floats(150)
grown = anon_mib()
del values
kept = anon_mib()
for _ in range(3):
    answers = [store.query_window(run_id) for _ in range(4)]
    values = floats(100)
    del answers, values
print(start, grown, kept, anon_mib())
""", self.dir / "store").stdout.split()
        start, grown, kept, after = map(float, out)
        self.assertGreater(grown - start, 150)
        # Of the 150 MiB of floats, at most 32 MiB of their arenas are kept...
        self.assertLess(kept - start, 32 + 4)
        # ...and answers (about 125 MiB each round) and floats made and freed after that keep
        # no more than the heap's own share of the answers' lists.
        self.assertLess(after - kept, 24)

    def test_arenas_made_before_the_import_are_freed_through_the_cache(self):
        store, run_id = write_store(self)
        del store
        out = run_python(CHILD_HELPERS + """
early = floats(120)          # arenas of the interpreter's own allocator, before the module
import kevrilon
store = kevrilon.Store.open(sys.argv[1])
run_id = store.runs()[0]["run_id"]
first = store.query_window(run_id)
base = anon_mib()
del early                    # given back through the cache, which keeps at most 32 MiB of it
freed = anon_mib()
again = floats(60)
ok = again[12345] == 12345.0 and sum(again[:1000]) == 499500.0
answers = [store.query_window(run_id) for _ in range(3)]
ok = ok and all(a == first for a in answers)
print(base, freed, ok)
""", self.dir / "store").stdout.split()
        base, freed = float(out[0]), float(out[1])
        self.assertEqual(out[2], "True")
        self.assertLess(freed, base - 120 + 32 + 8)


if __name__ == "__main__":
    unittest.main()
