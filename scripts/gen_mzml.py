#!/usr/bin/env python3
"""Writes a synthetic indexedmzML (or plain mzML) file of any size, deterministic by seed.

Each cycle is one MS1 spectrum followed by --ms2-per-ms1 MS2 spectra with precursors. Peak
counts vary around --peaks; m/z arrays are sorted; a TIC chromatogram closes the run.

  scripts/gen_mzml.py out.mzML --spectra 1000 --peaks 500
  scripts/gen_mzml.py out.mzML --size-mb 200 --no-zlib --mz-bits 32
"""

import argparse
import base64
import hashlib
import random
import struct
import sys
import zlib
from array import array

ACCESSION_BITS = {32: ("MS:1000521", "32-bit float"), 64: ("MS:1000523", "64-bit float")}


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("output", help="path of the file to write")
    size = p.add_mutually_exclusive_group()
    size.add_argument("--spectra", type=int, default=1000, help="number of spectra (default 1000)")
    size.add_argument("--size-mb", type=float, help="approximate file size in MB instead of a count")
    p.add_argument("--peaks", type=int, default=400, help="mean peaks per MS1 spectrum (default 400)")
    p.add_argument("--ms2-peaks", type=int, help="mean peaks per MS2 spectrum (default peaks/4)")
    p.add_argument("--ms2-per-ms1", type=int, default=4, help="MS2 spectra after each MS1 (default 4)")
    p.add_argument("--zlib", dest="zlib", action="store_true", default=True, help="zlib arrays (default)")
    p.add_argument("--no-zlib", dest="zlib", action="store_false", help="uncompressed arrays")
    p.add_argument("--mz-bits", type=int, choices=(32, 64), default=64)
    p.add_argument("--intensity-bits", type=int, choices=(32, 64), default=32)
    p.add_argument("--plain", action="store_true", help="plain mzML without the index")
    p.add_argument("--seed", type=int, default=1)
    return p.parse_args(argv)


def encode(values, bits, use_zlib):
    raw = array("d" if bits == 64 else "f", values)
    if sys.byteorder != "little":
        raw.byteswap()
    data = raw.tobytes()
    if use_zlib:
        data = zlib.compress(data, 6)
    return base64.b64encode(data).decode("ascii")


def array_xml(kind_acc, kind_name, bits, use_zlib, text, count):
    bits_acc, bits_name = ACCESSION_BITS[bits]
    comp = ('<cvParam cvRef="MS" accession="MS:1000574" name="zlib compression" value=""/>'
            if use_zlib else
            '<cvParam cvRef="MS" accession="MS:1000576" name="no compression" value=""/>')
    return (f'<binaryDataArray encodedLength="{len(text)}">\n'
            f'<cvParam cvRef="MS" accession="{bits_acc}" name="{bits_name}" value=""/>\n{comp}\n'
            f'<cvParam cvRef="MS" accession="{kind_acc}" name="{kind_name}" value=""/>\n'
            f'<binary>{text}</binary>\n</binaryDataArray>\n')


