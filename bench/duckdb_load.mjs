// DuckDB's load of a CSV into a table, the peer of linreg's reading: prints the seconds of
// CREATE TABLE AS SELECT * FROM read_csv(...) alone, and the rows loaded.
//   node bench/duckdb_load.mjs DATA.csv THREADS
// Needs @duckdb/node-api (scripts/install-deps --bench puts it in build/npm).
import { createRequire } from 'node:module';

// Resolved from the project's build/npm, where no import map reaches.
const require = createRequire(new URL('../build/npm/', import.meta.url));
const { DuckDBInstance } = require('@duckdb/node-api');

const [file, threads] = process.argv.slice(2);
const db = await DuckDBInstance.create(':memory:', { threads: threads ?? '1' });
const connection = await db.connect();
const quoted = file.replaceAll("'", "''");
const start = performance.now();
await connection.run(`CREATE TABLE t AS SELECT * FROM read_csv('${quoted}')`);
const seconds = (performance.now() - start) / 1000;
const rows = (await connection.runAndReadAll('SELECT count(*) FROM t')).getRows()[0][0];
console.log(`${seconds.toFixed(4)} ${rows}`);
