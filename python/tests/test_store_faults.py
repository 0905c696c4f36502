"""The store under faults and misuse: killed and interrupted ingests, forked processes, odd paths
and running out of memory."""

import base64
import multiprocessing
import os
import pathlib
import struct
import zlib
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import kevrilon
from storetest import (ADDRESS_SANITIZER, StoreTestCase, document, expected_run_id, generate_mzml,
                       pymzml_reads, run_python, spectrum_xml, start_python)

# Ingests argv[2] into the store at argv[1], saying "start" just before.
INGEST_IN_CHILD = """
import sys
import kevrilon
store = kevrilon.Store.open(sys.argv[1])
print("start", flush=True)
store.ingest_mzml(sys.argv[2])
print("done", flush=True)
"""


def consistent(test, store):
    """Every listed run's counts equal the rows its queries return; returns rows by run id."""
    listed = {}
    for run in store.runs():
        listed.setdefault(run["run_id"], []).append(run)
    rows = {}
    for run_id, runs in listed.items():
        got = store.query_window(run_id)
        rows[run_id] = len(got)
        test.assertEqual(len(got), sum(r["spectrum_count"] for r in runs), run_id)
        test.assertEqual(sum(r["ms_level"] == 1 for r in got), sum(r["ms1_count"] for r in runs))
    return rows

def group_document():
    """Spectra whose level, start time and arrays' number types and compression come from
    referenceableParamGroups."""
    def cv(acc, name, extra=""):
        return f'<cvParam cvRef="MS" accession="{acc}" name="{name}" value=""{extra}/>'
    groups = (
        '<referenceableParamGroupList count="4">'
        '<referenceableParamGroup id="mz">' + cv("MS:1000521", "32-bit float")
        + cv("MS:1000574", "zlib compression") + cv("MS:1000514", "m/z array")
        + '</referenceableParamGroup><referenceableParamGroup id="int">'
        + cv("MS:1000523", "64-bit float") + cv("MS:1000576", "no compression")
        + cv("MS:1000515", "intensity array") + '</referenceableParamGroup>'
        '<referenceableParamGroup id="ms2"><cvParam cvRef="MS" accession="MS:1000511" '
        'name="ms level" value="2"/></referenceableParamGroup>'
        '<referenceableParamGroup id="centroid">' + cv("MS:1000127", "centroid spectrum")
        + '</referenceableParamGroup></referenceableParamGroupList>')
    spectra = []
    for i in range(4):
        mz = base64.b64encode(zlib.compress(struct.pack("<2f", 100.0 + i, 200.5))).decode()
        it = base64.b64encode(struct.pack("<2d", 1.5 * (i + 1), 2.25)).decode()
        level = ('<referenceableParamGroupRef ref="ms2"/>' if i % 2 else
                 '<cvParam cvRef="MS" accession="MS:1000511" name="ms level" value="1"/>')
        spectra.append(
            f'<spectrum index="{i}" id="scan={i + 1}" defaultArrayLength="2">{level}'
            '<referenceableParamGroupRef ref="centroid"/><scanList count="1"><scan>'
            f'<cvParam cvRef="MS" accession="MS:1000016" name="scan start time" value="{1.5 + i}"'
            ' unitCvRef="UO" unitAccession="UO:0000031" unitName="minute"/></scan></scanList>'
            '<binaryDataArrayList count="2">'
            f'<binaryDataArray encodedLength="{len(mz)}"><referenceableParamGroupRef ref="mz"/>'
            f'<binary>{mz}</binary></binaryDataArray>'
            f'<binaryDataArray encodedLength="{len(it)}"><referenceableParamGroupRef ref="int"/>'
            f'<binary>{it}</binary></binaryDataArray></binaryDataArrayList></spectrum>')
    return ('<?xml version="1.0" encoding="utf-8"?>\n'
            '<mzML xmlns="http://psi.hupo.org/ms/mzml" version="1.1.0">'
            '<cvList count="1"><cv id="MS" fullName="PSI-MS" URI="x"/></cvList>' + groups
            + '<run id="r"><spectrumList count="4">' + "".join(spectra)
            + '</spectrumList></run></mzML>\n')


