// Reads Parquet files with the npm hyparquet package (an independent reader)
// and prints one JSON line per file: {"file", "columns": [...], "row_groups",
// "rows": [[...]]} or {"file", "error"}. BigInts print as strings; decimals as
// numbers (hyparquet's conversion); dates as "YYYY-MM-DD".
// Run from tests/node (where hyparquet is installed): node parquet_rows.mjs FILE...
import { createRequire } from 'node:module';
import { join } from 'node:path';

const require = createRequire(join(process.cwd(), 'noop.js'));
const hyparquetPath = require.resolve('hyparquet').replace(/index\.js$/, 'node.js');
const { asyncBufferFromFile, parquetMetadataAsync, parquetReadObjects } = await import(hyparquetPath);

function plain(v) {
  if (v === null || v === undefined) return null;
  if (typeof v === 'bigint') return v.toString();
  if (v instanceof Date) return v.toISOString().slice(0, 10);
  return v;
}

for (const file of process.argv.slice(2)) {
  try {
    const buffer = await asyncBufferFromFile(file);
    const metadata = await parquetMetadataAsync(buffer);
    const columns = metadata.schema.slice(1).map(e => e.name);
    const objects = await parquetReadObjects({ file: buffer, metadata });
    const rows = objects.map(o => columns.map(c => plain(o[c])));
    console.log(JSON.stringify({ file, columns, row_groups: metadata.row_groups.length, rows }));
  } catch (e) {
    console.log(JSON.stringify({ file, error: String(e) }));
  }
}
