// Checks the replies the end-to-end and browser tests received against docs/openapi.yaml.
//
//   node tests/contract/check.mjs RECORDS_DIR           checks the records
//   node tests/contract/check.mjs --reset RECORDS_DIR   empties the folder before the tests
//
// The tests write each reply they read to RECORDS_DIR/*.jsonl, one JSON object a line:
//   {"source": "<test>", "method": "GET", "target": "/api/fs/list?path=/", "status": 200,
//    "contentType": "application/json", "headers": {"cache-control": "no-store", ...},
//    "body": "<text>"}
// `body` is there for JSON and NDJSON replies only (else `bodyLength` where known); `head` is
// true for replies to HEAD, `bodyUnavailable` when the recorder could not read the body.
//
// A reply fails the check when its route (path and method), its status or its media type is
// not in the contract, when it lacks a header field the contract requires or has one that does
// not match its schema, or when a JSON body (or a line of an NDJSON body) does not match the
// schema the contract gives for it. A route is chosen the way the server chooses it: a path
// of its own, else a path template ("{id}" for one segment), else the longest x-path-prefix. A reply whose request reached no route
// (malformed, an unclean path, a foreign host) is judged by x-any-route-replies.

import Ajv2020 from 'ajv/dist/2020.js';
import {mkdirSync, readdirSync, readFileSync, rmSync} from 'node:fs';
import {fileURLToPath} from 'node:url';
import {parse} from 'yaml';

export const contractId = 'https://quovenkhost.invalid/openapi.json';
const kNothingToCheck = 77;  // the exit status ctest reports as a skipped test
const kMethods = ['get', 'put', 'post', 'delete', 'options', 'head', 'patch', 'trace'];

export function loadContract(path) {
  const contract = parse(readFileSync(path, 'utf8'));
  const ajv = new Ajv2020({strict: false, allErrors: true});
  ajv.addSchema({...contract, $id: contractId});
  return {contract, ajv};
}

const escapePointer = (part) => part.replaceAll('~', '~0').replaceAll('/', '~1');

/** Follows a local $ref ("#/components/responses/X") of a non-schema object. */
function deref(contract, value, pointer) {
  if (value?.$ref === undefined) return {value, pointer};
  const parts = value.$ref.slice(2).split('/');
  let target = contract;
  for (const part of parts) target = target?.[part.replaceAll('~1', '/').replaceAll('~0', '~')];
  if (target === undefined) throw new Error(`unresolved ${value.$ref}`);
  return {value: target, pointer: value.$ref.slice(1)};
}

/** The path item that answers `pathname`: its own, else the longest prefix. */
function routeOf(contract, pathname) {
  const paths = contract.paths;
  if (paths[pathname] && !paths[pathname]['x-path-prefix']) return pathname;
  // A template's "{name}" parts each stand for one segment.
  for (const key of Object.keys(paths)) {
    if (!key.includes('{') || paths[key]['x-path-prefix']) continue;
    const pattern = key.split(/\{[^/{}]+\}/).map(escapeRegExp).join('[^/]+');
    if (new RegExp(`^${pattern}$`).test(pathname)) return key;
  }
  let best;
  for (const [key, item] of Object.entries(paths)) {
    if (item['x-path-prefix'] && pathname.startsWith(key) && (!best || key.length > best.length)) {
      best = key;
    }
  }
  return best;
}

const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

/** Whether the server would answer this path as it is, rather than redirect it. */
function isClean(pathname) {
  return !/\/\/|\/\.\.?(\/|$)/.test(pathname);
}

