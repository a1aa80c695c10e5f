// Checks docs/openapi.yaml itself, against the build and the client:
//   node tests/contract/document.mjs VERSION PROGRAM
// VERSION is the project's version from the build, PROGRAM the built quovenkHost. The
// contract's info.version must equal both, every operation with an operationId must have the
// client function of that name in clients/js/quovenkhost.js, and every route must be listed in
// the README's table of the API and in the manual page.

import {execFileSync} from 'node:child_process';
import {readFileSync} from 'node:fs';
import {fileURLToPath} from 'node:url';

import {contractId, loadContract} from './check.mjs';

const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

const [version, program] = process.argv.slice(2);
if (!version || !program) {
  console.error('usage: node document.mjs VERSION PROGRAM');
  process.exit(2);
}
const source = fileURLToPath(new URL('../../', import.meta.url));
const {contract, ajv} = loadContract(`${source}docs/openapi.yaml`);
const problems = [];

// The document holds together: every $ref names something that is there, every schema
// compiles, and every response says what it is.
function walk(value, pointer, visit) {
  if (value === null || typeof value !== 'object') return;
  visit(value, pointer);
  for (const [key, child] of Object.entries(value)) walk(child, `${pointer}/${key}`, visit);
}
walk(contract, '', (value, pointer) => {
  if (typeof value.$ref !== 'string') return;
  let target = contract;
  for (const part of value.$ref.replace(/^#\//, '').split('/')) {
    target = target?.[part.replaceAll('~1', '/').replaceAll('~0', '~')];
  }
  if (!value.$ref.startsWith('#/') || target === undefined) {
    problems.push(`${pointer}: $ref ${value.$ref} names nothing`);
  }
});
for (const name of Object.keys(contract.components.schemas)) {
  try {
    ajv.getSchema(`${contractId}#/components/schemas/${name}`);
  } catch (err) {
    problems.push(`components/schemas/${name} does not compile: ${err.message}`);
  }
}
walk(contract, '', (value, pointer) => {
  if (!/\/responses$|^\/x-any-route-replies$/.test(pointer)) return;
  for (const [status, response] of Object.entries(value)) {
    if (pointer !== '/components/responses' && !/^([1-5][0-9][0-9]|default)$/.test(status)) {
      problems.push(`${pointer}: "${status}" is not a status`);
    }
    if (response.$ref === undefined && typeof response.description !== 'string') {
      problems.push(`${pointer}/${status} has no description`);
    }
  }
});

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
    } else if (typeof id.split('.').reduce((o, part) => o?.[part], client) !== 'function') {
      problems.push(`${method.toUpperCase()} ${path}: the client has no function ${id}`);
    }
  }
}

// The README's table of the API and the manual page name every path (the prefixes "/" and
// "/api/" stand for no route of their own).
const readme = readFileSync(`${source}README.md`, 'utf8');
const manual = readFileSync(`${source}docs/quovenkHost.1.in`, 'utf8');
for (const path of Object.keys(contract.paths)) {
  if (path === '/' || path === '/api/') continue;
  // A prefix ("/cgi-bin/") matches its row "/cgi-bin/<script>" too.
  if (!new RegExp(`^\\| \`${escapeRegExp(path)}`, 'm').test(readme)) {
    problems.push(`${path} has no row in the README's table of the API`);
  }
  if (!manual.includes(path.replaceAll('-', '\\-'))) {
    problems.push(`${path} is not in the manual page (docs/quovenkHost.1.in)`);
  }
}

for (const p of problems) console.error(`FAIL ${p}`);
console.log(
    `${operations} operations; version ${contract.info.version}; ` +
    `${problems.length} problem(s)`);
process.exit(problems.length ? 1 : 0);