class ParamGroupTest(StoreTestCase):
    def test_levels_times_and_arrays_from_groups_read_as_written_in_place(self):
        path = str(self.write("groups.mzML", group_document()))
        store = kevrilon.Store.open(str(self.dir / "store"))
        rows = store.query_window(store.ingest_mzml(path))
        self.assertEqual([r["ms_level"] for r in rows], [1, 2, 1, 2])
        self.assertEqual([r["rt"] for r in rows], [90.0, 150.0, 210.0, 270.0])
        self.assertEqual([r["mz"] for r in rows], [[100.0 + i, 200.5] for i in range(4)])
        self.assertEqual([r["intensity"] for r in rows], [[1.5 * (i + 1), 2.25] for i in range(4)])
        self.assertEqual(store.runs()[0]["ms2_count"], 2)
        # pymzml takes the levels and times from the groups too.
        theirs = pymzml_reads(path)
        self.assertEqual([[s[0], s[1] * 60] for s in theirs],
                         [[r["ms_level"], r["rt"]] for r in rows])


class KilledIngestTest(StoreTestCase):
    def kill_during_ingest(self, store_path, mzml, delay):
        child = start_python(INGEST_IN_CHILD, store_path, mzml)
        self.assertEqual(child.stdout.readline().strip(), "start")
        time.sleep(delay)
        child.send_signal(signal.SIGKILL)
        child.communicate()

    def test_a_killed_ingest_leaves_nothing_partial_and_a_new_one_one_copy(self):
        # CI's size; KEVRILON_KILL_SPECTRA=16000 KEVRILON_KILL_TRIALS=20 is the full trial (an
        # 80 MB file, 20 kills of each kind).
        spectra = int(os.environ.get("KEVRILON_KILL_SPECTRA", "12000"))
        trials = int(os.environ.get("KEVRILON_KILL_TRIALS", "6"))
        big = str(generate_mzml(self.dir / "big.mzML", "--spectra", spectra))
        small = str(self.dir / "small.mzML")
        with open(small, "w") as f:
            f.write(document("".join(spectrum_xml(i, level=1 + i % 2) for i in range(5))))
        began = time.monotonic()
        probe = kevrilon.Store.open(str(self.dir / "probe"))
        probe.ingest_mzml(big)
        took = time.monotonic() - began
        big_id = expected_run_id(big)
        rng = random.Random(32)

        # A fresh run, each time in a store of its own beside an earlier run: after each kill it
        # is either absent or whole.
        for trial in range(trials):
            with self.subTest(fresh=trial):
                store_path = str(self.dir / f"store{trial}")
                earlier = kevrilon.Store.open(store_path).ingest_mzml(small)
                self.kill_during_ingest(store_path, big, rng.uniform(0, took * 1.2))
                rows = consistent(self, kevrilon.Store.open(store_path))
                self.assertEqual(rows[earlier], 5)
                self.assertIn(rows.get(big_id, 0), (0, spectra))
                if trial + 1 < trials:
                    shutil.rmtree(store_path)
        store = kevrilon.Store.open(store_path)
        if big_id not in consistent(self, store):
            store.ingest_mzml(big)
        rows = consistent(self, store)
        self.assertEqual(rows[big_id], spectra)
        self.assertEqual(sum(r["run_id"] == big_id for r in store.runs()), 1)

        # A run already stored: a killed further ingest leaves the copies before it as they were.
        copies = 1
        for trial in range(trials):
            with self.subTest(stored=trial):
                self.kill_during_ingest(store_path, big, rng.uniform(0, took * 1.2))
                reopened = kevrilon.Store.open(store_path)
                rows = consistent(self, reopened)
                now = sum(r["run_id"] == big_id for r in reopened.runs())
                self.assertIn(now, (copies, copies + 1))
                self.assertEqual(rows[big_id], spectra * now)
                self.assertEqual(rows[earlier], 5)
                store, copies = reopened, now
        # The next ingest adds exactly one copy.
        store.ingest_mzml(big)
        rows = consistent(self, store)
        self.assertEqual(rows[big_id], spectra * (copies + 1))
        self.assertEqual(rows[earlier], 5)

    def test_an_ingest_failing_after_full_batches_stores_nothing(self):
        good = document("".join(spectrum_xml(i) for i in range(5000)))
        bad = good[:good.rindex("</spectrum>")] + "</spectruX>" + good[good.rindex("</spectrum>")
                                                                       + 11:]
        path = self.write("run.mzML", bad)
        store = kevrilon.Store.open(str(self.dir / "store"))
        with self.assertRaisesRegex(OSError, "^parse spectrum: malformed mzML: no </spectrum>$"):
            store.ingest_mzml(str(path))
        self.assertEqual(store.runs(), [])
        self.assertEqual(store.query_window(expected_run_id(path)), [])
        # The same file mended, at the same path and size: one copy, and nothing of the failure.
        path.write_text(good)
        run_id = store.ingest_mzml(str(path))
        self.assertEqual(consistent(self, store), {run_id: 5000})


