"""The Store class from Python: its module, arguments, representation, errors and queries."""

import gc
import os
import pathlib
import unittest
import weakref

import kevrilon
from kevrilon import _kevrilon
from storetest import StoreTestCase, document, expected_run_id, spectrum_xml

SPECTRUM_KEYS = ["run_id", "scan_num", "ms_level", "rt", "mz", "intensity", "tic", "precursor_mz",
                 "native_id"]
RUN_KEYS = ["run_id", "source_path", "source_format", "instrument", "start_time", "spectrum_count",
            "ms1_count", "ms2_count"]


class ModuleTest(unittest.TestCase):
    def test_module_and_class(self):
        self.assertEqual(_kevrilon.__version__, "0.2.0-alpha")
        self.assertEqual(_kevrilon.__all__, ["__version__", "Store"])
        self.assertEqual(_kevrilon.__doc__, "Module initialization.")
        self.assertIs(kevrilon.Store, _kevrilon.Store)
        self.assertEqual(kevrilon.__version__, "0.2.0-alpha")
        self.assertEqual(_kevrilon.Store.__module__, "kevrilon._kevrilon")
        self.assertEqual(_kevrilon.Store.__name__, "Store")
        self.assertEqual(_kevrilon.Store.__doc__, "Torvo-backed mass-spectrometry store.")

    def test_method_signatures_and_docs(self):
        S = kevrilon.Store
        self.assertEqual(S.open.__text_signature__, "(path)")
        self.assertEqual(S.query_window.__text_signature__,
                         "($self, run_id, rt_min=None, rt_max=None, ms_level=None, limit=None)")
        self.assertEqual(S.query_window.__doc__,
                         "Range-query spectra in a retention-time window. Returns a list\n"
                         "of dicts (scan_num, ms_level, rt, mz, intensity, tic,\n"
                         "precursor_mz). `mz` and `intensity` are returned as Python\n"
                         "lists of floats.\n\n"
                         "A bound of None, rt_min=-inf or rt_max=inf sets no limit on that\n"
                         "side; rt_min=inf or rt_max=-inf matches no spectrum; a NaN bound\n"
                         "raises ValueError.")
        self.assertEqual(S.chromatograms.__doc__,
                         "Fetch chromatograms for a run as a list of dicts.")
        self.assertEqual(S.runs.__doc__, "List runs in the store. Returns a list of dicts with "
                         "run_id,\nsource_format, instrument, spectrum_count.")
        self.assertEqual(S.ingest_mzml.__doc__, "Ingest a single `.mzML` file using the streaming "
                         "reader.\nReturns the resulting `run_id`.")
        self.assertEqual(S.create_default_indexes.__text_signature__, "($self)")
        self.assertEqual(S.create_default_indexes.__doc__,
                         "Build the default scalar indexes on spectra/runs tables.")

    def test_no_constructor_and_no_subclass(self):
        with self.assertRaisesRegex(TypeError, "^No constructor defined for Store$"):
            kevrilon.Store()
        with self.assertRaises(TypeError):
            type("Derived", (kevrilon.Store,), {})


