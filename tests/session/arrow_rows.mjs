// Decodes one Arrow IPC stream file with the npm apache-arrow package (an
// independent reader) and prints {"fields": [[name, type, nullable]], "rows": [[...]]}.
// Values: integers and decimals as text, dates as day numbers, others as JSON.
// Run from tests/node: node arrow_rows.mjs FILE
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';

const { tableFromIPC } = createRequire(join(process.cwd(), 'noop.js'))('apache-arrow');
const table = tableFromIPC(readFileSync(process.argv[2]));

function decimal(v, scale) {
  const words = new Uint32Array(v.buffer ?? v, v.byteOffset ?? 0, 4);
  let x = 0n;
  for (let i = 3; i >= 0; i--) x = (x << 32n) | BigInt(words[i]);
  if (x >= (1n << 127n)) x -= 1n << 128n;
  const neg = x < 0n;
  let digits = (neg ? -x : x).toString();
  if (scale > 0) {
    digits = digits.padStart(scale + 1, '0');
    digits = digits.slice(0, -scale) + '.' + digits.slice(-scale);
  }
  return (neg ? '-' : '') + digits;
}

const fields = table.schema.fields.map(f => [f.name, String(f.type), f.nullable]);
const rows = [];
for (let r = 0; r < table.numRows; r++) {
  rows.push(table.schema.fields.map((f, c) => {
    const v = table.getChildAt(c).get(r);
    if (v === null || v === undefined) return null;
    const t = String(f.type);
    if (t.startsWith('Decimal')) return decimal(v, f.type.scale);
    if (typeof v === 'bigint') return v.toString();
    if (t.startsWith('Date')) return Math.round(Number(v) / 86400000);
    return v;
  }));
}
console.log(JSON.stringify({ fields, rows }));
