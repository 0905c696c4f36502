// Interoperability checks against the Apache Arrow JavaScript library, driven by
// interop_test.cc.
//   node interop.mjs <arrow module dir> read <manifest.json>
//     manifest: [{"path": ..., "expected": <values>}]; reads each file or stream and prints
//     [{"path": ..., "ok": bool, "error": text}] (a mismatch names the first differing value).
//   node interop.mjs <arrow module dir> write <out dir>
//     writes files and streams of every type this library shares with us, each with
//     <name>.json holding the values as `normalize` renders them.
// Values are rendered the same way on both sides: 64-bit integers and temporal values as
// decimal strings, Float16 as its bits, decimals, intervals and binary as hex of the stored
// bytes, lists as arrays, structs as objects, maps as arrays of {key, value} objects,
// dictionary slots as their values.
import * as fs from 'node:fs';
import * as path from 'node:path';

const [moduleDir, command, target] = process.argv.slice(2);
const A = await import(path.join(moduleDir, 'node_modules/apache-arrow/Arrow.node.mjs'));
const T = A.Type;

const hex = (typed, start, bytes) =>
  Buffer.from(typed.buffer, typed.byteOffset + start, bytes).toString('hex');

function valid(data, i) {
  return data.getValid(i);
}

// Value of slot i of one Data chunk. A sliced chunk keeps its offset for the validity and
// boolean bits, but its other buffers and its struct / fixed-size-list children are sliced.
function normalize(data, i) {
  const type = data.type;
  if (type.typeId === T.Null) return null;
  if (type.typeId !== T.Dictionary && !valid(data, i)) return null;
  const at = i;
  switch (type.typeId) {
    case T.Dictionary: {
      if (!valid(data, i)) return null;
      return vectorValue(data.dictionary, Number(data.values[at]));
    }
    case T.Bool:
      return ((data.values[(data.offset + i) >> 3] >> ((data.offset + i) & 7)) & 1) === 1;
    case T.Utf8:
    case T.LargeUtf8: {
      const s = Number(data.valueOffsets[at]), e = Number(data.valueOffsets[at + 1]);
      return new TextDecoder().decode(data.values.subarray(s, e));
    }
    case T.Binary:
    case T.LargeBinary: {
      const s = Number(data.valueOffsets[at]), e = Number(data.valueOffsets[at + 1]);
      return hex(data.values, s, e - s);
    }
    case T.FixedSizeBinary:
    case T.Decimal:
    case T.Interval: {
      const width = data.stride * data.values.BYTES_PER_ELEMENT;
      return hex(data.values, at * width, width);
    }
    case T.List:
    case T.LargeList:
    case T.Map: {
      const s = Number(data.valueOffsets[at]), e = Number(data.valueOffsets[at + 1]);
      const out = [];
      for (let j = s; j < e; j++) out.push(normalize(data.children[0], j));
      return out;
    }
    case T.FixedSizeList: {
      const size = type.listSize, out = [];
      for (let j = at * size; j < (at + 1) * size; j++) out.push(normalize(data.children[0], j));
      return out;
    }
    case T.Struct: {
      const out = {};
      type.children.forEach((f, k) => { out[f.name] = normalize(data.children[k], at); });
      return out;
    }
    case T.Float:
      if (type.precision === A.Precision.HALF) return data.values[at];  // raw bits
      return data.values[at];
    default: {
      const v = data.values[at];
      return typeof v === 'bigint' ? v.toString() : v;
    }
  }
}

function vectorValue(vector, index) {
  for (const chunk of vector.data) {
    if (index < chunk.length) return normalize(chunk, index);
    index -= chunk.length;
  }
  throw new Error(`index ${index} outside the vector`);
}

function tableValues(table) {
  const out = {};
  for (const field of table.schema.fields) {
    const column = table.getChild(field.name);
    const values = [];
    for (const chunk of column.data) {
      for (let i = 0; i < chunk.length; i++) values.push(normalize(chunk, i));
    }
    out[field.name] = values;
  }
  return out;
}

function firstDifference(a, b, where = '') {
  if (typeof a !== typeof b || Array.isArray(a) !== Array.isArray(b) || (a === null) !== (b === null)) {
    return `${where}: ${JSON.stringify(a)} vs ${JSON.stringify(b)}`;
  }
  if (a !== null && typeof a === 'object') {
    const keys = new Set([...Object.keys(a), ...Object.keys(b)]);
    for (const k of keys) {
      const d = firstDifference(a[k], b[k], `${where}/${k}`);
      if (d) return d;
    }
    return null;
  }
  return a === b ? null : `${where}: ${JSON.stringify(a)} vs ${JSON.stringify(b)}`;
}

