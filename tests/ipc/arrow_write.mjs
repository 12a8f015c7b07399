// Writes Arrow IPC streams and files with the npm apache-arrow package so our
// readers can be checked against an independent writer. Prints the names of
// the files it wrote, one per line.
// Usage: node arrow_write.mjs NODE_DIR OUT_DIR
import { writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';

const [nodeDir, outDir] = process.argv.slice(2);
const A = createRequire(join(nodeDir, 'noop.js'))('apache-arrow');

// A seeded generator so the files are the same on every run.
let seed = 12345;
const rand = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff);
const maybe = (v, nulls) => (nulls && rand() < 0.25 ? null : v);

function columns(n, nulls) {
  const col = (type, make, nullable = true) => ({ type, values: Array.from({ length: n }, (_, i) => (nullable ? maybe(make(i), nulls) : make(i))), nullable });
  return {
    i8: col(new A.Int8(), () => Math.floor(rand() * 256) - 128),
    i16: col(new A.Int16(), () => Math.floor(rand() * 65536) - 32768),
    i32: col(new A.Int32(), () => Math.floor(rand() * 2 ** 32) - 2 ** 31),
    i64: col(new A.Int64(), () => BigInt(Math.floor(rand() * 2 ** 40)) * 1000003n - 2n ** 50n),
    u32: col(new A.Uint32(), () => Math.floor(rand() * 2 ** 32)),
    u64: col(new A.Uint64(), () => BigInt(Math.floor(rand() * 2 ** 50)) * 16381n),
    f32: col(new A.Float32(), () => Math.fround(rand() * 1000 - 500)),
    f64: col(new A.Float64(), () => rand() * 1e10 - 5e9),
    b: col(new A.Bool(), () => rand() < 0.5),
    s: col(new A.Utf8(), (i) => ['', 'a', 'héllo', '€uro', '😀', 'x'.repeat(i % 7)][i % 6]),
    ls: col(new A.LargeUtf8(), (i) => 'large-' + i),
    bin: col(new A.Binary(), (i) => Uint8Array.from({ length: i % 5 }, () => Math.floor(rand() * 256))),
    day: col(new A.DateDay(), () => Math.floor(rand() * 40000 - 20000) * 86400000),
    ms: col(new A.DateMillisecond(), () => Math.floor(rand() * 1e12)),
    ts: col(new A.TimestampMillisecond(), () => Math.floor(rand() * 1e12)),
    list: col(new A.List(new A.Field('item', new A.Int32(), true)), (i) => Array.from({ length: i % 4 }, (_, k) => (k === 1 && nulls ? null : k * i))),
    fsl: col(new A.FixedSizeList(2, new A.Field('item', new A.Float64(), true)), (i) => [i, -i / 4]),
    st: col(new A.Struct([new A.Field('x', new A.Int32(), true), new A.Field('y', new A.Utf8(), true)]), (i) => ({ x: i, y: 'y' + i })),
    id: col(new A.Int32(), (i) => i, false),
    nothing: { type: new A.Null(), values: Array.from({ length: n }, () => null), nullable: true },
    tsns: col(new A.TimestampNanosecond(), () => Math.floor(rand() * 1e12)),  // given in ms
    dur: col(new A.DurationMicrosecond(), () => BigInt(Math.floor(rand() * 2 ** 40)) - 2n ** 39n),
  };
}

function batch(n, nulls) {
  const cols = columns(n, nulls);
  const fields = [], children = [];
  for (const [name, c] of Object.entries(cols)) {
    fields.push(new A.Field(name, c.type, c.nullable, new Map([['col', name]])));
    children.push(A.vectorFromArray(c.values, c.type).data[0]);
  }
  const schema = new A.Schema(fields, new Map([['writer', 'apache-arrow'], ['n', String(n)]]));
  const data = A.makeData({ type: new A.Struct(fields), length: n, nullCount: 0, children });
  return new A.RecordBatch(schema, data);
}

// Dictionary-encoded columns, streams only (files with dictionaries are not
// read by the engine).
function dictBatch(n) {
  const type = new A.Dictionary(new A.Utf8(), new A.Int32());
  const words = ['red', 'green', 'blue', 'grün'];
  const values = Array.from({ length: n }, (_, i) => (i % 5 === 3 ? null : words[Math.floor(rand() * 4)]));
  const field = new A.Field('color', type, true);
  const ints = A.vectorFromArray(Array.from({ length: n }, (_, i) => i), new A.Int32());
  const schema = new A.Schema([field, new A.Field('i', new A.Int32(), true)]);
  const data = A.makeData({ type: new A.Struct(schema.fields), length: n, nullCount: 0,
    children: [A.vectorFromArray(values, type).data[0], ints.data[0]] });
  return new A.RecordBatch(schema, data);
}

const written = [];
writeFileSync(join(outDir, 'dict.arrows'), A.tableToIPC(new A.Table([dictBatch(12)]), 'stream'));
written.push('dict.arrows');
const tables = {
  multi: new A.Table([batch(37, true), batch(0, true), batch(64, false)]),
  plain: new A.Table([batch(10, false)]),
};
for (const [name, table] of Object.entries(tables)) {
  for (const [format, ext] of [['stream', 'arrows'], ['file', 'arrow']]) {
    const file = `${name}.${ext}`;
    writeFileSync(join(outDir, file), A.tableToIPC(table, format));
    written.push(file);
  }
}
console.log(written.join('\n'));