class OpenTest(StoreTestCase):
    def test_open_creates_every_parent_and_no_file(self):
        path = self.dir / "a" / "b" / "store"
        for _ in range(2):
            store = kevrilon.Store.open(str(path))
            self.assertTrue(path.is_dir())
            self.assertEqual(os.listdir(path), [])
            self.assertEqual(store.runs(), [])
            del store
        self.assertEqual(kevrilon.Store.open(path=str(path)).runs(), [])
        # open is static: called through a store it opens the path given, not that store.
        other = kevrilon.Store.open(str(path)).open(str(self.dir / "other"))
        self.assertEqual(repr(other), f'<kevrilon.Store path="{self.dir / "other"}">')
        self.assertTrue((self.dir / "other").is_dir())

    def test_open_refusals_are_os_errors_with_one_argument(self):
        file = self.write("plain", "x")
        cases = [
            (str(file), "io error: "),
            (str(file / "sub"), "io error: "),
        ]
        for path, prefix in cases:
            with self.subTest(path=path):
                with self.assertRaises(OSError) as caught:
                    kevrilon.Store.open(path)
                self.assertTrue(str(caught.exception).startswith(prefix), caught.exception)
                self.assertEqual(len(caught.exception.args), 1)
                self.assertIsNone(caught.exception.errno)
                self.assertIsNone(caught.exception.filename)

    def test_a_path_starting_with_db_is_a_remote_database(self):
        cwd = os.getcwd()
        os.chdir(self.dir)
        try:
            with self.assertRaises(OSError) as caught:
                kevrilon.Store.open("dbstore")
            self.assertTrue(os.path.isdir("dbstore"))
        finally:
            os.chdir(cwd)
        self.assertTrue(str(caught.exception).startswith("torvo error: "), caught.exception)

    def test_repr_shows_the_path_as_given_with_escapes(self):
        cases = [
            ('q"uote', r'q\"uote'),
            ("back\\slash", r"back\\slash"),
            ("tab\tnew\nret\r", r"tab\tnew\nret\r"),
            ("it's ünïcødé Ωλ", "it's ünïcødé Ωλ"),
            ("mark\u0301", r"mark\u{301}"),
            # Spacing marks that extend a grapheme are escaped; other spacing marks are not.
            ("\u0995\u09be\u09d7\u0b3e", "\u0995" + r"\u{9be}\u{9d7}\u{b3e}"),
            ("\u0995\u09bf", "\u0995\u09bf"),
            # So are the other characters that extend a grapheme, the halfwidth sound marks
            # (letters by category) among them; the prolonged sound mark beside them extends none.
            ("\uff8a\uff9e\uff9f\uff70", "\uff8a" + r"\u{ff9e}\u{ff9f}" + "\uff70"),
            ("bell\x07", r"bell\u{7}"),
        ]
        for name, shown in cases:
            with self.subTest(name=name):
                path = str(self.dir / name)
                store = kevrilon.Store.open(path)
                expected_dir = str(self.dir).replace("\\", "\\\\")
                self.assertEqual(repr(store), f'<kevrilon.Store path="{expected_dir}/{shown}">')

    def test_two_stores_on_one_directory_see_each_others_writes(self):
        path = str(self.dir / "shared")
        first = kevrilon.Store.open(path)
        second = kevrilon.Store.open(path)
        run_id = first.ingest_mzml(str(self.write("one.mzML", document(spectrum_xml(0)))))
        self.assertEqual([r["run_id"] for r in second.runs()], [run_id])
        second.ingest_mzml(str(self.write("two.mzML", document(spectrum_xml(0) * 2))))
        self.assertEqual(len(first.runs()), 2)
        del first
        self.assertEqual(len(second.query_window(run_id)), 1)

    def test_relative_path_stays_relative(self):
        cwd = os.getcwd()
        os.chdir(self.dir)
        try:
            store = kevrilon.Store.open("rel/store")
        finally:
            os.chdir(cwd)
        self.assertEqual(repr(store), '<kevrilon.Store path="rel/store">')


