"""Shared helpers of the Store tests: temporary stores, tiny mzML texts, child processes."""

import hashlib
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest
from pathlib import Path

SOURCE_DIR = Path(os.environ.get("KEVRILON_SOURCE_DIR", Path(__file__).resolve().parents[2]))
# Whether the interpreter runs under the address sanitizer (the sanitizer build's tests preload its
# runtime: GCC's libasan or clang's libclang_rt.asan).
ADDRESS_SANITIZER = any(name in os.environ.get("LD_PRELOAD", "")
                        for name in ("libasan", "libclang_rt.asan"))


class StoreTestCase(unittest.TestCase):
    """Each test gets its own temporary folder, removed afterwards."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="kevrilon-py-")
        self.dir = Path(self._tmp.name)

    def tearDown(self):
        self._tmp.cleanup()

    def write(self, name, data):
        path = self.dir / name
        path.write_bytes(data if isinstance(data, bytes) else data.encode())
        return path


def expected_run_id(path):
    """The id an ingest of `path` (as given) will return: it depends on the path text and size."""
    text = str(path).encode()
    size = os.path.getsize(path)
    return hashlib.sha256(text + size.to_bytes(8, "little")).hexdigest()[:16]


def spectrum_xml(index, mz=(100.0, 200.0), intensity=(1.0, 2.0), level=1, rt_seconds=None):
    """One uncompressed spectrum with 64-bit m/z and 32-bit intensities."""
    import base64
    import struct

    mz_b64 = base64.b64encode(struct.pack(f"<{len(mz)}d", *mz)).decode()
    in_b64 = base64.b64encode(struct.pack(f"<{len(intensity)}f", *intensity)).decode()
    rt = ""
    if rt_seconds is not None:
        rt = (f'<scanList count="1"><scan><cvParam cvRef="MS" accession="MS:1000016" '
              f'name="scan start time" value="{rt_seconds}" unitCvRef="UO" '
              f'unitAccession="UO:0000010" unitName="second"/></scan></scanList>')
    return textwrap.dedent(f"""\
        <spectrum index="{index}" id="scan={index + 1}" defaultArrayLength="{len(mz)}">
        <cvParam cvRef="MS" accession="MS:1000511" name="ms level" value="{level}"/>
        {rt}
        <binaryDataArrayList count="2">
        <binaryDataArray><cvParam cvRef="MS" accession="MS:1000523" name="64-bit float"/>
        <cvParam cvRef="MS" accession="MS:1000514" name="m/z array"/>
        <binary>{mz_b64}</binary></binaryDataArray>
        <binaryDataArray><cvParam cvRef="MS" accession="MS:1000521" name="32-bit float"/>
        <cvParam cvRef="MS" accession="MS:1000515" name="intensity array"/>
        <binary>{in_b64}</binary></binaryDataArray>
        </binaryDataArrayList>
        </spectrum>
        """)


# A chromatogram list holding one empty TIC.
TIC_LIST = ('<chromatogramList count="1"><chromatogram index="0" id="TIC" defaultArrayLength="0">'
            '<binaryDataArrayList count="0"/></chromatogram></chromatogramList>')


def document(spectra_xml, tic=False):
    """A whole mzML text around the spectra; with `tic`, a chromatogram list follows them."""
    return ('<?xml version="1.0" encoding="utf-8"?>\n<mzML><run id="r">'
            f'<spectrumList count="1">\n{spectra_xml}</spectrumList>{TIC_LIST if tic else ""}'
            '</run></mzML>\n')


def run_python(code, *args, check=True):
    """Runs `code` in a fresh interpreter with this one's module path; returns its stdout."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                          capture_output=True, text=True, env=env, timeout=600)
    if check and done.returncode != 0:
        raise AssertionError(f"child failed ({done.returncode}): {done.stderr}")
    return done


# Reads argv[1] with pymzml and prints per spectrum [level, minutes, m/z, intensities] as JSON.
# The packaged pymzml still calls Element.getiterator, gone from the C element type: the Python
# one is used, given the old name.
PYMZML_IN_CHILD = """
import json, sys
sys.modules["_elementtree"] = None
import xml.etree.ElementTree as ET
ET.Element.getiterator = ET.Element.iter
import pymzml
out = []
for s in pymzml.run.Reader(sys.argv[1]):
    try:
        minutes = s.scan_time_in_minutes()
    except Exception:  # a spectrum without a start time
        minutes = None
    out.append([s.ms_level, minutes, [float(v) for v in s.mz], [float(v) for v in s.i]])
print("spectra", json.dumps(out))
"""


def pymzml_reads(path):
    done = run_python(PYMZML_IN_CHILD, path, check=False)
    if done.returncode != 0:
        raise unittest.SkipTest("pymzml is not available: " + done.stderr.strip()[-200:])
    # pymzml writes its own warnings to the same stream.
    line = [line for line in done.stdout.split("\n") if line.startswith("spectra ")][0]
    return json.loads(line[len("spectra "):])


def start_python(code, *args):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


def generate_mzml(path, *options):
    """A synthetic run written by the project's generator."""
    subprocess.run([sys.executable, str(SOURCE_DIR / "scripts" / "gen_mzml.py"), str(path),
                    *map(str, options)], check=True, capture_output=True)
    return path