def spectrum_xml(rng, index, args, rt_s):
    ms2 = args.ms2_per_ms1 > 0 and index % (args.ms2_per_ms1 + 1) != 0
    mean = (args.ms2_peaks if args.ms2_peaks is not None else max(1, args.peaks // 4)) if ms2 else args.peaks
    n = max(1, int(mean * (0.5 + rng.random())))
    low, high = (100.0, 2000.0) if ms2 else (300.0, 1800.0)
    step = (high - low) / n
    mz, x = [], low
    for _ in range(n):
        x += step * (0.2 + 1.6 * rng.random())
        mz.append(round(x, 5))
    intensity = [float(int(rng.expovariate(1e-4))) for _ in range(n)]
    tic = sum(intensity)
    base = max(range(n), key=intensity.__getitem__)
    level = 2 if ms2 else 1
    scan = index + 1
    parts = [
        f'<spectrum index="{index}" id="controllerType=0 controllerNumber=1 scan={scan}" '
        f'defaultArrayLength="{n}">\n',
        f'<cvParam cvRef="MS" accession="MS:1000511" name="ms level" value="{level}"/>\n',
        f'<cvParam cvRef="MS" accession="{"MS:1000580" if ms2 else "MS:1000579"}" '
        f'name="{"MSn spectrum" if ms2 else "MS1 spectrum"}" value=""/>\n',
        '<cvParam cvRef="MS" accession="MS:1000130" name="positive scan" value=""/>\n',
        '<cvParam cvRef="MS" accession="MS:1000127" name="centroid spectrum" value=""/>\n',
        f'<cvParam cvRef="MS" accession="MS:1000504" name="base peak m/z" value="{mz[base]}"/>\n',
        f'<cvParam cvRef="MS" accession="MS:1000505" name="base peak intensity" value="{intensity[base]}"/>\n',
        f'<cvParam cvRef="MS" accession="MS:1000285" name="total ion current" value="{tic}"/>\n',
        '<scanList count="1">\n',
        '<cvParam cvRef="MS" accession="MS:1000795" name="no combination" value=""/>\n',
        '<scan>\n',
        f'<cvParam cvRef="MS" accession="MS:1000016" name="scan start time" value="{rt_s / 60.0:.6f}" '
        'unitCvRef="UO" unitAccession="UO:0000031" unitName="minute"/>\n',
        f'<userParam name="filter string" value="FTMS + p NSI {"d " if ms2 else ""}Full ms{level}"/>\n',
        '<scanWindowList count="1"><scanWindow>\n',
        f'<cvParam cvRef="MS" accession="MS:1000501" name="scan window lower limit" value="{low}"/>\n',
        f'<cvParam cvRef="MS" accession="MS:1000500" name="scan window upper limit" value="{high}"/>\n',
        '</scanWindow></scanWindowList>\n</scan>\n</scanList>\n',
    ]
    if ms2:
        target = mz[rng.randrange(n)]
        charge = rng.randint(1, 4)
        parts += [
            '<precursorList count="1">\n<precursor>\n<isolationWindow>\n',
            f'<cvParam cvRef="MS" accession="MS:1000827" name="isolation window target m/z" value="{target}"/>\n',
            '<cvParam cvRef="MS" accession="MS:1000828" name="isolation window lower offset" value="1.0"/>\n',
            '<cvParam cvRef="MS" accession="MS:1000829" name="isolation window upper offset" value="1.0"/>\n',
            '</isolationWindow>\n<selectedIonList count="1">\n<selectedIon>\n',
            f'<cvParam cvRef="MS" accession="MS:1000744" name="selected ion m/z" value="{target}"/>\n',
            f'<cvParam cvRef="MS" accession="MS:1000041" name="charge state" value="{charge}"/>\n',
            '</selectedIon>\n</selectedIonList>\n<activation>\n',
            '<cvParam cvRef="MS" accession="MS:1000422" name="beam-type collision-induced dissociation" value=""/>\n',
            '<cvParam cvRef="MS" accession="MS:1000045" name="collision energy" value="30.0"/>\n',
            '</activation>\n</precursor>\n</precursorList>\n',
        ]
    parts += [
        '<binaryDataArrayList count="2">\n',
        array_xml("MS:1000514", "m/z array", args.mz_bits, args.zlib,
                  encode(mz, args.mz_bits, args.zlib), n),
        array_xml("MS:1000515", "intensity array", args.intensity_bits, args.zlib,
                  encode(intensity, args.intensity_bits, args.zlib), n),
        '</binaryDataArrayList>\n</spectrum>\n',
    ]
    return "".join(parts), tic


def main(argv):
    args = parse_args(argv)
    rng = random.Random(args.seed)
    target_bytes = int(args.size_mb * 1e6) if args.size_mb else None
    head = (
        '<?xml version="1.0" encoding="utf-8"?>\n'
        + ('' if args.plain else
           '<indexedmzML xmlns="http://psi.hupo.org/ms/mzml" '
           'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
           'xsi:schemaLocation="http://psi.hupo.org/ms/mzml http://psidev.info/files/ms/mzML/xsd/mzML1.1.2_idx.xsd">\n')
        + '<mzML xmlns="http://psi.hupo.org/ms/mzml" version="1.1.0" id="synthetic">\n'
        '<cvList count="2">\n'
        '<cv id="MS" fullName="Proteomics Standards Initiative Mass Spectrometry Ontology" version="4.1.30" '
        'URI="https://raw.githubusercontent.com/HUPO-PSI/psi-ms-CV/master/psi-ms.obo"/>\n'
        '<cv id="UO" fullName="Unit Ontology" version="09:04:2014" '
        'URI="https://raw.githubusercontent.com/bio-ontology-research-group/unit-ontology/master/unit.obo"/>\n'
        '</cvList>\n<fileDescription>\n<fileContent>\n'
        '<cvParam cvRef="MS" accession="MS:1000579" name="MS1 spectrum" value=""/>\n'
        '<cvParam cvRef="MS" accession="MS:1000580" name="MSn spectrum" value=""/>\n'
        '</fileContent>\n</fileDescription>\n'
        '<softwareList count="1">\n<software id="gen_mzml" version="1.0">\n'
        '<cvParam cvRef="MS" accession="MS:1000799" name="custom unreleased software tool" value="gen_mzml.py"/>\n'
        '</software>\n</softwareList>\n'
        '<instrumentConfigurationList count="1">\n<instrumentConfiguration id="IC1">\n'
        '<cvParam cvRef="MS" accession="MS:1000031" name="instrument model" value="synthetic"/>\n'
        '</instrumentConfiguration>\n</instrumentConfigurationList>\n'
        '<dataProcessingList count="1">\n<dataProcessing id="dp">\n'
        '<processingMethod order="0" softwareRef="gen_mzml">\n'
        '<cvParam cvRef="MS" accession="MS:1000544" name="Conversion to mzML" value=""/>\n'
        '</processingMethod>\n</dataProcessing>\n</dataProcessingList>\n'
        f'<run id="synthetic_run" defaultInstrumentConfigurationRef="IC1" startTimeStamp="2024-03-05T14:07:09Z">\n'
    )
    offsets = []
    times, tics = [], []
    with open(args.output, "wb") as out:
        sha = hashlib.sha1()

        def write(text):
            data = text.encode("utf-8")
            sha.update(data)
            out.write(data)

        write(head)
        # The count is known up front only when it was asked for; a size target rewrites nothing,
        # it just stops once the file is large enough, so the count attribute is written last-known.
        count = args.spectra if target_bytes is None else 0
        write(f'<spectrumList count="{count}" defaultDataProcessingRef="dp">\n')
        index = 0
        rt = 0.0
        while True:
            if target_bytes is None and index >= args.spectra:
                break
            if target_bytes is not None and out.tell() >= target_bytes:
                break
            rt += 0.05 + 0.1 * rng.random()
            offsets.append(out.tell())
            text, tic = spectrum_xml(rng, index, args, rt)
            write(text)
            times.append(rt)
            tics.append(tic)
            index += 1
        write('</spectrumList>\n')
        n = len(times)
        chrom_offset = out.tell()
        write('<chromatogramList count="1" defaultDataProcessingRef="dp">\n'
              f'<chromatogram index="0" id="TIC" defaultArrayLength="{n}">\n'
              '<cvParam cvRef="MS" accession="MS:1000235" name="total ion current chromatogram" value=""/>\n'
              '<binaryDataArrayList count="2">\n'
              + array_xml("MS:1000595", "time array", 64, args.zlib, encode(times, 64, args.zlib), n)
              + array_xml("MS:1000515", "intensity array", 32, args.zlib, encode(tics, 32, args.zlib), n)
              + '</binaryDataArrayList>\n</chromatogram>\n</chromatogramList>\n'
              '</run>\n</mzML>\n')
        if not args.plain:
            index_offset = out.tell()
            lines = [f'<indexList count="2">\n<index name="spectrum">\n']
            for i, off in enumerate(offsets):
                lines.append(f'<offset idRef="controllerType=0 controllerNumber=1 scan={i + 1}">{off}</offset>\n')
            lines.append(f'</index>\n<index name="chromatogram">\n<offset idRef="TIC">{chrom_offset}</offset>\n'
                         f'</index>\n</indexList>\n<indexListOffset>{index_offset}</indexListOffset>\n'
                         '<fileChecksum>')
            write("".join(lines))
            out.write(f'{sha.hexdigest()}</fileChecksum>\n</indexedmzML>\n'.encode("ascii"))
    print(f"{args.output}: {len(offsets)} spectra", file=sys.stderr)


if __name__ == "__main__":
    main(sys.argv[1:])