class ArgumentTest(StoreTestCase):
    def setUp(self):
        super().setUp()
        self.store = kevrilon.Store.open(str(self.dir / "store"))

    def test_argument_errors(self):
        s = self.store
        S = kevrilon.Store
        cases = [
            (lambda: S.open(), TypeError, "Store.open() missing 1 required positional argument: "
             "'path'"),
            (lambda: S.open("a", "b"), TypeError,
             "Store.open() takes 1 positional arguments but 2 were given"),
            (lambda: S.open(pathlib.Path("x")), TypeError,
             "argument 'path': 'PosixPath' object cannot be converted to 'str'"),
            (lambda: S.open(path="a", other=1), TypeError,
             "Store.open() got an unexpected keyword argument 'other'"),
            (lambda: s.query_window(1, 2, 3, 4, 5, 6), TypeError,
             "Store.query_window() takes from 1 to 5 positional arguments but 6 were given"),
            (lambda: s.query_window("r", run_id="r"), TypeError,
             "Store.query_window() got multiple values for argument 'run_id'"),
            (lambda: s.query_window(), TypeError,
             "Store.query_window() missing 1 required positional argument: 'run_id'"),
            (lambda: s.query_window(b"r"), TypeError,
             "argument 'run_id': 'bytes' object cannot be converted to 'str'"),
            (lambda: s.query_window("r", ms_level=256), OverflowError,
             "out of range integral type conversion attempted"),
            (lambda: s.query_window("r", ms_level=-1), OverflowError,
             "out of range integral type conversion attempted"),
            (lambda: s.query_window("r", ms_level=2.0), TypeError, "argument 'ms_level': "),
            (lambda: s.query_window("r", ms_level="2"), TypeError, "argument 'ms_level': "),
            (lambda: s.query_window("r", rt_min="x"), TypeError, "argument 'rt_min': "),
            (lambda: s.query_window("r", rt_max=[]), TypeError, "argument 'rt_max': "),
            (lambda: s.query_window("r", limit=-1), OverflowError, ""),
            (lambda: s.query_window("r", limit=2**64), OverflowError, ""),
            (lambda: s.query_window("r", limit=1.5), TypeError, "argument 'limit': "),
            (lambda: s.ingest_mzml(), TypeError,
             "Store.ingest_mzml() missing 1 required positional argument: 'path'"),
            (lambda: s.ingest_mzml(pathlib.Path("x")), TypeError, "argument 'path': "),
            (lambda: s.chromatograms(run_id=None), TypeError, "argument 'run_id': "),
            (lambda: s.runs(1), TypeError, ""),
            (lambda: S.runs(5), TypeError, ""),
            (lambda: s.query_window("\udc80"), UnicodeEncodeError, ""),
        ]
        for call, kind, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(kind) as caught:
                    call()
                self.assertIs(type(caught.exception), kind)
                self.assertTrue(str(caught.exception).startswith(message), str(caught.exception))
        # Nothing was created by any of them, and the store still works.
        self.assertEqual(os.listdir(self.dir / "store"), [])
        self.assertEqual(self.store.runs(), [])

    def test_accepted_argument_forms(self):
        s = self.store
        class Rt:
            def __float__(self):
                return 1.0

        class Level:
            def __index__(self):
                return 2

        class Text(str):
            pass

        for call in [lambda: s.query_window("r", None, None, None, None),
                     lambda: s.query_window(run_id="r", rt_min=1, rt_max=Rt(), ms_level=True),
                     lambda: s.query_window(Text("r"), ms_level=Level(), limit=Level()),
                     lambda: s.query_window("r", ms_level=0, limit=0),
                     lambda: s.query_window("r", ms_level=255, limit=2**64 - 1)]:
            self.assertEqual(call(), [])


