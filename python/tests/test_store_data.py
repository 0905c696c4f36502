"""The whole Python road on every real mzML file, across processes, and with concurrent users."""

import json
import math
import struct
import unittest

import kevrilon
import testdata
from storetest import (StoreTestCase, expected_run_id, generate_mzml, pymzml_reads, run_python,
                       start_python)

# The one file whose arrays use a compression the reader refuses.
REFUSED = {"FileConverter_24_output.mzML":
           "parse spectrum: unsupported: compression codec MS:1002746 not yet supported"}

SPECTRUM_KEYS = ["run_id", "scan_num", "ms_level", "rt", "mz", "intensity", "tic", "precursor_mz",
                 "native_id"]
RUN_KEYS = ["run_id", "source_path", "source_format", "instrument", "start_time", "spectrum_count",
            "ms1_count", "ms2_count"]
CHROMATOGRAM_KEYS = ["run_id", "chrom_id", "chrom_type", "precursor_mz", "product_mz", "time",
                     "intensity"]

# What a store holds, read through the Python API only; run here and in a child process.
SUMMARY = """
def summary(store):
    out = {"runs": store.runs(), "spectra": {}, "chromatograms": {}}
    for run in out["runs"]:
        rows = store.query_window(run["run_id"])
        out["spectra"][run["run_id"]] = [[r["scan_num"], r["ms_level"], r["rt"], len(r["mz"]),
                                          sum(r["intensity"])] for r in rows]
        out["chromatograms"][run["run_id"]] = [[c["chrom_id"], len(c["time"])]
                                               for c in store.chromatograms(run["run_id"])]
    return out
"""
SUMMARY_IN_CHILD = """
import json, sys
import kevrilon
""" + SUMMARY + """
print(json.dumps(summary(kevrilon.Store.open(sys.argv[1]))))
"""


def summary(store):
    namespace = {}
    exec(SUMMARY, namespace)
    # Through JSON, as the child's summary comes back.
    return json.loads(json.dumps(namespace["summary"](store)))


