// Times one query on the peer engine with one thread: prints the minimum
// wall milliseconds over REPS runs (after one warm-up run).
//   cd tests/node && node PATH/peer_time.mjs "SQL" [reps=5]
import { createRequire } from 'node:module';
import { join } from 'node:path';

const { DuckDBInstance } = createRequire(join(process.cwd(), 'noop.js'))('@duckdb/node-api');
const [sql, reps = '5'] = process.argv.slice(2);
const db = await (await DuckDBInstance.create(':memory:', { threads: '1' })).connect();
await db.runAndReadAll(sql);
let best = Infinity;
for (let i = 0; i < Number(reps); i++) {
  const t0 = performance.now();
  await db.runAndReadAll(sql);
  best = Math.min(best, performance.now() - t0);
}
console.log(best.toFixed(2));