class FullFileSystemTest(StoreTestCase):
    def small_file_system(self, megabytes):
        """A fresh tmpfs of that size, unmounted when the test ends; skips where none can be
        mounted."""
        mount = tempfile.mkdtemp(prefix="kevrilon-fs-")
        self.addCleanup(os.rmdir, mount)
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={megabytes}m", "tmpfs", mount],
                              capture_output=True, text=True)
        if done.returncode != 0:
            self.skipTest("no small file system can be mounted here: " + done.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", "-l", mount], check=True)
        return pathlib.Path(mount)

    def test_an_ingest_failing_for_space_leaves_none_of_its_files(self):
        store_path = self.small_file_system(24) / "store"
        small = generate_mzml(self.dir / "small.mzML", "--size-mb", 1)
        big = generate_mzml(self.dir / "big.mzML", "--size-mb", 80, "--seed", 2)
        medium = generate_mzml(self.dir / "medium.mzML", "--size-mb", 15, "--seed", 3)
        store = kevrilon.Store.open(str(store_path))
        first = store.ingest_mzml(str(small))

        def files():
            return sorted(str(p.relative_to(store_path)) for p in store_path.rglob("*")
                          if p.is_file())
        before = files()
        with self.assertRaisesRegex(OSError, "No space left on device"):
            store.ingest_mzml(str(big))
        self.assertEqual([r["run_id"] for r in store.runs()], [first])
        self.assertEqual(files(), before)
        # The space is there again for the next ingest.
        second = store.ingest_mzml(str(medium))
        self.assertEqual(sorted(r["run_id"] for r in store.runs()), sorted([first, second]))
        consistent(self, kevrilon.Store.open(str(store_path)))


def _cpu_seconds(pid):
    """The processor time a process has used so far, all its threads together."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class InterruptTest(StoreTestCase):
    def test_ctrl_c_stops_a_long_ingest_soon_and_leaves_no_run(self):
        code = """
        import resource, sys, kevrilon
        store = kevrilon.Store.open(sys.argv[1])
        print("start", flush=True)
        try:
            store.ingest_mzml(sys.argv[2])
            print("finished", flush=True)
        except KeyboardInterrupt:
            used = resource.getrusage(resource.RUSAGE_SELF)
            print("interrupted", used.ru_utime + used.ru_stime, flush=True)
        print(len(store.runs()), len(store.query_window(sys.argv[3])), flush=True)
        """
        # On a machine loaded enough that this process wakes only after the child's whole ingest,
        # the signal finds the run stored: the file is made longer and the ingest run again. An
        # ingest that never looks for the signal finishes every time.
        for spectra in (30000, 60000, 120000):
            big = str(generate_mzml(self.dir / f"big{spectra}.mzML", "--spectra", spectra))
            store_path = str(self.dir / f"store{spectra}")
            child = start_python(code, store_path, big, expected_run_id(big))
            self.assertEqual(child.stdout.readline().strip(), "start")
            # Well inside the ingest, which takes about half a second on a quiet machine for the
            # first file: a signal that came after its last commit would find the run stored.
            time.sleep(0.1)
            child.send_signal(signal.SIGINT)
            # Read after the signal, so that nothing the child did before it is counted below.
            at_signal = _cpu_seconds(child.pid)
            out, err = child.communicate(timeout=120)
            lines = out.split("\n")
            if not lines[0].startswith("finished"):
                break
        self.assertTrue(lines[0].startswith("interrupted"), out + err)
        # Soon is counted in the child's own processor time from the signal to the interrupt,
        # which a loaded machine does not stretch as it does the wall clock. The interrupt is
        # looked for between batches, a small part of the whole ingest (about a second of
        # processor time), and answering only once every batch is stored would take most of it.
        self.assertLess(float(lines[0].split()[1]) - at_signal, 0.5, out)
        self.assertEqual(lines[1], "0 0")
        self.assertEqual(kevrilon.Store.open(store_path).runs(), [])


def _use_in_child(store, run_id, mzml, queue):
    try:
        queue.put(("ok", len(store.query_window(run_id)), len(store.runs()),
                   len(store.chromatograms(run_id)), store.ingest_mzml(mzml),
                   len(store.runs())))
    except BaseException as e:  # pragma: no cover - reported to the parent
        queue.put((type(e).__name__, str(e)))


class ForkTest(StoreTestCase):
    def test_a_store_used_before_a_fork_works_in_the_child(self):
        path = self.write("run.mzML", document(spectrum_xml(0) + spectrum_xml(1), tic=True))
        store = kevrilon.Store.open(str(self.dir / "store"))
        run_id = store.ingest_mzml(str(path))
        store.create_default_indexes()
        self.assertEqual(len(store.query_window(run_id)), 2)
        context = multiprocessing.get_context("fork")
        for i in range(2):
            queue = context.Queue()
            child = context.Process(target=_use_in_child, args=(store, run_id, str(path), queue))
            child.start()
            child.join(10)
            alive = child.is_alive()
            if alive:
                child.kill()
            self.assertFalse(alive, "the child hangs")
            # Each child sees what the ones before it stored, and stores a copy more.
            self.assertEqual(queue.get(timeout=5),
                             ("ok", 2 * (i + 1), i + 1, i + 1, run_id, i + 2))
        # The parent's store is untouched by the children's, and sees their ingests.
        self.assertEqual(len(store.query_window(run_id)), 6)
        self.assertEqual(repr(store), f'<kevrilon.Store path="{self.dir / "store"}">')


def _ingest_in_worker(store_path, mzml):
    try:
        return ("ok", kevrilon.Store.open(store_path).ingest_mzml(mzml))
    except BaseException as e:  # pragma: no cover - reported to the parent
        return (type(e).__name__, str(e))


class ForkPoolTest(StoreTestCase):
    def test_forked_pool_workers_ingest_into_the_store_their_parent_used(self):
        # Workers forked from one parent must draw their transactions' and files' names apart:
        # alike, one ingest's commit passes for another's and its run is listed without its rows.
        # KEVRILON_FORK_POOL_ROUNDS=200 is the full trial.
        rounds = int(os.environ.get("KEVRILON_FORK_POOL_ROUNDS", "5"))
        spectra = 150
        sources = [generate_mzml(self.dir / f"source{k}.mzML", "--spectra", spectra, "--peaks", 80,
                                 "--seed", k + 1) for k in range(4)]
        store_path = str(self.dir / "store")
        store = kevrilon.Store.open(store_path)
        expected = {store.ingest_mzml(str(self.write("first.mzML", document(spectrum_xml(0))))): 1}
        context = multiprocessing.get_context("fork")
        for r in range(rounds):
            # New paths each round, so that each ingest is a run of its own.
            files = []
            for k, source in enumerate(sources):
                files.append(str(self.dir / f"round{r}-{k}.mzML"))
                os.link(source, files[-1])
            with context.Pool(4) as pool:
                results = pool.starmap(_ingest_in_worker, [(store_path, f) for f in files],
                                       chunksize=1)
            for path, result in zip(files, results):
                self.assertEqual(result, ("ok", expected_run_id(path)), f"round {r}")
                expected[result[1]] = spectra
            self.assertEqual(consistent(self, store), expected, f"round {r}")
            for path in files:
                os.unlink(path)


class ForkDuringIngestTest(StoreTestCase):
    # The address sanitizer's runtime does not hold its allocator lock across fork, so a child forked
    # while another thread allocates can hang inside it; the plain build runs this.
    @unittest.skipIf(ADDRESS_SANITIZER,
                     "fork with allocating threads can hang inside the address sanitizer's allocator")
    def test_a_child_forked_while_another_thread_ingests_ingests_and_queries(self):
        # KEVRILON_FORK_REPEATS=200 is the full trial.
        repeats = int(os.environ.get("KEVRILON_FORK_REPEATS", "5"))
        spectra = 4500  # batches parsed on the CPU pool, in the parent and in the child
        big = str(generate_mzml(self.dir / "big.mzML", "--spectra", spectra, "--peaks", 60))
        store = kevrilon.Store.open(str(self.dir / "store"))
        stop = threading.Event()
        failures = []

        def ingest():
            try:
                while not stop.is_set():
                    store.ingest_mzml(big)
            except BaseException as e:  # pragma: no cover - reported below
                failures.append(e)

        thread = threading.Thread(target=ingest)
        thread.start()
        rng = random.Random(5)
        try:
            for i in range(repeats):
                time.sleep(rng.uniform(0, 0.05))
                pid = os.fork()
                if pid == 0:
                    code = 1
                    try:
                        child = kevrilon.Store.open(str(self.dir / f"child{i}"))
                        run_id = child.ingest_mzml(big)
                        code = 0 if len(child.query_window(run_id)) == spectra else 2
                    finally:
                        os._exit(code)
                deadline = time.monotonic() + 30
                status = None
                while status is None and time.monotonic() < deadline:
                    done, code = os.waitpid(pid, os.WNOHANG)
                    if done == pid:
                        status = code
                    else:
                        time.sleep(0.005)
                if status is None:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                self.assertEqual(status, 0, f"fork {i}: the child hangs or fails")
                shutil.rmtree(self.dir / f"child{i}", ignore_errors=True)
        finally:
            stop.set()
            thread.join()
        self.assertEqual(failures, [])


class OddPathTest(StoreTestCase):
    def test_control_characters_name_the_directory_as_given(self):
        mzml = self.write("run.mzML", document(spectrum_xml(0)))
        names = ["tab\there", "line\nbreak", "bell\x07", "del\x7f", "cr\r", "esc\x1b[0m"]
        for name in names:
            with self.subTest(name=name):
                folder = self.dir / name
                store = kevrilon.Store.open(str(folder))
                run_id = store.ingest_mzml(str(mzml))
                self.assertEqual(sorted(os.listdir(folder)), ["_writers", "runs.torvo", "spectra.torvo"])
                self.assertEqual(len(kevrilon.Store.open(str(folder)).query_window(run_id)), 1)
        # The folders are the ones named, and no sibling with the names escaped was made.
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(["run.mzML"] + names))

    def test_a_nul_in_a_path_is_refused(self):
        with self.assertRaisesRegex(OSError, "^io error: the store path holds a NUL character$"):
            kevrilon.Store.open(str(self.dir / "a\0b"))
        self.assertEqual(os.listdir(self.dir), [])
        store = kevrilon.Store.open(str(self.dir / "store"))
        self.write("x", document(spectrum_xml(0)))
        with self.assertRaisesRegex(OSError,
                                    "^open mzml: io error: the path holds a NUL character$"):
            store.ingest_mzml(str(self.dir / "x\0.mzML"))
        self.assertEqual(store.runs(), [])


class OutOfMemoryTest(StoreTestCase):
    # AddressSanitizer's operator new aborts the process when memory runs out instead of throwing,
    # so what the module does with a failed allocation can only be seen in a plain build.
    @unittest.skipIf(ADDRESS_SANITIZER,
                     "the sanitizer's allocator aborts on running out of memory")
    def test_running_out_of_memory_is_an_oserror(self):
        # Spectra of 400,000 peaks: each holds arrays of megabytes at once, which no memory freed
        # by the first ingest can serve (an ingest otherwise streams in small pieces).
        big = str(generate_mzml(self.dir / "big.mzML", "--spectra", 25, "--peaks", 400000))
        small = self.write("small.mzML", document(spectrum_xml(0)))
        code = """
        import resource, sys, kevrilon
        store = kevrilon.Store.open(sys.argv[1])
        store.ingest_mzml(sys.argv[3])  # every pool of threads started
        store.runs()
        with open("/proc/self/statm") as f:
            used = int(f.read().split()[0]) * resource.getpagesize()
        # Room for a little more than is mapped now: not for one spectrum's arrays.
        resource.setrlimit(resource.RLIMIT_AS, (used + (2 << 20), resource.RLIM_INFINITY))
        try:
            store.ingest_mzml(sys.argv[2])
            print("ingested")
        except Exception as e:
            print(type(e).__name__, e)
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print(len(store.runs()))
        """
        out = run_python(code, self.dir / "store", big, small).stdout.split("\n")
        self.assertRegex(out[0], "^OSError out of memory: ")
        self.assertEqual(out[1], "1")


# What a kill during a table's first commit can leave in the table's directory: the files its
# writer makes before the manifest that would have made the table (a transaction, a staged
# manifest of version 1), each with a data file of rows no version names.
UNFINISHED_TABLE_FORMS = {
    "transactions only": {"_transactions/0-5d1f0c3e-8a7b-4c2d-9e6f-1a2b3c4d5e6f.txn": b"\x0a\x01x"},
    "empty versions": {"_versions/": None, "_transactions/": None, "data/": None},
    "staged manifest": {"_versions/18446744073709551614.manifest#4711": b"partial",
                        "data/0110100111010011100101011001110011100110011001101010.torvo": b"x"},
}


def leave_unfinished_table(store_path, table, form):
    directory = pathlib.Path(store_path) / f"{table}.torvo"
    shutil.rmtree(directory, ignore_errors=True)
    for name, data in UNFINISHED_TABLE_FORMS[form].items():
        path = directory / name
        if data is None:
            path.mkdir(parents=True, exist_ok=True)
        else:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(data)


class UnfinishedTableTest(StoreTestCase):
    """A table directory without a version, as a kill during the table's first commit leaves it:
    no table to readers, and the next ingest creates the table over it."""

    def test_each_table_left_without_a_version_is_created_by_the_next_ingest(self):
        run = self.write("run.mzML", document("".join(spectrum_xml(i) for i in range(3)),
                                              tic=True))
        # Beside stored runs: an earlier run that wrote to the other tables only (none holds
        # spectra, one holds no chromatograms); the runs table goes with its run row.
        earlier = {"spectra": document("", tic=True),
                   "chromatograms": document(spectrum_xml(0) + spectrum_xml(1)),
                   "runs": document(spectrum_xml(0), tic=True)}
        case = 0
        for table in ("spectra", "runs", "chromatograms"):
            for form in UNFINISHED_TABLE_FORMS:
                for beside in (False, True):
                    with self.subTest(table=table, form=form, beside=beside):
                        case += 1
                        store_path = str(self.dir / f"store{case}")
                        listed_before = {}
                        if beside:
                            other = self.write(f"other{case}.mzML", earlier[table])
                            kevrilon.Store.open(store_path).ingest_mzml(str(other))
                        leave_unfinished_table(store_path, table, form)
                        store = kevrilon.Store.open(store_path)
                        if beside and table != "runs":
                            listed_before = consistent(self, store)
                            self.assertEqual(len(listed_before), 1)
                        else:
                            self.assertEqual(store.runs(), [])
                        run_id = store.ingest_mzml(str(run))
                        self.assertEqual(consistent(self, store), {run_id: 3, **listed_before})
                        self.assertEqual(len(store.chromatograms(run_id)), 1)
                        # The table made over the leftovers takes further copies as any does.
                        again = kevrilon.Store.open(store_path)
                        again.ingest_mzml(str(run))
                        self.assertEqual(consistent(self, again), {run_id: 6, **listed_before})
                        self.assertEqual(len(again.chromatograms(run_id)), 2)


# Ingests argv[2] into the store at argv[1] once a line arrives on stdin, so that several start
# together; prints the run id or the error.
INGEST_ON_GO = """
import sys
import kevrilon
store = kevrilon.Store.open(sys.argv[1])
print("ready", flush=True)
sys.stdin.readline()
try:
    print("done", store.ingest_mzml(sys.argv[2]), flush=True)
except OSError as e:
    print("failed", e, flush=True)
"""


def ingest_at_once(store_path, paths):
    """Ingests each of `paths` into the store, each in a process of its own, all let go at once;
    returns what each printed last."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    children = [subprocess.Popen([sys.executable, "-c", INGEST_ON_GO, store_path, p],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, env=env) for p in paths]
    for child in children:
        assert child.stdout.readline().strip() == "ready"
    for child in children:
        child.stdin.write("go\n")
        child.stdin.flush()
    return [child.communicate()[0].strip().split("\n")[-1] for child in children]


class SameFileRaceTest(StoreTestCase):
    """Ingests of one file at once: each stores a whole copy, and every listed copy has its rows."""

    def test_ingests_of_one_file_at_once_each_store_a_listed_copy(self):
        spectra = 1500
        run = str(self.write("run.mzML", document(
            "".join(spectrum_xml(i, level=1 + i % 2) for i in range(spectra)), tic=True)))
        other = str(self.write("other.mzML", document(spectrum_xml(0), tic=True)))
        run_id = expected_run_id(run)
        rounds = int(os.environ.get("KEVRILON_RACE_ROUNDS", "3"))
        case = 0
        for writers in (2, 4):
            for beside in (False, True):
                for _ in range(rounds):
                    case += 1
                    with self.subTest(writers=writers, beside=beside, round=case):
                        store_path = str(self.dir / f"store{case}")
                        if beside:
                            other_id = kevrilon.Store.open(store_path).ingest_mzml(other)
                        outcomes = ingest_at_once(store_path, [run] * writers)
                        self.assertEqual(outcomes, [f"done {run_id}"] * writers)
                        store = kevrilon.Store.open(store_path)
                        rows = consistent(self, store)
                        self.assertEqual(rows[run_id], spectra * writers)
                        self.assertEqual(len(store.chromatograms(run_id)), writers)
                        if beside:
                            self.assertEqual(rows[other_id], 1)
                        shutil.rmtree(store_path)

    def test_first_ingests_of_two_files_at_once_meet_at_one_table_each(self):
        # Into a store whose tables were each left without a version by a kill.
        paths = [str(self.write(f"r{i}.mzML", document(
            "".join(spectrum_xml(j) for j in range(50 + i)), tic=True))) for i in range(2)]
        for form in UNFINISHED_TABLE_FORMS:
            with self.subTest(form=form):
                store_path = str(self.dir / form.replace(" ", "_"))
                for table in ("spectra", "runs", "chromatograms"):
                    leave_unfinished_table(store_path, table, form)
                outcomes = ingest_at_once(store_path, paths)
                ids = [expected_run_id(p) for p in paths]
                self.assertEqual(outcomes, [f"done {i}" for i in ids])
                store = kevrilon.Store.open(store_path)
                self.assertEqual(consistent(self, store), {ids[0]: 50, ids[1]: 51})


if __name__ == "__main__":
    unittest.main()