class QueryTest(StoreTestCase):
    """Queries over a small hand-made run whose every value is known."""

    def setUp(self):
        super().setUp()
        spectra = "".join([
            spectrum_xml(0, level=1, rt_seconds=10.0, mz=(100.0, 101.0), intensity=(0.1, 2.0)),
            spectrum_xml(1, level=2, rt_seconds=20.0, mz=(), intensity=()),
            spectrum_xml(2, level=1, rt_seconds=30.0),
            spectrum_xml(3, level=2),  # no retention time
            spectrum_xml(4, level=3, rt_seconds=40.5),
        ])
        self.file = self.write("run.mzML", document(spectra))
        self.store = kevrilon.Store.open(str(self.dir / "store"))
        self.run_id = self.store.ingest_mzml(str(self.file))

    def scans(self, **kwargs):
        return [row["scan_num"] for row in self.store.query_window(self.run_id, **kwargs)]

    def test_run_id_and_run_listing(self):
        self.assertEqual(self.run_id, expected_run_id(self.file))
        runs = self.store.runs()
        self.assertEqual(len(runs), 1)
        self.assertEqual(list(runs[0]), RUN_KEYS)
        self.assertEqual(runs[0]["run_id"], self.run_id)
        self.assertEqual(runs[0]["source_path"], str(self.file))
        self.assertEqual((runs[0]["spectrum_count"], runs[0]["ms1_count"], runs[0]["ms2_count"]),
                         (5, 2, 3))
        self.assertIsNone(runs[0]["instrument"])

    def test_rows_and_values(self):
        rows = self.store.query_window(self.run_id)
        self.assertEqual([list(r) for r in rows], [SPECTRUM_KEYS] * 5)
        first = rows[0]
        self.assertEqual(first["run_id"], self.run_id)
        self.assertEqual(first["mz"], [100.0, 101.0])
        # 32-bit intensities come back widened exactly, not rounded to the decimal text.
        self.assertEqual(first["intensity"], [0.10000000149011612, 2.0])
        self.assertEqual(first["rt"], 10.0)
        self.assertEqual(first["native_id"], "scan=1")
        self.assertIsNone(first["tic"])
        self.assertIsNone(first["precursor_mz"])
        self.assertEqual((rows[1]["mz"], rows[1]["intensity"]), ([], []))
        self.assertIsNone(rows[3]["rt"])
        self.assertIsInstance(first["scan_num"], int)
        self.assertIsInstance(first["ms_level"], int)

    def test_the_collector_is_left_as_found_and_still_sees_the_answer(self):
        self.assertTrue(gc.isenabled())
        rows = self.store.query_window(self.run_id)
        self.assertTrue(gc.isenabled())
        self.store.runs()
        self.store.chromatograms(self.run_id)
        self.assertTrue(gc.isenabled())
        gc.disable()
        try:
            self.assertEqual(len(self.store.query_window(self.run_id)), 5)
            self.store.runs()
            self.store.chromatograms(self.run_id)
            self.assertFalse(gc.isenabled())
        finally:
            gc.enable()

        # A cycle made through an answer's dicts and lists is still found and freed.
        class Probe:
            pass

        probe = Probe()
        probe.rows = rows
        rows[0]["mz"].append(probe)
        rows[1]["holder"] = probe
        gone = weakref.ref(probe)
        del probe, rows
        gc.collect()
        self.assertIsNone(gone())

    def test_window_bounds_level_and_limit(self):
        inf = float("inf")
        nan = float("nan")
        cases = [
            ({}, [1, 2, 3, 4, 5]),
            ({"rt_min": 20}, [2, 3, 5]),
            ({"rt_max": 20.0}, [1, 2]),
            ({"rt_min": 15, "rt_max": 35}, [2, 3]),
            ({"rt_min": 35, "rt_max": 15}, []),
            ({"rt_min": -inf, "rt_max": inf}, [1, 2, 3, 4, 5]),
            ({"rt_min": -inf}, [1, 2, 3, 4, 5]),
            # Nothing lies above +inf or below -inf.
            ({"rt_min": inf}, []),
            ({"rt_max": -inf}, []),
            ({"rt_min": inf, "rt_max": -inf}, []),
            ({"rt_min": inf, "rt_max": inf}, []),
            ({"rt_min": 40.5}, [5]),
            ({"ms_level": 1}, [1, 3]),
            ({"ms_level": 2}, [2, 4]),
            ({"ms_level": 2, "rt_min": 0}, [2]),
            ({"ms_level": 0}, []),
            ({"limit": 2}, [1, 2]),
            ({"limit": 0}, []),
            ({"limit": 99}, [1, 2, 3, 4, 5]),
            # A limit at the edges of 32 and 64 bits keeps every row: never cut to its low bits.
            ({"limit": 2**31 - 1}, [1, 2, 3, 4, 5]),
            ({"limit": 2**31}, [1, 2, 3, 4, 5]),
            ({"limit": 2**32}, [1, 2, 3, 4, 5]),
            ({"limit": 2**32 + 1}, [1, 2, 3, 4, 5]),
            ({"limit": 2**63 - 1}, [1, 2, 3, 4, 5]),
            ({"limit": 2**63}, [1, 2, 3, 4, 5]),
            ({"limit": 2**64 - 1}, [1, 2, 3, 4, 5]),
            ({"limit": 1, "ms_level": 255}, []),
            ({"rt_min": 10, "ms_level": 1, "limit": 1}, [1]),
        ]
        for kwargs, expected in cases:
            with self.subTest(**{k: str(v) for k, v in kwargs.items()}):
                self.assertEqual(self.scans(**kwargs), expected)
        # A NaN bound is refused, naming the argument, by position or keyword.
        for args, kwargs, named in [
            ((nan,), {}, "rt_min"),
            ((None, nan), {}, "rt_max"),
            ((), {"rt_max": nan, "rt_min": 5}, "rt_max"),
            ((), {"rt_min": nan, "rt_max": nan}, "rt_min"),
        ]:
            with self.subTest(named=named, args=args, kwargs=kwargs):
                with self.assertRaises(ValueError) as raised:
                    self.store.query_window(self.run_id, *args, **kwargs)
                self.assertEqual(str(raised.exception),
                                 f"argument '{named}': a retention-time bound cannot be NaN")

    def test_values_that_could_end_the_literal_match_nothing(self):
        for run_id in ["x' OR '1'='1", self.run_id + "'", "'", "", "%", self.run_id.upper(),
                       self.run_id + "' OR run_id = '" + self.run_id]:
            with self.subTest(run_id=run_id):
                self.assertEqual(self.store.query_window(run_id), [])
                self.assertEqual(self.store.chromatograms(run_id), [])
        self.assertEqual(len(self.store.query_window(self.run_id)), 5)

    def test_listings_create_no_table_but_the_window_query_does(self):
        empty = kevrilon.Store.open(str(self.dir / "empty"))
        self.assertEqual(empty.runs(), [])
        self.assertEqual(empty.chromatograms("x"), [])
        self.assertEqual(os.listdir(self.dir / "empty"), [])
        self.assertEqual(empty.query_window("x"), [])
        self.assertEqual(os.listdir(self.dir / "empty"), ["spectra.torvo"])

    def test_default_indexes_leave_every_answer_unchanged(self):
        cases = [{}, {"rt_min": 15.0}, {"rt_max": 30.0}, {"rt_min": 10.0, "rt_max": 40.5},
                 {"ms_level": 2}, {"ms_level": 1, "rt_min": 20.0}, {"limit": 2}]
        before = [self.store.query_window(self.run_id, **c) for c in cases]
        self.assertIsNone(self.store.create_default_indexes())
        self.assertIsNone(self.store.create_default_indexes())  # a second call rebuilds them
        self.assertEqual([self.store.query_window(self.run_id, **c) for c in cases], before)
        self.assertEqual(self.store.query_window("it's"), [])
        self.assertEqual(len(self.store.runs()), 1)
        with self.assertRaises(TypeError):
            self.store.create_default_indexes(1)

    def test_a_run_ingested_after_the_indexes_is_found_in_full(self):
        # Its rows of spectra and runs lie outside what the indexes cover.
        self.store.create_default_indexes()
        text = document(spectrum_xml(0, rt_seconds=5.0) + spectrum_xml(1, level=2, rt_seconds=6.0),
                        tic=True)
        later = self.store.ingest_mzml(str(self.write("later.mzML", text)))
        self.assertEqual([r["scan_num"] for r in self.store.query_window(later)], [1, 2])
        self.assertEqual([r["scan_num"] for r in self.store.query_window(later, ms_level=2)], [2])
        self.assertEqual([r["scan_num"] for r in self.store.query_window(later, rt_max=5.5)], [1])
        self.assertEqual([c["chrom_id"] for c in self.store.chromatograms(later)], ["TIC"])
        self.assertEqual(self.scans(), [1, 2, 3, 4, 5])
        self.assertEqual([r["run_id"] for r in self.store.runs()], [self.run_id, later])

    def test_same_file_twice_appends_a_second_copy(self):
        again = self.store.ingest_mzml(str(self.file))
        self.assertEqual(again, self.run_id)
        self.assertEqual([r["run_id"] for r in self.store.runs()], [self.run_id] * 2)
        self.assertEqual(self.scans(), [1, 1, 2, 2, 3, 3, 4, 4, 5, 5])
        self.assertEqual(self.scans(limit=3), [1, 1, 2])


