// Runs one SQL text on the peer engine (DuckDB from tests/node) with one
// thread and prints each result cell on its own line, rows in order:
// "N <number>" for JavaScript numbers (DOUBLE results), "S <text>" for
// everything the peer renders as text (integers, decimals, dates, strings),
// "NULL" for NULL; a line "ROW" precedes each row.
// Usage (cwd = tests/node): node peer_query.mjs "SQL"
import { createRequire } from 'node:module';
import { join } from 'node:path';
const { DuckDBInstance } = createRequire(join(process.cwd(), 'noop.js'))('@duckdb/node-api');
const db = await (await DuckDBInstance.create(':memory:', { threads: '1' })).connect();
const rows = (await db.runAndReadAll(process.argv[2])).getRowsJson();
const out = [];
for (const row of rows) {
  out.push('ROW');
  for (const v of row) {
    if (v === null) out.push('NULL');
    else if (typeof v === 'number') out.push('N ' + v);
    else out.push('S ' + v);
  }
}
console.log(out.join('\n'));