if (command === 'read') {
  const results = [];
  for (const { path: p, expected } of JSON.parse(fs.readFileSync(target, 'utf8'))) {
    try {
      const table = A.tableFromIPC(fs.readFileSync(p));
      const diff = firstDifference(tableValues(table), expected);
      results.push({ path: p, ok: diff === null, error: diff ?? '' });
    } catch (e) {
      results.push({ path: p, ok: false, error: `${e.message}` });
    }
  }
  console.log(JSON.stringify(results));
} else if (command === 'write') {
  const f = (name, type, nullable = true) => new A.Field(name, type, nullable);
  const bytes = (...b) => new Uint8Array(b);
  const columns = [
    ['bool', new A.Bool(), [true, false, null, true]],
    ['int8', new A.Int8(), [1, -128, null, 127]],
    ['int16', new A.Int16(), [1, -32768, null, 32767]],
    ['int32', new A.Int32(), [1, -5, null, 2147483647]],
    ['int64', new A.Int64(), [1n, -9223372036854775808n, null, 9223372036854775807n]],
    ['uint8', new A.Uint8(), [1, 255, null, 0]],
    ['uint16', new A.Uint16(), [1, 65535, null, 0]],
    ['uint32', new A.Uint32(), [1, 4294967295, null, 0]],
    ['uint64', new A.Uint64(), [1n, 18446744073709551615n, null, 0n]],
    ['float16', new A.Float16(), [1.5, -2, null, 65504]],
    ['float32', new A.Float32(), [1.5, -2.25, null, 3e38]],
    ['float64', new A.Float64(), [1.5, -2.25, null, 1e300]],
    ['utf8', new A.Utf8(), ['a', '', null, 'héllo wörld']],
    ['large_utf8', new A.LargeUtf8(), ['a', '', null, 'zz']],
    ['binary', new A.Binary(), [bytes(0, 1), bytes(), null, bytes(255)]],
    ['large_binary', new A.LargeBinary(), [bytes(0, 1), bytes(), null, bytes(255)]],
    ['fsb', new A.FixedSizeBinary(3), [bytes(1, 2, 3), bytes(0, 0, 0), null, bytes(9, 9, 9)]],
    ['date32', new A.DateDay(), [new Date(0), new Date(86400000 * 19000), null, new Date(-86400000)]],
    ['date64', new A.DateMillisecond(), [new Date(0), new Date(86400000), null, new Date(-86400000)]],
    ['time32s', new A.TimeSecond(), [0, 86399, null, 1]],
    ['time32ms', new A.TimeMillisecond(), [0, 86399999, null, 1]],
    ['time64us', new A.TimeMicrosecond(), [0n, 86399999999n, null, 1n]],
    ['time64ns', new A.TimeNanosecond(), [0n, 86399999999999n, null, 1n]],
    ['timestamp_s', new A.TimestampSecond(), [0, 1700000000000, null, -5000]],
    ['timestamp_ms_tz', new A.TimestampMillisecond('UTC'), [0, 1700000000000, null, -5]],
    ['duration_s', new A.DurationSecond(), [0n, 60n, null, -5n]],
    ['duration_ns', new A.DurationNanosecond(), [0n, 60n, null, -5n]],
    ['interval_ym', new A.IntervalYearMonth(), [[1, 2], [0, -1], null, [0, 0]]],
    ['interval_dt', new A.IntervalDayTime(), [new Int32Array([1, 2]), new Int32Array([-1, 0]), null, new Int32Array([3, 4])]],
    ['decimal128', new A.Decimal(2, 38, 128), [new Uint32Array([12345, 0, 0, 0]), new Uint32Array([0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff]), null, new Uint32Array([0, 0, 1, 0])]],
    ['decimal256', new A.Decimal(2, 60, 256), [new Uint32Array([7, 0, 0, 0, 0, 0, 0, 1]), new Uint32Array(8).fill(0xffffffff), null, new Uint32Array(8)]],
    ['interval_mdn', new A.IntervalMonthDayNano(), [new Int32Array([1, 2, 3, 0]), new Int32Array([-1, 0, -5, -1]), null, new Int32Array(4)]],
    ['list', new A.List(f('item', new A.Int32())), [[1, 2], [], null, [3, null]]],
    ['large_list', new A.LargeList(f('item', new A.Utf8())), [['x'], [], null, ['y', null]]],
    ['fsl', new A.FixedSizeList(2, f('item', new A.Int16())), [[1, 2], [3, null], null, [5, 6]]],
    ['struct', new A.Struct([f('a', new A.Int32()), f('b', new A.Utf8())]), [{ a: 1, b: 'x' }, { a: null, b: 'y' }, null, { a: 4, b: null }]],
    ['map', new A.Map_(f('entries', new A.Struct([f('key', new A.Utf8(), false), f('value', new A.Int32())]), false)), [new Map([['a', 1], ['b', null]]), new Map(), null, new Map([['c', 3]])]],
    ['dict_utf8', new A.Dictionary(new A.Utf8(), new A.Int32()), ['red', 'green', null, 'red']],
    ['dict_int8_keys', new A.Dictionary(new A.Float64(), new A.Int8()), [1.5, 2.5, null, 1.5]],
    ['dict_uint16_keys', new A.Dictionary(new A.Utf8(), new A.Uint16()), ['x', 'y', null, 'y']],
  ];
  fs.mkdirSync(target, { recursive: true });
  const all = {};
  for (const [name, type, values] of columns) {
    const vector = A.vectorFromArray(values, type);
    const table = new A.Table({ [name]: vector });
    all[name] = vector;
    for (const format of ['file', 'stream']) {
      const file = path.join(target, `${name}.${format === 'file' ? 'arrow' : 'arrows'}`);
      fs.writeFileSync(file, A.tableToIPC(table, format));
    }
    fs.writeFileSync(path.join(target, `${name}.json`), JSON.stringify(tableValues(table)));
  }
  // Every column in one table, written in two batches.
  const whole = new A.Table(all);
  const twice = new A.Table([...whole.batches, ...whole.slice(1, 3).batches]);
  for (const format of ['file', 'stream']) {
    fs.writeFileSync(path.join(target, `all.${format === 'file' ? 'arrow' : 'arrows'}`),
                     A.tableToIPC(twice, format));
  }
  fs.writeFileSync(path.join(target, 'all.json'), JSON.stringify(tableValues(twice)));
} else {
  console.error(`unknown command ${command}`);
  process.exit(2);
}
