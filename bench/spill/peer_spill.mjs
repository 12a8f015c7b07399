// The spill benchmark's two queries on the peer engine (DuckDB from the npm
// registry) under a memory limit, one thread, spilling to a temp directory.
// Usage, from tests/node: node ../../bench/spill/peer_spill.mjs DATADIR LIMIT_MB_ORDER LIMIT_MB_GROUP [reps=3]
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
const { DuckDBInstance } = createRequire(join(process.cwd(), 'noop.js'))('@duckdb/node-api');

const [data, orderMb, groupMb, reps = '3'] = process.argv.slice(2);
const temp = mkdtempSync(join(tmpdir(), 'peer-spill-'));
const lineitem = `read_parquet('${data}/lineitem.parquet')`;
const queries = [
  ['order_by', orderMb, `SELECT l_orderkey, l_linenumber, l_extendedprice, l_comment FROM ${lineitem}
    ORDER BY l_comment, l_extendedprice DESC, l_orderkey, l_linenumber LIMIT 10`],
  ['group_by', groupMb, `SELECT l_orderkey, SUM(l_quantity) AS q, COUNT(*) AS n FROM ${lineitem}
    GROUP BY l_orderkey HAVING SUM(l_quantity) > 350`],
];
for (const [name, mb, sql] of queries) {
  for (const limit of [null, mb]) {
    const db = await (await DuckDBInstance.create(':memory:', { threads: '1' })).connect();
    await db.run(`SET temp_directory='${temp}'`);
    if (limit) await db.run(`SET memory_limit='${limit}MB'`);
    const times = [];
    let rows = 0;
    for (let i = 0; i < Number(reps); i++) {
      const t0 = performance.now();
      rows = (await db.runAndReadAll(sql)).getRowsJson().length;
      times.push(performance.now() - t0);
    }
    times.sort((a, b) => a - b);
    console.log(`${name}\tpeer\tmemory_limit=${limit ? limit + 'MB' : 'default'}\trows=${rows}\tmin_ms=${times[0].toFixed(1)}`);
  }
}
rmSync(temp, { recursive: true, force: true });
