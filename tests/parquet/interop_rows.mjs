// Prints the rows an independent reader sees, for the Parquet interop tests.
//   node interop_rows.mjs hyparquet FILE   rows of FILE as the npm hyparquet package decodes them
//   node interop_rows.mjs duckdb SQL       rows of a query on the peer engine (one thread)
//   node interop_rows.mjs duckdb-each SQL...  rows of each query in turn, each followed by a
//                                          line holding U+001D (one start of node and the peer
//                                          for many files)
// Run with the working directory at tests/node (where the packages are installed).
// One line per row, cells separated by U+001F, NULL as U+001E; integers and
// strings as text, byte arrays as lowercase hex, dates as days since the epoch.
import { createRequire } from 'node:module';
import { join } from 'node:path';

const require = createRequire(join(process.cwd(), 'noop.js'));
const [mode, arg, ...more] = process.argv.slice(2);
const SEP = '\x1f', NUL = '\x1e';
const text = (v) => {
  if (v === null || v === undefined) return NUL;
  if (typeof v === 'bigint') return v.toString();
  if (v instanceof Uint8Array) return Buffer.from(v).toString('hex');
  if (v instanceof Date) return String(Math.round(v.getTime() / 86400000));
  return String(v);
};
const out = [];
if (mode === 'hyparquet') {
  const path = require.resolve('hyparquet').replace(/index\.js$/, 'node.js');
  const { asyncBufferFromFile, parquetMetadataAsync, parquetReadObjects } = await import(path);
  const file = await asyncBufferFromFile(arg);
  const metadata = await parquetMetadataAsync(file);
  const columns = metadata.schema.slice(1).map((e) => e.name);
  const rows = await parquetReadObjects({ file, metadata, utf8: false, parsers: { dateFromDays: (d) => d } });
  for (const r of rows) out.push(columns.map((c) => text(r[c])).join(SEP));
} else if (mode === 'duckdb' || mode === 'duckdb-each') {
  const { DuckDBInstance } = require('@duckdb/node-api');
  const db = await (await DuckDBInstance.create(':memory:', { threads: '1' })).connect();
  for (const sql of mode === 'duckdb' ? [arg] : [arg, ...more]) {
    const reader = await db.runAndReadAll(sql);
    for (const r of reader.getRowsJS()) out.push(r.map(text).join(SEP));
    if (mode === 'duckdb-each') out.push('\x1d');
  }
} else {
  console.error('usage: node interop_rows.mjs hyparquet FILE | duckdb SQL | duckdb-each SQL...');
  process.exit(2);
}
process.stdout.write(out.map((l) => l + '\n').join(''));