class RealFilesTest(StoreTestCase):
    def setUp(self):
        super().setUp()
        self.data = testdata.require_mzml_data(self)
        self.reference = json.loads((self.data / "reference.json").read_text())["files"]

    def check_file(self, name, ref):
        store = kevrilon.Store.open(str(self.dir / name))
        path = str(self.data / name)
        if name in REFUSED:
            with self.assertRaisesRegex(OSError, "^" + REFUSED[name] + "$"):
                store.ingest_mzml(path)
            self.assertEqual(store.runs(), [])
            self.assertEqual(store.query_window(expected_run_id(path)), [])
            return
        run_id = store.ingest_mzml(path)
        self.assertEqual(run_id, expected_run_id(path))

        runs = store.runs()
        self.assertEqual(len(runs), 1)
        self.assertEqual(list(runs[0]), RUN_KEYS)
        self.assertEqual(runs[0]["source_path"], path)
        levels = {int(k): v for k, v in ref["ms_levels"].items()}
        self.assertEqual(runs[0]["spectrum_count"], ref["spectra"])
        self.assertEqual(runs[0]["ms1_count"], levels.get(1, 0))
        self.assertEqual(runs[0]["ms2_count"], sum(v for k, v in levels.items() if k != 1))
        self.assertEqual(runs[0]["source_format"], "mzml")

        rows = store.query_window(run_id)
        self.assertEqual(len(rows), ref["spectra"])
        scans = [r["scan_num"] for r in rows]
        self.assertEqual(scans, sorted(scans))
        self.assertTrue(all(list(r) == SPECTRUM_KEYS and r["run_id"] == run_id for r in rows))
        self.assertEqual(sum(len(r["mz"]) for r in rows), ref["spectrum_peaks"])
        for r in rows:
            self.assertEqual(len(r["mz"]), len(r["intensity"]))
        if rows:
            self.assertTrue(math.isclose(sum(sum(r["intensity"]) for r in rows),
                                         ref["spectrum_intensity_sum"], rel_tol=1e-6))
            all_mz = [m for r in rows for m in r["mz"]]
            self.assertAlmostEqual(min(all_mz), ref["spectrum_mz_min"], places=6)
            self.assertAlmostEqual(max(all_mz), ref["spectrum_mz_max"], places=6)
            rts = [r["rt"] for r in rows if r["rt"] is not None]
            self.assertEqual(len(rts), ref["spectra"] - ref["spectra_without_rt"])
            self.assertAlmostEqual(min(rts), ref["spectrum_rt_min_s"], places=3)
            self.assertAlmostEqual(max(rts), ref["spectrum_rt_max_s"], places=3)
            self.assertEqual(sum(r["precursor_mz"] is not None for r in rows), ref["precursors"])
        for level, count in levels.items():
            self.assertEqual(len(store.query_window(run_id, ms_level=level)), count)

        # Each bound, level and limit agrees with the same selection made here from all rows.
        if rows:
            rts = sorted(r["rt"] for r in rows if r["rt"] is not None)
            mid = rts[len(rts) // 2]
            level = rows[-1]["ms_level"]
            selections = [
                ({"rt_min": mid}, lambda r: r["rt"] is not None and r["rt"] >= mid),
                ({"rt_max": mid}, lambda r: r["rt"] is not None and r["rt"] <= mid),
                ({"rt_min": rts[0], "rt_max": mid, "ms_level": level},
                 lambda r: r["rt"] is not None and rts[0] <= r["rt"] <= mid
                 and r["ms_level"] == level),
            ]
            for kwargs, keep in selections:
                with self.subTest(**kwargs):
                    self.assertEqual(store.query_window(run_id, **kwargs),
                                     [r for r in rows if keep(r)])
            self.assertEqual(store.query_window(run_id, limit=3), rows[:3])

        chroms = store.chromatograms(run_id)
        self.assertEqual(len(chroms), ref["chromatograms"])
        self.assertEqual(sum(len(c["time"]) for c in chroms), ref["chromatogram_points"])
        for c in chroms:
            self.assertEqual(list(c), CHROMATOGRAM_KEYS)
            self.assertEqual(c["run_id"], run_id)
            self.assertEqual(len(c["time"]), len(c["intensity"]))
        if chroms:
            self.assertTrue(math.isclose(sum(sum(c["intensity"]) for c in chroms),
                                         ref["chromatogram_intensity_sum"], rel_tol=1e-6))
        return store

    def test_every_file_against_its_reference(self):
        self.assertGreater(len(self.reference), 0)
        for name, entry in sorted(self.reference.items()):
            with self.subTest(file=name):
                self.check_file(name, entry["consensus"])

    def test_every_real_file_reads_as_pymzml_reads_it(self):
        # Spectrum by spectrum in document order (tiny.pwiz takes its arrays' types from groups):
        # the level, the start time in seconds, every m/z and every intensity, 64-bit ones as
        # the nearest 32-bit value the store keeps.
        to_f32 = lambda v: struct.unpack("<f", struct.pack("<f", v))[0]
        names = sorted(p.name for p in self.data.glob("*.mzML"))
        self.assertGreater(len(names), 1)
        for name in names:
            if name in REFUSED:
                continue
            with self.subTest(file=name):
                path = str(self.data / name)
                store = kevrilon.Store.open(str(self.dir / name))
                rows = store.query_window(store.ingest_mzml(path))
                theirs = pymzml_reads(path)
                self.assertEqual(len(rows), len(theirs))
                for r, (level, minutes, mz, intensity) in zip(rows, theirs):
                    self.assertEqual(r["ms_level"], level)
                    if minutes is not None:
                        self.assertAlmostEqual(r["rt"], minutes * 60, delta=1e-9 * abs(r["rt"]))
                    self.assertEqual(r["mz"], mz)
                    self.assertEqual(r["intensity"], [to_f32(v) for v in intensity])

    def test_reopened_in_a_new_process_reads_the_same(self):
        store_dir = self.dir / "store"
        store = kevrilon.Store.open(str(store_dir))
        for name in ("tiny.pwiz.1.1.mzML", "small.mzML"):
            store.ingest_mzml(str(self.data / name))
        here = summary(store)
        del store
        there = json.loads(run_python(SUMMARY_IN_CHILD, store_dir).stdout)
        self.assertEqual(there, here)
        self.assertEqual(len(there["runs"]), 2)

    def test_two_files_in_one_store_are_queried_separately(self):
        store = kevrilon.Store.open(str(self.dir / "store"))
        ids = {}
        for name in ("tiny.pwiz.1.1.mzML", "small.mzML", "Spyogenes.chrom.mzML"):
            ids[name] = store.ingest_mzml(str(self.data / name))
        self.assertEqual(len(set(ids.values())), 3)
        self.assertEqual({r["run_id"] for r in store.runs()}, set(ids.values()))
        for name, run_id in ids.items():
            ref = self.reference[name]["consensus"]
            with self.subTest(file=name):
                rows = store.query_window(run_id)
                self.assertEqual(len(rows), ref["spectra"])
                self.assertTrue(all(r["run_id"] == run_id for r in rows))
                chroms = store.chromatograms(run_id)
                self.assertEqual(len(chroms), ref["chromatograms"])
                self.assertTrue(all(c["run_id"] == run_id for c in chroms))

    def test_same_file_twice_holds_two_copies_of_everything(self):
        name = "20150710_3um_AGP_001_29_30.preprocessed.mzML"  # spectra of two levels, chromatograms
        ref = self.reference[name]["consensus"]
        store = kevrilon.Store.open(str(self.dir / "store"))
        path = str(self.data / name)
        first = store.ingest_mzml(path)
        once = (store.query_window(first), store.chromatograms(first))
        self.assertEqual(store.ingest_mzml(path), first)
        runs = store.runs()
        self.assertEqual([r["run_id"] for r in runs], [first, first])
        self.assertEqual(runs[0], runs[1])
        rows = store.query_window(first)
        self.assertEqual(len(rows), 2 * ref["spectra"])
        # Each scan twice, side by side in scan order, with the same values both times.
        self.assertEqual(rows[::2], once[0])
        self.assertEqual(rows[1::2], once[0])
        for level, count in ref["ms_levels"].items():
            self.assertEqual(len(store.query_window(first, ms_level=int(level))), 2 * count)
        chroms = store.chromatograms(first)
        self.assertEqual(len(chroms), 2 * ref["chromatograms"])
        self.assertEqual(sorted(c["chrom_id"] for c in chroms),
                         sorted(c["chrom_id"] for c in once[1] * 2))
        self.assertEqual(sum(len(c["time"]) for c in chroms), 2 * ref["chromatogram_points"])


INGEST = """
    import sys
    import kevrilon
    print(kevrilon.Store.open(sys.argv[1]).ingest_mzml(sys.argv[2]))
"""

# Polls a run while it is being ingested: each line is (spectra visible, run listed).
WATCH = """
    import json, sys
    import kevrilon
    store = kevrilon.Store.open(sys.argv[1])
    run_id, total = sys.argv[2], int(sys.argv[3])
    seen = []
    while True:
        listed = [r["spectrum_count"] for r in store.runs() if r["run_id"] == run_id]
        count = len(store.query_window(run_id))
        chromatograms = len(store.chromatograms(run_id))
        seen.append([count, chromatograms, listed])
        if len(seen) == 1:
            print("polling", flush=True)  # the ingest starts only now
        if listed:
            break
    print(json.dumps(seen))
"""


class ConcurrencyTest(StoreTestCase):
    def test_two_processes_ingest_different_files_at_once(self):
        files = [generate_mzml(self.dir / f"run{i}.mzML", "--spectra", 3000, "--peaks", 40,
                               "--seed", i) for i in range(2)]
        store_dir = self.dir / "store"
        children = [start_python(INGEST, store_dir, f) for f in files]
        outcomes = [child.communicate(timeout=600) for child in children]
        for child, (out, err) in zip(children, outcomes):
            self.assertEqual(child.returncode, 0, err)
        store = kevrilon.Store.open(str(store_dir))
        ids = [out.strip() for out, _ in outcomes]
        self.assertEqual(sorted(ids), sorted(expected_run_id(f) for f in files))
        self.assertEqual(sorted(r["run_id"] for r in store.runs()), sorted(ids))
        for run_id in ids:
            rows = store.query_window(run_id)
            self.assertEqual(len(rows), 3000)
            self.assertEqual([r["scan_num"] for r in rows], sorted(r["scan_num"] for r in rows))
            self.assertEqual(len(store.chromatograms(run_id)), 1)

    def test_a_reader_during_an_ingest_sees_none_of_the_run_until_it_is_complete(self):
        total = 5000
        file = generate_mzml(self.dir / "big.mzML", "--spectra", total, "--peaks", 200)
        store_dir = self.dir / "store"
        kevrilon.Store.open(str(store_dir))
        run_id = expected_run_id(file)
        watcher = start_python(WATCH, store_dir, run_id, total)
        self.assertEqual(watcher.stdout.readline().strip(), "polling")
        ingest = run_python(INGEST, store_dir, file)
        self.assertEqual(ingest.stdout.strip(), run_id)
        out, err = watcher.communicate(timeout=600)
        self.assertEqual(watcher.returncode, 0, err)
        seen = json.loads(out)
        # Every call sees the old state (nothing of the run) or the new one (all of it), never
        # the batches already stored while the ingest goes on; once a call has seen the new
        # state, every later call does.
        self.assertEqual(seen[0], [0, 0, []])
        states = []
        for count, chromatograms, listed in seen:  # the calls in the order they were made
            for value, old, new in ((listed, [], [total]), (count, 0, total),
                                    (chromatograms, 0, 1)):
                self.assertIn(value, (old, new))
                states.append(value == new)
        self.assertEqual(states, sorted(states))
        self.assertEqual(seen[-1], [total, 1, [total]])


# The whole road in one fresh process, naming the threads alive after it and after the release.
THREADS = """
import collections, json, os, sys, time
import kevrilon

def names():
    seen = collections.Counter()
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                seen[f.read().strip()] += 1
        except FileNotFoundError:  # ended since the listing
            pass
    return seen

def names_once_settled():
    # A joined thread's entry under /proc can outlast the join for a moment.
    deadline = time.monotonic() + 5
    while "kevrilon-store" in names() and time.monotonic() < deadline:
        time.sleep(0.001)
    return names()

store = kevrilon.Store.open(sys.argv[1])
run_id = store.ingest_mzml(sys.argv[2])
store.create_default_indexes()
counts = [len(store.query_window(run_id)), len(store.runs()), len(store.chromatograms(run_id))]
during = names()
del store
print(json.dumps([counts, during, names_once_settled()]))
"""


class RuntimeTest(StoreTestCase):
    def test_a_stores_work_runs_on_its_own_threads_which_end_with_it(self):
        file = generate_mzml(self.dir / "run.mzML", "--spectra", 2000, "--peaks", 20)
        out = run_python(THREADS, self.dir / "store", file).stdout
        counts, during, after = json.loads(out)
        self.assertEqual(counts, [2000, 1, 1])
        self.assertGreater(during.get("kevrilon-store", 0), 0)
        # The process-wide pools the engine uses outside a store were never started.
        for name in ("torvo-io", "torvo-scan", "query-exec", "torvo-bg-read"):
            self.assertNotIn(name, during)
            self.assertNotIn(name, after)
        self.assertNotIn("kevrilon-store", after)


if __name__ == "__main__":
    unittest.main()
