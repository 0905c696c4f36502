"""Large window answers: many batches, special float values, levels kept in the answer."""

import math
import struct
import unittest

import kevrilon
from storetest import StoreTestCase, document, spectrum_xml

# Single-precision values an intensity array may hold, each written exactly: both zeros, both
# infinities, a NaN, the smallest subnormal, and values no decimal text of fewer digits gives.
SPECIAL = [0.0, -0.0, math.inf, -math.inf, math.nan, 1.401298464324817e-45, 0.10000000149011612,
           3.4028234663852886e38, 65535.0, 1.0]
SPECTRA = 1100  # more than one batch of rows
PEAKS = 80


def bits32(values):
    return struct.pack(f"<{len(values)}f", *values)


def bits64(values):
    return struct.pack(f"<{len(values)}d", *values)


def spectrum(i):
    """Spectrum i: every seventh has no peaks, every fifth no retention time, levels 1 2 2 3."""
    peaks = 0 if i % 7 == 3 else PEAKS
    mz = [100.0 + i + k / 1024 for k in range(peaks)]
    intensity = [SPECIAL[(i + k) % len(SPECIAL)] if k % 3 else float((i * 31 + k) % 500)
                 for k in range(peaks)]
    level = (1, 2, 2, 3)[i % 4]
    rt = None if i % 5 == 4 else float(i)
    return mz, intensity, level, rt


class LargeAnswerTest(StoreTestCase):
    def setUp(self):
        super().setUp()
        self.expected = [spectrum(i) for i in range(SPECTRA)]
        path = self.write("large.mzML", document("".join(
            spectrum_xml(i, mz, intensity, level, rt)
            for i, (mz, intensity, level, rt) in enumerate(self.expected))))
        self.store = kevrilon.Store.open(str(self.dir / "store"))
        self.run_id = self.store.ingest_mzml(str(path))

    def check_rows(self, rows, indexes):
        self.assertEqual([r["scan_num"] for r in rows], [i + 1 for i in indexes])
        for row, i in zip(rows, indexes):
            mz, intensity, level, rt = self.expected[i]
            self.assertEqual(row["ms_level"], level)
            self.assertEqual(row["rt"], rt)
            self.assertEqual(row["native_id"], f"scan={i + 1}")
            self.assertTrue(all(type(x) is float for x in row["mz"] + row["intensity"]))
            self.assertEqual(bits64(row["mz"]), bits64(mz))
            # Bit for bit: the sign of a zero and a NaN survive.
            self.assertEqual(bits32(row["intensity"]), bits32(intensity))

    def test_every_row_and_value_across_batches(self):
        for indexed in (False, True):
            if indexed:
                self.store.create_default_indexes()
            with self.subTest(indexed=indexed):
                rows = self.store.query_window(self.run_id)
                self.check_rows(rows, range(SPECTRA))
                # The same rows in narrow windows (small answers, each made on its own).
                narrow = []
                for lo in range(0, SPECTRA, 50):
                    narrow += self.store.query_window(self.run_id, rt_min=lo, rt_max=lo + 49.5)
                timed = [r for r in rows if r["rt"] is not None]
                self.assertEqual(len(narrow), len(timed))
                for a, b in zip(narrow, timed):
                    self.assertEqual(list(a), list(b))
                    self.assertEqual(bits64(a["mz"]), bits64(b["mz"]))
                    self.assertEqual(bits32(a["intensity"]), bits32(b["intensity"]))

    def test_a_level_with_bounds_and_limits_keeps_the_order_of_the_whole_window(self):
        for indexed in (False, True):
            if indexed:
                self.store.create_default_indexes()
            everything = [i for i in range(SPECTRA)]
            for level in (1, 2, 3, 4):
                for kwargs in ({}, {"rt_min": 200.0, "rt_max": 900.0}, {"limit": 5},
                               {"rt_min": 1000.0, "limit": 30}, {"limit": 0}):
                    with self.subTest(indexed=indexed, level=level, **kwargs):
                        rows = self.store.query_window(self.run_id, ms_level=level, **kwargs)
                        lo, hi = kwargs.get("rt_min"), kwargs.get("rt_max")

                        def inside(rt):
                            # A bound leaves out every row without a retention time.
                            if lo is None and hi is None:
                                return True
                            return rt is not None and lo <= rt and (hi is None or rt <= hi)

                        want = [i for i in everything
                                if self.expected[i][2] == level and inside(self.expected[i][3])]
                        if "limit" in kwargs:
                            want = want[:kwargs["limit"]]
                        self.check_rows(rows, want)

    def test_nans_are_objects_of_their_own_and_lists_of_them_compare_as_before(self):
        rows = self.store.query_window(self.run_id)
        nans = [x for r in rows for x in r["intensity"] if x != x]
        self.assertGreater(len(nans), 1)
        self.assertEqual(len({id(x) for x in nans}), len(nans))
        with_nan = next(r["intensity"] for r in rows if any(x != x for x in r["intensity"]))
        self.assertNotEqual(with_nan, [x * 1.0 for x in with_nan])
        self.assertEqual(with_nan, with_nan)


if __name__ == "__main__":
    unittest.main()