class BadInputTest(StoreTestCase):
    """Every bad input raises OSError with its phase and reason, and leaves the store as it was."""

    def setUp(self):
        super().setUp()
        self.store = kevrilon.Store.open(str(self.dir / "store"))
        good = self.write("good.mzML", document(spectrum_xml(0)))
        self.good_id = self.store.ingest_mzml(str(good))

    def test_bad_inputs(self):
        whole = document(spectrum_xml(0) + spectrum_xml(1))
        refused = spectrum_xml(0).replace(
            'name="64-bit float"/>',
            'name="64-bit float"/><cvParam cvRef="MS" accession="MS:1002312" name="MS-Numpress '
            'linear prediction compression"/>', 1)
        bad_base64 = spectrum_xml(0).replace("<binary>", "<binary>!", 1)
        cases = [
            ("missing", None, "open mzml: io error: No such file or directory"),
            ("folder", "dir", "open mzml: io error: "),
            ("empty", b"", "open mzml: malformed mzML: no <spectrumList> found"),
            ("not xml", b"\x00\x01hello\xff", "open mzml: malformed mzML: no <spectrumList> found"),
            ("utf-16", whole.encode("utf-16"), "open mzml: malformed mzML: no <spectrumList> found"),
            ("truncated", whole[: len(whole) // 2].encode(),
             "open mzml: malformed mzML: no </spectrumList> found"),
            ("refused compression", document(refused).encode(),
             "parse spectrum: unsupported: compression codec MS:1002312 not yet supported"),
            ("bad base64", document(bad_base64).encode(), "parse spectrum: base64 error: "),
            ("unclosed spectrum", document('<spectrum index="0">').encode(),
             "parse spectrum: malformed mzML: no </spectrum>"),
        ]
        before = self.store.runs()
        for name, data, message in cases:
            with self.subTest(name=name):
                path = self.dir / name
                if data == "dir":
                    path.mkdir()
                elif data is not None:
                    path.write_bytes(data)
                with self.assertRaises(OSError) as caught:
                    self.store.ingest_mzml(str(path))
                self.assertTrue(str(caught.exception).startswith(message), str(caught.exception))
                self.assertEqual(len(caught.exception.args), 1)
                # Nothing of the failed file is visible; the store reads as before.
                self.assertEqual(self.store.runs(), before)
                if path.is_file():
                    self.assertEqual(self.store.query_window(expected_run_id(path)), [])
                self.assertEqual(len(self.store.query_window(self.good_id)), 1)

    def test_a_failure_after_a_full_batch_shows_nothing_of_the_run(self):
        # The 2,050th spectrum uses a refused compression: one batch of 2,048 spectra is stored
        # by then, but the run never gets its row, so no query shows any of it.
        refused = spectrum_xml(2049).replace(
            'name="64-bit float"/>', 'name="64-bit float"/><cvParam cvRef="MS" '
            'accession="MS:1002312" name="MS-Numpress linear prediction compression"/>', 1)
        spectra = "".join(spectrum_xml(i) for i in range(2049)) + refused + spectrum_xml(2050)
        path = self.write("late.mzML", document(spectra, tic=True))
        before = self.store.runs()
        with self.assertRaisesRegex(OSError, "^parse spectrum: unsupported: compression codec "
                                    "MS:1002312 not yet supported$"):
            self.store.ingest_mzml(str(path))
        run_id = expected_run_id(path)
        for store in (self.store, kevrilon.Store.open(str(self.dir / "store"))):
            self.assertEqual(store.runs(), before)
            self.assertEqual(store.query_window(run_id), [])
            self.assertEqual(store.query_window(run_id, ms_level=1, limit=5), [])
            self.assertEqual(store.chromatograms(run_id), [])
            self.assertEqual(len(store.query_window(self.good_id)), 1)
        # The store goes on taking files.
        other = self.store.ingest_mzml(str(self.write("other.mzML", document(spectrum_xml(0) * 3))))
        self.assertEqual(len(self.store.query_window(other)), 3)
        self.assertEqual(len(self.store.runs()), 2)

    def test_a_table_that_breaks_its_schema_is_an_internal_failure(self):
        # Each table moved into another's place: every reader meets a batch without a column it
        # requires.
        store_dir = self.dir / "swapped"
        store = kevrilon.Store.open(str(store_dir))
        spectra = spectrum_xml(0)
        run_id = store.ingest_mzml(str(self.write("chrom.mzML", document(spectra, tic=True))))
        self.assertEqual(len(store.chromatograms(run_id)), 1)
        names = ["spectra", "runs", "chromatograms"]
        for name in names:
            (store_dir / f"{name}.torvo").rename(store_dir / f"{name}.old")
        for old, new in zip(names, names[1:] + names[:1]):
            (store_dir / f"{old}.old").rename(store_dir / f"{new}.torvo")
        cases = [
            (store.runs, 'missing column: .*"source_format"'),
            (lambda: store.query_window(run_id), 'missing column: .*"scan_num"'),
            (lambda: store.chromatograms(run_id), 'missing column: .*"chrom_id"'),
        ]
        for call, message in cases:
            with self.subTest(message=message):
                try:
                    call()
                except Exception as e:  # an internal failure is no ordinary Exception
                    self.fail(f"caught as Exception: {e!r}")
                except BaseException as e:
                    self.assertEqual(type(e).__module__, "kevrilon._kevrilon")
                    self.assertRegex(str(e), message)
                else:
                    self.fail("no failure")
        # The store object still works after each of them.
        self.assertEqual(store.query_window("no such run"), [])

    def test_a_store_failure_during_ingest_carries_the_store_text_alone(self):
        # A `spectra` entry that is not a table makes the first write fail in the database layer.
        store_dir = self.dir / "broken"
        store = kevrilon.Store.open(str(store_dir))
        (store_dir / "spectra.torvo").write_text("not a table")
        with self.assertRaises(OSError) as caught:
            store.ingest_mzml(str(self.write("one.mzML", document(spectrum_xml(0)))))
        self.assertTrue(str(caught.exception).startswith("torvo error: "), str(caught.exception))
        self.assertEqual(store.runs(), [])


if __name__ == "__main__":
    unittest.main()
