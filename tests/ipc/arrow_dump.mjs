// Decodes Arrow IPC streams or files with the npm apache-arrow package (an
// independent implementation) and prints one JSON line per input:
//   {"names", "nullable", "metadata", "schema_metadata", "rows", "columns"}
// or {"error": "..."}.
// Values are canonical so the C++ side can render the same text exactly:
// integers, times and durations as decimal strings; floats as the hex of the
// float64 bit pattern; decimals, intervals, strings and binaries as hex of
// their bytes; timestamps as the raw stored integer; dates as milliseconds;
// booleans as true/false; nested values as arrays (map entries as [k, v]).
// Usage (from any directory): node arrow_dump.mjs NODE_DIR FILE...
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';

const nodeDir = process.argv[2];
const { tableFromIPC } = createRequire(join(nodeDir, 'noop.js'))('apache-arrow');

const hex = (u8) => Buffer.from(u8.buffer, u8.byteOffset, u8.byteLength).toString('hex');
function floatHex(x) {
  const dv = new DataView(new ArrayBuffer(8));
  dv.setFloat64(0, Number(x), true);
  return hex(new Uint8Array(dv.buffer));
}
function typeText(t) { return String(t); }

// The raw stored 64-bit integer at logical index i of a vector.
function rawInt64(vec, i) {
  for (const d of vec.data) {
    if (i < d.length) {
      const v = d.values;
      if (v instanceof BigInt64Array || v instanceof BigUint64Array) return v[d.offset + i].toString();
      const lo = BigInt(v[2 * (d.offset + i)] >>> 0), hi = BigInt(v[2 * (d.offset + i) + 1] | 0);
      return ((hi << 32n) | lo).toString();
    }
    i -= d.length;
  }
  throw new Error('index out of range');
}

function leaf(v, t) {
  if (v === null || v === undefined) return null;
  const s = typeText(t);
  if (typeof v === 'boolean') return v;
  if (s.startsWith('Float')) return floatHex(v);
  if (s.startsWith('Decimal') || s.startsWith('Interval')) {
    const u8 = new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
    return hex(u8);
  }
  if (typeof v === 'string') return hex(new TextEncoder().encode(v));
  if (v instanceof Uint8Array) return hex(v);
  if (typeof v === 'bigint') return v.toString();
  if (typeof v === 'number') return String(v);
  throw new Error('unexpected value for ' + s);
}

function at(vec, i) {
  if (!vec.isValid(i)) return null;
  const t = vec.type;
  const s = typeText(t);
  if (s.startsWith('Dictionary')) return leaf(vec.get(i), t.dictionary);
  if (s.startsWith('Struct')) return t.children.map((f, c) => at(vec.getChildAt(c), i));
  if (s.startsWith('Timestamp')) return rawInt64(vec, i);
  if (s.startsWith('Map')) {
    const row = vec.get(i);
    const [kt, vt] = t.children[0].type.children.map((f) => f.type);
    const out = [];
    for (const [k, v] of row) out.push([leaf(k, kt), leaf(v, vt)]);
    return out;
  }
  if (s.startsWith('List') || s.startsWith('LargeList') || s.startsWith('FixedSizeList')) {
    const sub = vec.get(i);
    const out = [];
    for (let k = 0; k < sub.length; k++) out.push(at(sub, k));
    return out;
  }
  return leaf(vec.get(i), t);
}

for (const file of process.argv.slice(3)) {
  try {
    const table = tableFromIPC(readFileSync(file));
    const fs = table.schema.fields;
    const columns = table.schema.fields.map((f, c) => {
      const col = table.getChildAt(c);
      const out = [];
      for (let r = 0; r < table.numRows; r++) out.push(at(col, r));
      return out;
    });
    console.log(JSON.stringify({
      names: fs.map((f) => f.name), nullable: fs.map((f) => f.nullable),
      metadata: fs.map((f) => [...(f.metadata ?? new Map())]),
      schema_metadata: [...(table.schema.metadata ?? new Map())], rows: table.numRows, columns,
    }));
  } catch (e) {
    console.log(JSON.stringify({ error: String((e && e.message) || e) }));
  }
}