/** The problems of one recorded reply, as texts; empty when it keeps to the contract. */
export function problemsOf({contract, ajv}, record) {
  // The path as the server reads it: the target up to its query, percent-escapes decoded.
  const rawPath = (record.target ?? '').split('?')[0];
  let pathname = '';
  if (rawPath.startsWith('/')) {
    try {
      pathname = decodeURIComponent(rawPath);
    } catch {
      pathname = rawPath;
    }
  }
  const anyRoute = contract['x-any-route-replies'] ?? {};
  const status = String(record.status);

  let response;
  let pointer;
  const routeKey = pathname && isClean(pathname) ? routeOf(contract, pathname) : undefined;
  if (routeKey !== undefined) {
    const item = contract.paths[routeKey];
    const method = (record.method ?? '').toLowerCase();
    let opName = kMethods.includes(method) && item[method] ? method : undefined;
    if (!opName && item['x-any-method']) opName = kMethods.find((m) => item[m]);
    // HEAD is answered as GET.
    if (!opName && method === 'head' && item.get) opName = 'get';
    if (!opName && !(status in anyRoute)) {
      return [`${record.method} ${pathname} (${routeKey}): the method is not in the contract`];
    }
    if (opName) {
      const responses = item[opName].responses ?? {};
      const base = `/paths/${escapePointer(routeKey)}/${opName}/responses`;
      const mediaType = (record.contentType ?? '').split(';')[0].trim().toLowerCase();
      const listed =
          status in responses ? deref(contract, responses[status], `${base}/${status}`) : undefined;
      // The connection's own refusals (a malformed body, say) come before the route and are
      // plain text where the route's are JSON.
      const beforeRoute = status in anyRoute &&
          mediaType in (deref(contract, anyRoute[status], '').value.content ?? {}) &&
          !(mediaType in (listed?.value.content ?? {}));
      if (listed && !beforeRoute) {
        ({value: response, pointer} = listed);
      } else if (status in anyRoute) {
        ({value: response, pointer} =
             deref(contract, anyRoute[status], `/x-any-route-replies/${status}`));
      } else if ('default' in responses) {
        ({value: response, pointer} = deref(contract, responses.default, `${base}/default`));
      } else {
        return [
          `${record.method} ${pathname} (${routeKey}): status ${status} is not in the ` +
          'contract'
        ];
      }
    }
  }
  if (response === undefined) {
    if (!(status in anyRoute)) {
      return [
        `${record.method} ${pathname || record.target}: the route is not in the contract` +
        ` (status ${status})`
      ];
    }
    ({value: response, pointer} =
         deref(contract, anyRoute[status], `/x-any-route-replies/${status}`));
  }

  // The header fields the contract gives: a required one must be there, and one that is there
  // must match its schema (a `const`, say).
  const headerProblems = [];
  if (record.headers !== undefined) {
    for (const [name, declared] of Object.entries(response.headers ?? {})) {
      const {value: header, pointer: headerPointer} =
          deref(contract, declared, `${pointer}/headers/${escapePointer(name)}`);
      const value = record.headers[name.toLowerCase()];
      if (value === undefined) {
        if (header.required) {
          headerProblems.push(`${record.method} ${pathname}: status ${status} without ${name}`);
        }
        continue;
      }
      if (header.schema === undefined) continue;
      const check = ajv.getSchema(`${contractId}#${headerPointer}/schema`);
      if (!check(value)) {
        headerProblems.push(`${record.method} ${pathname}: ${name}: ${value}: ${
            ajv.errorsText(check.errors, {dataVar: 'header'})}`);
      }
    }
  }
  if (headerProblems.length) return headerProblems;

  // Replies to HEAD, 204s, 304s and empty bodies carry nothing to check; nor does a reply the
  // recorder could not see the body of (a stream the page stopped).
  const mediaType = (record.contentType ?? '').split(';')[0].trim().toLowerCase();
  if (record.head || record.status === 204 || record.status === 304) return [];
  if (record.body === '' || record.bodyLength === 0 || record.bodyUnavailable) return [];
  if (!mediaType && record.body === undefined && record.bodyLength === undefined) return [];
  if (response.content === undefined) return [];
  // "*/*" stands for a body someone else chooses (a CGI script's), beside the server's own.
  if (!(mediaType in response.content) && '*/*' in response.content) return [];
  if (!(mediaType in response.content)) {
    return [`${record.method} ${pathname}: status ${status} with ${
        mediaType || 'no Content-Type'}, the contract has ${
        Object.keys(response.content).join(', ') || 'no body'}`];
  }
  const media = response.content[mediaType];
  const mediaPointer = `${pointer}/content/${escapePointer(mediaType)}`;
  const problems = [];
  const validate = (value, schemaPointer, where) => {
    const check = ajv.getSchema(`${contractId}#${schemaPointer}`);
    if (!check(value)) {
      problems.push(
          `${record.method} ${pathname}: ${where} ${JSON.stringify(value).slice(0, 300)}: ${
              ajv.errorsText(check.errors, {dataVar: 'reply'})}`);
    }
  };
  if (mediaType === 'application/json') {
    if (!media.schema) return [`${record.method} ${pathname}: a JSON reply without a schema`];
    let value;
    try {
      value = JSON.parse(record.body);
    } catch {
      return [`${record.method} ${pathname}: the reply is not JSON: ${record.body.slice(0, 200)}`];
    }
    validate(value, `${mediaPointer}/schema`, `status ${status}`);
  } else if (mediaType === 'application/x-ndjson') {
    if (!media['x-ndjson-line']) return [`${record.method} ${pathname}: no x-ndjson-line`];
    const lines = record.body.split('\n');
    if (lines.at(-1) === '') lines.pop();
    lines.forEach((line, i) => {
      let value;
      try {
        value = JSON.parse(line);
      } catch {
        problems.push(`${record.method} ${pathname}: line ${i + 1} is not JSON: ${line}`);
        return;
      }
      validate(value, `${mediaPointer}/x-ndjson-line`, `line ${i + 1}`);
    });
  }
  return problems;
}

