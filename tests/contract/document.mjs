// Checks docs/openapi.yaml itself, against the build and the client:
//   node tests/contract/document.mjs VERSION PROGRAM
// VERSION is the project's version from the build, PROGRAM the built quovenkHost. The
// contract's info.version must equal both, and every operation with an operationId must have
// the client function of that name in clients/js/quovenkhost.js.

import {execFileSync} from 'node:child_process';
import {fileURLToPath} from 'node:url';
import {loadContract} from './check.mjs';

const [version, program] = process.argv.slice(2);
if (!version || !program) {
  console.error('usage: node document.mjs VERSION PROGRAM');
  process.exit(2);
}
const source = fileURLToPath(new URL('../../', import.meta.url));
const {contract} = loadContract(`${source}docs/openapi.yaml`);
const problems = [];

if (contract.info.version !== version) {
  problems.push(`info.version is ${contract.info.version}, the project's version is ${version}`);
}
const printed = execFileSync(program, ['-version'], {encoding: 'utf8'}).trim();
if (printed !== `quovenkHost ${contract.info.version}`) {
  problems.push(`info.version is ${contract.info.version}, the program says "${printed}"`);
}

const client = await import(`${source}clients/js/quovenkhost.js`);
const methods = ['get', 'put', 'post', 'delete', 'options', 'head', 'patch', 'trace'];
let operations = 0;
for (const [path, item] of Object.entries(contract.paths)) {
  const ops = methods.filter((m) => item[m]);
  if (ops.length === 0) problems.push(`${path} has no operation`);
  for (const method of ops) {
    const id = item[method].operationId;
    operations++;
    // The application's own files are fetched by the browser, not through the client, and
    // the rest of /api/ is the server's answer to routes it does not have.
    if (id === undefined && (path === '/' || path === '/api/')) continue;
    if (id === undefined) {
      problems.push(`${method.toUpperCase()} ${path} has no operationId`);
    } else if (typeof client[id] !== 'function') {
      problems.push(`${method.toUpperCase()} ${path}: the client has no function ${id}`);
    }
  }
}

for (const p of problems) console.error(`FAIL ${p}`);
console.log(`${operations} operations; version ${contract.info.version}; ` +
            `${problems.length} problem(s)`);
process.exit(problems.length ? 1 : 0);
