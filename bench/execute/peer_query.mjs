// Times SQL files on the peer engine (DuckDB from tests/node), the same way
// peer-bench.mjs times its own queries, for queries that live in this repo.
// Usage, from tests/node: node PATH/peer_query.mjs DATADIR THREADS REPS FILE.sql...
// Prints "<file>.sql\trows=N\tmin_ms=..\tmedian_ms=.." per file.
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { basename, join } from 'node:path';
const { DuckDBInstance } = createRequire(join(process.cwd(), 'noop.js'))('@duckdb/node-api');

const [data, threads = '1', reps = '3', ...files] = process.argv.slice(2);
const db = await (await DuckDBInstance.create(':memory:', { threads: String(threads) })).connect();
for (const f of files) {
  const sql = readFileSync(f, 'utf8').replaceAll('@DATA@', data);
  const times = [];
  let rows = 0;
  for (let i = 0; i < Number(reps); i++) {
    const t0 = performance.now();
    rows = (await db.runAndReadAll(sql)).currentRowCount;
    times.push(performance.now() - t0);
  }
  times.sort((a, b) => a - b);
  console.log(`${basename(f)}\trows=${rows}\tmin_ms=${times[0].toFixed(1)}\tmedian_ms=${times[times.length >> 1].toFixed(1)}`);
}