/** Reads every record of the folder. */
export function readRecords(dir) {
  const records = [];
  for (const name of readdirSync(dir).filter((n) => n.endsWith('.jsonl')).sort()) {
    const text = readFileSync(`${dir}/${name}`, 'utf8');
    text.split('\n').forEach((line, i) => {
      if (line.trim() === '') return;
      try {
        records.push(JSON.parse(line));
      } catch {
        throw new Error(`${name}:${i + 1}: not a record: ${line.slice(0, 200)}`);
      }
    });
  }
  return records;
}

function main(dir) {
  const source = fileURLToPath(new URL('../../', import.meta.url));
  const loaded = loadContract(`${source}docs/openapi.yaml`);
  const records = readRecords(dir);
  if (records.length === 0) {
    // The tests that ran talked to no server under test (or none ran): skipped, not passed.
    console.error(
        `no replies recorded in ${dir}: the check runs after the end-to-end, x11 ` +
        'and browser tests, which record them');
    process.exit(kNothingToCheck);
  }
  let failed = 0;
  const seen = new Set();
  const reached = new Set();  // the routes of the contract that got a reply
  for (const record of records) {
    const problems = problemsOf(loaded, record);
    for (const p of problems) console.error(`FAIL ${record.source}: ${p}`);
    if (problems.length) failed++;
    const path = (record.target ?? '').split('?')[0];
    seen.add(`${record.method} ${record.status} ${path}`);
    if (path.startsWith('/')) reached.add(routeOf(loaded.contract, path));
  }
  const checked = records.length - failed;
  console.log(
      `${records.length} replies recorded, ${seen.size} kinds; ` +
      `${checked} keep to the contract, ${failed} do not`);
  const unreached = Object.keys(loaded.contract.paths).filter((p) => !reached.has(p));
  if (unreached.length) console.log(`routes no recorded reply came from: ${unreached.join(' ')}`);
  process.exit(failed ? 1 : 0);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  if (args.length === 2 && args[0] === '--reset') {
    // Before the tests that record: the records of an earlier run go.
    rmSync(args[1], {recursive: true, force: true});
    mkdirSync(args[1], {recursive: true});
  } else if (args.length === 1) {
    main(args[0]);
  } else {
    console.error('usage: node check.mjs RECORDS_DIR | --reset RECORDS_DIR');
    process.exit(2);
  }
}
