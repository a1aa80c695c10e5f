// Real-browser journeys: Chromium, driven by playwright-core, against the built server serving
// the example application. QV_BINARY names the program, QV_DEMO the application folder and
// QV_SCREENSHOT where the example's screenshot goes.

import assert from 'node:assert/strict';
import {spawn, spawnSync} from 'node:child_process';
import {
  chmodSync,
  cpSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  rmSync,
  utimesSync,
  writeFileSync,
} from 'node:fs';
import {createServer} from 'node:http';
import {randomBytes} from 'node:crypto';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {after, before, test} from 'node:test';
import {chromium} from 'playwright-core';

const kStartLimitMs = 15000;  // for the server to print its banner
const kStepLimitMs = 10000;   // for any one browser action or awaited event
const binary = process.env.QV_BINARY;
const demo = process.env.QV_DEMO;
const screenshot = process.env.QV_SCREENSHOT;
const records = process.env.QV_CONTRACT_RECORDS;  // where replies go for the contract check

let work;  // the server's working directory: relative API paths land here
let server;
let serverLog = '';
let url;  // the URL the server printed, token included
let origin;
let browser;
const pageServers = [];
const extraServers = [];  // servers that single journeys start besides the shared one
const serverPorts = new Set();  // the ports of every server under test
const recorded = [];  // promises of the records of the replies the pages received

// Chromium keeps the browser off the network: no proxy, no name lookups but the hosts here
// (rebound.example stands for a name an attacker's DNS has re-pointed at 127.0.0.1), no
// background services. Its own block of pages of public names that reach the loopback address
// is off, so that the server's own refusal is what the journeys see: other browsers, and
// Chromium when the user allows local access, let such requests through.
const kBrowserArgs = [
  '--no-sandbox',
  '--disable-gpu',
  '--no-first-run',
  '--no-default-browser-check',
  '--no-proxy-server',
  '--host-resolver-rules=MAP rebound.example 127.0.0.1, MAP * ~NOTFOUND, ' +
      'EXCLUDE localhost, EXCLUDE 127.0.0.1',
  '--disable-features=LocalNetworkAccessChecks',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-domain-reliability',
  '--disable-client-side-phishing-detection',
  '--no-pings',
  '--disable-quic',
  '--metrics-recording-only',
];

function startServer(folder) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, ['-port', '0', '-no-browser', '-dir', folder], {
      cwd: work,
      env: {...process.env, XDG_CONFIG_HOME: join(work, 'config'), DISPLAY: ''},
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    const timer = setTimeout(() => reject(new Error(`no banner: ${out}`)), kStartLimitMs);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = out.match(/→ (http:\/\/127\.0\.0\.1:\d+\/\?qv=[0-9a-f]{32})/);
      if (match) {
        clearTimeout(timer);
        serverPorts.add(new URL(match[1]).port);
        resolve({child, url: match[1]});
      }
    });
    child.stderr.on('data', (chunk) => (serverLog += chunk));
    child.on('exit', (code) => reject(new Error(`server exited with ${code}: ${out}${serverLog}`)));
  });
}

// A page server of another origin, serving `html` at "/"; `host` names it in the URL.
function servePage(host, html) {
  return new Promise((resolve) => {
    const page = createServer((req, res) => {
      res.writeHead(200, {'Content-Type': 'text/html; charset=utf-8'});
      res.end(html);
    });
    page.listen(0, '127.0.0.1', () => {
      pageServers.push(page);
      resolve(`http://${host}:${page.address().port}/`);
    });
  });
}

// Records every reply of a server under test that the pages of `context` receive, with the
// body of JSON and NDJSON replies, for the contract check (tests/contract/check.mjs).
function recordReplies(context) {
  if (!records) return;
  context.on('response', (response) => {
    const at = new URL(response.url());
    if (!serverPorts.has(at.port)) return;
    const request = response.request();
    const contentType = response.headers()['content-type'] ?? '';
    const record = {
      source: 'browser',
      method: request.method(),
      target: at.pathname + at.search,
      status: response.status(),
      contentType,
      headers: response.headers(),
    };
    if (request.method() === 'HEAD') record.head = true;
    const type = contentType.split(';')[0].trim();
    if (type !== 'application/json' && type !== 'application/x-ndjson') {
      recorded.push(Promise.resolve(record));
      return;
    }
    recorded.push(response.body().then(
        (body) => ({...record, body: body.toString('utf8')}),
        () => ({...record, bodyUnavailable: true})));
  });
}

async function newPage() {
  const context =
      await browser.newContext({viewport: {width: 1280, height: 900}, acceptDownloads: true});
  recordReplies(context);
  context.setDefaultTimeout(kStepLimitMs);
  const page = await context.newPage();
  page.on('pageerror', (err) => console.error(`page error: ${err.message}`));
  return {context, page};
}

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'qv-browser-'));
  const app = join(work, 'app');
  cpSync(demo, app, {recursive: true});
  writeFileSync(join(work, 'sample.txt'), '0123456789');
  chmodSync(join(work, 'sample.txt'), 0o640);
  ({child: server, url} = await startServer(app));
  origin = new URL(url).origin;
  browser = await chromium.launch({executablePath: '/usr/bin/chromium', args: kBrowserArgs});
});

after(async () => {
  // The browser goes first: a stream that a failed journey left open then ends, and its record
  // with it. A record that still does not come is left out rather than waited for.
  await browser?.close();
  if (records) {
    const late = new Promise((resolve) => setTimeout(resolve, kStepLimitMs, null));
    const done = await Promise.all(recorded.map((r) => Promise.race([r, late])));
    const lines = done.filter((r) => r !== null).map((r) => `${JSON.stringify(r)}\n`);
    mkdirSync(records, {recursive: true});
    writeFileSync(join(records, `browser-${process.pid}.jsonl`), lines.join(''));
  }
  server?.kill('SIGKILL');
  for (const extra of extraServers) extra.kill('SIGKILL');
  for (const page of pageServers) page.close();
  rmSync(work, {recursive: true, force: true});
});

test('the printed URL opens the application and its own calls need no token', async () => {
  const {context, page} = await newPage();
  const response = await page.goto(url);
  assert.equal(response.status(), 200);
  const cookie = (await context.cookies(origin)).find((c) => c.name === 'quovenk_host');
  assert.ok(cookie, 'token cookie set');
  assert.equal(cookie.value, new URL(url).searchParams.get('qv'));
  assert.equal(cookie.httpOnly, true);
  assert.equal(cookie.sameSite, 'Lax');
  assert.equal(await page.evaluate(() => document.cookie), '', 'the page cannot read the token');

  const results = await page.evaluate(async () => {
    const post = (path, body) =>
        fetch(path, {method: 'POST', body: JSON.stringify(body)}).then((r) => r.json());
    const exec = await post('/api/exec', {command: 'echo hi from $0'});
    const list = await fetch('/api/fs/list?path=.').then((r) => r.json());
    const write = await post('/api/fs/write', {path: 'note.txt', content: 'written by the page'});
    const read = await fetch('/api/fs/read?path=note.txt').then((r) => r.text());
    const cgi = await fetch('/cgi-bin/hello.sh?x=1').then((r) => r.text());
    return {exec, names: list.entries.map((e) => e.name), write, read, cgi};
  });
  assert.equal(results.exec.stdout, 'hi from /bin/sh\n');
  assert.equal(results.exec.exitCode, 0);
  assert.ok(results.names.includes('sample.txt'), results.names.join());
  assert.deepEqual(results.write, {bytes: 19, path: 'note.txt'});
  assert.equal(readFileSync(join(work, 'note.txt'), 'utf8'), 'written by the page');
  assert.equal(results.read, 'written by the page');
  assert.match(results.cgi, /Hello from .*hello\.sh, method GET/);
  await context.close();
});

// A text/plain form whose body is a JSON object: `name=value` with the "=" hidden in a string.
function formInput(marker) {
  return {name: `{"command":"touch ${marker}","pad":"`, value: '"}'};
}

// Runs in the page of another origin: every way that page has to reach the API, each one told
// to create `marker`. The test starts each attempt and waits for the server's reply.
function attackerScript(origin, marker) {
  const body = JSON.stringify({command: `touch ${marker}`});
  const attempts = {
    fetch: () => fetch(`${origin}/api/exec`, {method: 'POST', credentials: 'include', body}),
    preflight: () => fetch(`${origin}/api/exec`, {
      method: 'POST',
      credentials: 'include',
      headers: {'Content-Type': 'application/json'},
      body,
    }),
    noCors: () => fetch(
        `${origin}/cgi-bin/shell.py`,
        {method: 'POST', mode: 'no-cors', credentials: 'include', body}),
    form: () => document.getElementById('form').submit(),
    iframe: () => document.body.append(
        Object.assign(document.createElement('iframe'), {src: `${origin}/api/fs/list?path=/`})),
    navigate: () => {
      location.href = `${origin}/cgi-bin/shell.py?command=${encodeURIComponent(`touch ${marker}`)}`;
    },
  };
  window.attempt = (name) => {
    Promise.resolve().then(attempts[name]).catch(() => {});
  };
}

function attackerPage(marker) {
  const input = formInput(marker);
  return `<!doctype html>
    <form id="form" method="POST" action="${origin}/api/exec" enctype="text/plain" target="frame">
      <input name='${input.name}' value='${input.value}'>
    </form>
    <iframe name="frame"></iframe>
    <script>(${attackerScript})(${JSON.stringify(origin)}, ${JSON.stringify(marker)});</script>`;
}

// What went over the wire for a page, from the browser's network layer: for each request its
// URL, method and type, the headers the browser sent and the status the server answered. A
// reply that the browser then keeps from the page (a cross-origin fetch without CORS headers)
// is recorded too, which the page-level response events do not show.
async function wireLog(page) {
  const cdp = await page.context().newCDPSession(page);
  const requests = new Map();
  const entry = (id) => requests.get(id) ?? requests.set(id, {}).get(id);
  cdp.on(
      'Network.requestWillBeSent',
      (e) => Object.assign(
          entry(e.requestId), {url: e.request.url, method: e.request.method, type: e.type}));
  cdp.on(
      'Network.requestWillBeSentExtraInfo',
      (e) => Object.assign(entry(e.requestId), {sent: e.headers}));
  cdp.on(
      'Network.responseReceivedExtraInfo',
      (e) => Object.assign(entry(e.requestId), {status: e.statusCode}));
  await cdp.send('Network.enable');
  return requests;
}

// Polls `requests` until one that `matches` has its reply; each request is taken once.
async function replyTo(requests, matches, what) {
  const deadline = Date.now() + kStepLimitMs;
  for (;;) {
    for (const [id, r] of requests) {
      if (r.url && r.status !== undefined && r.sent && matches(r)) {
        requests.delete(id);
        return r;
      }
    }
    if (Date.now() > deadline)
      throw new Error(`no reply to ${what}: ${JSON.stringify([...requests.values()])}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// Opens the printed URL (so the browser holds the cookie), then the page at `pageURL`, and
// makes every attempt; returns { attempt: { status, site, cookie } }: the server's status, and
// the Sec-Fetch-Site value and whether a cookie was sent by the browser.
async function attack(pageURL) {
  const {context, page} = await newPage();
  await page.goto(url);
  await page.goto(pageURL);
  const requests = await wireLog(page);
  const expected = {
    fetch: (r) => r.url === `${origin}/api/exec` && r.type === 'Fetch',
    preflight: (r) => r.url === `${origin}/api/exec` && r.method === 'OPTIONS',
    noCors: (r) => r.url === `${origin}/cgi-bin/shell.py` && r.type === 'Fetch',
    form: (r) => r.url === `${origin}/api/exec` && r.type === 'Document',
    iframe: (r) => r.url.startsWith(`${origin}/api/fs/list`),
    navigate: (r) => r.url.startsWith(`${origin}/cgi-bin/shell.py?`) && r.type === 'Document',
  };
  const seen = {};
  for (const [name, matches] of Object.entries(expected)) {
    await page.evaluate((n) => window.attempt(n), name);
    const r = await replyTo(requests, matches, name);
    const sent = Object.fromEntries(Object.entries(r.sent).map(([k, v]) => [k.toLowerCase(), v]));
    seen[name] = {status: r.status, site: sent['sec-fetch-site'], cookie: 'cookie' in sent};
  }
  await context.close();
  return seen;
}

test('a page of another site is refused at every door and runs nothing', async () => {
  const marker = join(work, 'cross-site-marker');
  // localhost and 127.0.0.1 are different sites.
  const seen = await attack(await servePage('localhost', attackerPage(marker)));
  console.log(`cross-site attempts: ${JSON.stringify(seen)}`);
  for (const [name, {status, site}] of Object.entries(seen)) {
    assert.equal(status, 403, `${name}: ${JSON.stringify(seen)}`);
    assert.equal(site, 'cross-site', name);
  }
  assert.equal(existsSync(marker), false);
});

test('a page on another port of the same host is refused at the API', async () => {
  const marker = join(work, 'same-site-marker');
  // Same host, other port: same-site but not same-origin, so the browser sends the cookie.
  const seen = await attack(await servePage('127.0.0.1', attackerPage(marker)));
  console.log(`same-site attempts: ${JSON.stringify(seen)}`);
  for (const [name, {status, site}] of Object.entries(seen)) {
    assert.equal(status, 403, `${name}: ${JSON.stringify(seen)}`);
    assert.equal(site, 'same-site', name);
  }
  assert.equal(existsSync(marker), false);

  // The same form body sent by the application's own page does run: the refusals above came
  // from the server's checks, not from a body that could not have worked.
  const control = join(work, 'control-marker');
  const {context, page} = await newPage();
  await page.goto(url);
  const input = formInput(control);
  const status = await page.evaluate(
      (body) => fetch('/api/exec', {method: 'POST', headers: {'Content-Type': 'text/plain'}, body})
                    .then((r) => r.status),
      `${input.name}=${input.value}\r\n`,
  );
  assert.equal(status, 200);
  assert.equal(existsSync(control), true);
  await context.close();
});

test('a download through the read endpoint honours a range', async () => {
  const {context, page} = await newPage();
  await page.goto(url);
  const part = await page.evaluate(async () => {
    const r = await fetch('/api/fs/read?path=sample.txt', {headers: {Range: 'bytes=2-5'}});
    return {status: r.status, range: r.headers.get('Content-Range'), text: await r.text()};
  });
  assert.deepEqual(part, {status: 206, range: 'bytes 2-5/10', text: '2345'});
  await context.close();
});

// The processes alive now whose argument list holds `mark`.
function liveWith(mark) {
  const found = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readFileSync(`/proc/${name}/cmdline`, 'latin1').includes(mark)) found.push(Number(name));
    } catch {
      // Gone while the list was read.
    }
  }
  return found;
}

test('the command runner shows output as it comes and stops a command with Stop', async () => {
  const {context, page} = await newPage();
  await page.goto(url);
  const waitForText = (selector, wanted) => page.locator(selector, {hasText: wanted}).waitFor();
  const mark = String(100000 + Math.floor(Math.random() * 900000)) + String(process.pid);
  await page.fill('#exec-command', `echo a; sleep 60.${mark}; echo b`);
  await page.click('#exec-form button[type=submit]');
  // Shown while the command still runs: it would end only after the step limit.
  await waitForText('#exec-stdout', 'a');
  assert.match(await page.locator('#exec-status').innerText(), /running/);
  assert.ok(liveWith(mark).length >= 2, 'the shell and its sleep run');
  await page.click('#exec-stop');
  await waitForText('#exec-status', 'stopped');
  assert.equal(await page.locator('#exec-stdout').textContent(), 'a\n');
  assert.equal(await page.locator('#exec-stop').isDisabled(), true);
  const end = Date.now() + kStepLimitMs;
  while (liveWith(mark).length > 0 && Date.now() < end) {
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.deepEqual(liveWith(mark), [], 'the shell and its sleep are gone');
  await context.close();
});

test('a reload during a running command finds it again with its whole output', async () => {
  const {context, page} = await newPage();
  await page.goto(url);
  const waitForText = (selector, wanted) => page.locator(selector, {hasText: wanted}).waitFor();
  const mark = String(100000 + Math.floor(Math.random() * 900000)) + String(process.pid);
  const go = join(work, `go-${mark}`);
  // Runs until the test creates the file, so the reload surely comes while it runs.
  await page.fill('#exec-command',
                  `echo before; echo to-stderr >&2; ` +
                  `while [ ! -e ${go} ]; do sleep 0.05; done; echo after; exit 4`);
  await page.click('#exec-form button[type=submit]');
  await waitForText('#exec-stdout', 'before');
  await page.reload();
  // Found again: the output so far, and the command still running.
  await waitForText('#exec-stdout', 'before');
  await waitForText('#exec-status', 'running');
  await waitForText('#exec-sessions li', 'running');
  assert.equal(await page.locator('#exec-stop').isDisabled(), false);
  writeFileSync(go, '');
  await waitForText('#exec-status', 'exit 4');
  assert.equal(await page.locator('#exec-stdout').textContent(), 'before\nafter\n');
  assert.equal(await page.locator('#exec-stderr').textContent(), 'to-stderr\n');
  await waitForText('#exec-sessions li', 'exit 4');
  // And once more after it ended: replayed whole from what the server keeps.
  await page.reload();
  await waitForText('#exec-status', 'exit 4');
  assert.equal(await page.locator('#exec-stdout').textContent(), 'before\nafter\n');
  await context.close();
});

// The terminal panel's screen, line by line, read from xterm's buffer.
const screenLines = (page) => page.evaluate(() => {
  const buffer = document.getElementById('term-screen').terminal.buffer.active;
  return Array.from({length: buffer.length}, (_, i) => buffer.getLine(i).translateToString(true));
});

// Waits for a line of the terminal's screen that is exactly `line`.
async function waitForScreenLine(page, line) {
  try {
    await page.waitForFunction((wanted) => {
      const buffer = document.getElementById('term-screen').terminal?.buffer.active;
      for (let i = 0; buffer && i < buffer.length; i++) {
        if (buffer.getLine(i).translateToString(true).trim() === wanted) return true;
      }
      return false;
    }, line);
  } catch (err) {
    throw new Error(`no line "${line}" on the screen:\n${(await screenLines(page)).join('\n')}`,
                    {cause: err});
  }
}

// Types a command line into the terminal, as keys.
async function typeLine(page, line) {
  await page.keyboard.type(line);
  await page.keyboard.press('Enter');
}

test('the terminal runs the shell, follows the panel\'s size, and is found again after a reload',
     async () => {
       const {context, page} = await newPage();
       await page.goto(url);
       await page.click('#term-open');
       await page.locator('#term-status', {hasText: 'running'}).waitFor();
       await page.click('#term-screen');
       await typeLine(page, 'echo hi');
       await waitForScreenLine(page, 'hi');
       const id = await page.evaluate(() => localStorage.getItem('quovenk-demo-terminal'));
       assert.ok(id, 'the page remembers its shell');

       // A smaller panel: the page sends the new size, and the shell's terminal has it.
       const size = () => page.evaluate(() => {
         const screen = document.getElementById('term-screen');
         return {sent: screen.dataset.size, term: `${screen.terminal.rows} ${screen.terminal.cols}`};
       });
       const before = await size();
       assert.equal(before.sent, before.term);
       await page.setViewportSize({width: 900, height: 900});
       await page.evaluate(() => (document.getElementById('term-screen').style.height = '12rem'));
       // The width and the height may reach the terminal in two resizes: wait for both.
       await page.waitForFunction((old) => {
         const screen = document.getElementById('term-screen');
         const [oldRows, oldCols] = old.split(' ').map(Number);
         const {rows, cols} = screen.terminal;
         return rows < oldRows && cols < oldCols && screen.dataset.size === `${rows} ${cols}`;
       }, before.term);
       const after = await size();
       const [rows, cols] = after.term.split(' ').map(Number);
       const [oldRows, oldCols] = before.term.split(' ').map(Number);
       assert.ok(rows < oldRows && cols < oldCols, `${before.term} -> ${after.term}`);
       await typeLine(page, 'stty size');
       await waitForScreenLine(page, after.term);

       // Ctrl-C ends the job in front; the shell stays and takes the next command.
       const mark = String(100000 + Math.floor(Math.random() * 900000)) + String(process.pid);
       const waitForSleeps = async (count) => {
         const end = Date.now() + kStepLimitMs;
         while (liveWith(mark).length !== count && Date.now() < end) {
           await new Promise((resolve) => setTimeout(resolve, 50));
         }
         return liveWith(mark).length;
       };
       await typeLine(page, `sleep 100.${mark}`);
       assert.equal(await waitForSleeps(1), 1, 'sleep runs');
       await page.keyboard.press('Control+C');
       assert.equal(await waitForSleeps(0), 0, 'sleep is gone');
       await typeLine(page, 'echo $((6*7))');
       await waitForScreenLine(page, '42');

       // A question to the terminal, answered by the page now (the answer is read here) and
       // not again when a reload replays it: an answer then would be typed at the prompt.
       await typeLine(page, 'stty -echo -icanon; printf \'\\033[c\'; head -c 7 >/dev/null; ' +
                                'stty echo icanon; echo answered');
       await waitForScreenLine(page, 'answered');

       // A reload finds the same shell, with what it showed before.
       await page.reload();
       await waitForScreenLine(page, 'hi');
       await waitForScreenLine(page, '42');
       assert.equal(await page.evaluate(() => localStorage.getItem('quovenk-demo-terminal')), id);
       await page.click('#term-screen');
       await typeLine(page, 'echo $((6*9))');
       await waitForScreenLine(page, '54');
       const running = await page.evaluate(
           () => fetch('/api/proc').then((r) => r.json()).then((all) => all.filter(
               (s) => s.pty && s.running).map((s) => s.id)));
       assert.deepEqual(running, [id], 'one shell, the same one');

       // End the shell: the session is gone, and the page can open another.
       await page.click('#term-end');
       await page.locator('#term-status', {hasText: 'ended'}).waitFor();
       assert.equal(await page.locator('#term-open').isDisabled(), false);
       const left = await page.evaluate(() => fetch('/api/proc').then((r) => r.json()));
       assert.deepEqual(left.filter((s) => s.id === id), []);
       await context.close();
     });

test('without the terminal widget the panel says so and the rest of the page works', async () => {
  const bare = join(work, 'app-without-widget');
  cpSync(demo, bare, {recursive: true});
  rmSync(join(bare, 'vendor'), {recursive: true, force: true});
  const started = await startServer(bare);
  extraServers.push(started.child);
  const {context, page} = await newPage();
  await page.goto(started.url);
  await page.locator('#term-message', {hasText: 'vendor/xterm/ is missing'}).waitFor();
  assert.equal(await page.locator('#term-open').isDisabled(), true);
  await page.fill('#exec-command', 'echo still here');
  await page.click('#exec-form button[type=submit]');
  await page.locator('#exec-status', {hasText: 'exit 0'}).waitFor();
  assert.equal(await page.locator('#exec-stdout').textContent(), 'still here\n');
  await context.close();
});

// Records every value the page gives its upload bar, so a journey sees the progress as the
// user does.
const recordProgress = (page) => page.evaluate(() => {
  window.progressSeen = [];
  const bar = document.getElementById('fs-upload-progress');
  const value = Object.getOwnPropertyDescriptor(HTMLProgressElement.prototype, 'value');
  Object.defineProperty(bar, 'value', {
    get() {
      return value.get.call(this);
    },
    set(v) {
      window.progressSeen.push(v);
      value.set.call(this, v);
    },
  });
});

// Opens the page on the server's working folder, where the uploads land.
async function openWorkFolder(page) {
  await page.goto(url);
  await page.fill('#fs-path', work);
  await page.press('#fs-path', 'Enter');
  await page.locator('#fs-table tr[data-name="sample.txt"]').waitFor();
}

test("a command's new file appears in the file list, and a changed selected file says so",
     async () => {
       const {context, page} = await newPage();
       await openWorkFolder(page);
       await page.locator('#fs-following', {hasText: `Following changes in ${work}`}).waitFor();
       const made = `made-by-a-command-${process.pid}.txt`;
       const run = async (command) => {
         await page.fill('#exec-command', command);
         await page.click('#exec-form button[type=submit]');
       };
       // Run from the command panel, not the file browser: the list follows by itself.
       await run(`echo hello > '${join(work, made)}'`);
       await page.locator(`#fs-table tr[data-name="${made}"]`).waitFor();
       await page.click(`#fs-table tr[data-name="${made}"]`);
       await page.locator('#fs-stat', {hasText: '6 bytes'}).waitFor();
       assert.equal(await page.locator('#fs-changed').isHidden(), true);
       await run(`printf 'more' >> '${join(work, made)}'`);
       await page.locator('#fs-changed', {hasText: 'Changed on disk'}).waitFor();
       await page.click('#fs-changed-reload');
       await page.locator('#fs-stat', {hasText: '10 bytes'}).waitFor();
       await run(`rm '${join(work, made)}'`);
       await page.locator('#fs-changed', {hasText: 'Deleted on disk'}).waitFor();
       await page.locator(`#fs-table tr[data-name="${made}"]`).waitFor({state: 'detached'});
       await context.close();
     });

test('a 100 MB file uploads through the page as bytes, its progress shown as it goes', async () => {
  const kUploadLimitMs = 120000;
  const {context, page} = await newPage();
  await openWorkFolder(page);
  const requests = [];
  page.on('request', (request) => {
    const {pathname, searchParams} = new URL(request.url());
    if (pathname.startsWith('/api/fs/')) requests.push([pathname, searchParams.get('path')]);
  });
  const size = 100 * 1000 * 1000;
  const bytes = randomBytes(size);
  // Picked from the disk, as a user would: the browser reads the file itself.
  mkdirSync(join(work, 'source'), {recursive: true});
  writeFileSync(join(work, 'source', 'big.bin'), bytes);
  await page.setInputFiles('#fs-upload-file', join(work, 'source', 'big.bin'),
                           {timeout: kUploadLimitMs});
  // Held to 50 MB/s by the browser's throttling, the upload takes two seconds at least
  // however fast the machine is, and the browser reports progress about every 50 ms.
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions',
                 {offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 50e6});
  await recordProgress(page);
  await page.click('#fs-upload button[type=submit]');
  await page.locator('#fs-message', {hasText: `Uploaded big.bin: ${size} bytes`})
      .waitFor({timeout: kUploadLimitMs});
  assert.ok(readFileSync(join(work, 'big.bin')).equals(bytes), 'the file arrived byte for byte');
  // One request with the bytes as its body; no JSON write.
  assert.deepEqual(requests.filter(([p]) => p !== '/api/fs/list' && p !== '/api/fs/stat'),
                   [['/api/fs/upload', join(work, 'big.bin')]]);
  // The bar moved in steps on the way, never back, and ended full.
  const seen = await page.evaluate(() => window.progressSeen);
  const between = seen.filter((v) => v > 0 && v < size);
  assert.ok(between.length >= 5, `progress on the way: ${seen}`);
  assert.ok(seen.every((v, i) => i === 0 || v >= seen[i - 1]), `progress never goes back: ${seen}`);
  assert.equal(seen.at(-1), size);
  assert.equal(await page.locator('#fs-upload-cancel').isVisible(), false, 'Cancel is gone');
  assert.deepEqual(readdirSync(work).filter((n) => n.includes('.tmp-')), []);
  await context.close();
});

test('a cancelled upload leaves the old file and no temporary file', async () => {
  const kServerLetGoMs = 30000;
  const {context, page} = await newPage();
  await openWorkFolder(page);
  const old = 'the content before the upload\n';
  writeFileSync(join(work, 'kept.bin'), old);
  const bytes = randomBytes(8 << 20);
  // The browser's own network throttling makes the upload take minutes.
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions',
                 {offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 32 << 10});
  await page.setInputFiles(
      '#fs-upload-file', {name: 'kept.bin', mimeType: 'application/octet-stream', buffer: bytes});
  await recordProgress(page);
  await page.click('#fs-upload button[type=submit]');
  // Cancelled at the first sign of progress, while the server writes a temporary file.
  await page.waitForFunction(() => window.progressSeen.some((v) => v > 0));
  const temporary = () => readdirSync(work).filter((n) => n.startsWith('.kept.bin.tmp-'));
  const deadline = Date.now() + kServerLetGoMs;
  while (temporary().length === 0 && Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.equal(temporary().length, 1, 'the server receives into a temporary file');
  await page.click('#fs-upload-cancel');
  await page.locator('#fs-message', {hasText: 'Upload of kept.bin cancelled'}).waitFor();
  // The server lets go of its temporary file once the connection has gone.
  const letGo = Date.now() + kServerLetGoMs;
  while (temporary().length > 0 && Date.now() < letGo) {
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.deepEqual(temporary(), [], 'no temporary file is left');
  assert.equal(readFileSync(join(work, 'kept.bin'), 'utf8'), old, 'the old file is whole');
  assert.equal(await page.locator('#fs-upload-cancel').isVisible(), false);
  assert.equal(await page.locator('#fs-upload button[type=submit]').isEnabled(), true);
  await context.close();
});

test('the editor saves over the version it opened and refuses after a change on disk', async () => {
  const {context, page} = await newPage();
  const file = join(work, 'edited.txt');
  writeFileSync(file, 'first line\n');
  await openWorkFolder(page);
  await page.click('#fs-table tr[data-name="edited.txt"] .name-button');
  await page.click('#fs-edit button[type=submit]');
  await page.locator('#editor-message', {hasText: `Opened ${file}`}).waitFor();
  assert.equal(await page.inputValue('#editor-text'), 'first line\n');

  // A save over the version opened goes through, and the next save is over the saved version.
  await page.fill('#editor-text', 'mine\n');
  await page.click('#editor-save');
  await page.locator('#editor-message', {hasText: `Saved 5 bytes to ${file}`}).waitFor();
  assert.equal(readFileSync(file, 'utf8'), 'mine\n');

  // Another program rewrites the file, same size, within the same second: the save is refused.
  const stamp = new Date();
  writeFileSync(file, 'THEM\n');
  utimesSync(file, stamp, stamp);
  // The editor follows the file's folder and tells of the change before any save.
  await page.locator('#editor-disk', {hasText: `${file} changed on disk at`}).waitFor();
  assert.equal(await page.locator('#editor-reload').isVisible(), true);
  await page.fill('#editor-text', 'mine again\n');
  await page.click('#editor-save');
  await page.locator('#editor-message', {hasText: 'changed on disk since you opened it'}).waitFor();
  assert.equal(readFileSync(file, 'utf8'), 'THEM\n', 'the other program\'s text is kept');
  assert.equal(await page.locator('#editor-overwrite').isVisible(), true);

  // Reload shows their version; a save after it goes through.
  await page.click('#editor-reload');
  await page.locator('#editor-message', {hasText: `Opened ${file}`}).waitFor();
  assert.equal(await page.inputValue('#editor-text'), 'THEM\n');
  await page.fill('#editor-text', 'merged\n');
  await page.click('#editor-save');
  await page.locator('#editor-message', {hasText: `Saved 7 bytes to ${file}`}).waitFor();
  assert.equal(readFileSync(file, 'utf8'), 'merged\n');

  // Changed underneath once more: Overwrite keeps ours, and the save after it goes through,
  // since the editor holds the version it wrote.
  writeFileSync(file, 'theirs again\n');
  await page.fill('#editor-text', 'final\n');
  await page.click('#editor-save');
  await page.locator('#editor-message', {hasText: 'changed on disk since you opened it'}).waitFor();
  await page.click('#editor-overwrite');
  await page.locator('#editor-message', {hasText: `Saved 6 bytes to ${file}`}).waitFor();
  assert.equal(readFileSync(file, 'utf8'), 'final\n');
  await page.fill('#editor-text', 'final, edited\n');
  await page.click('#editor-save');
  await page.locator('#editor-message', {hasText: `Saved 14 bytes to ${file}`}).waitFor();
  assert.equal(readFileSync(file, 'utf8'), 'final, edited\n');
  await context.close();
});

test('the example application works by clicking through it', async () => {
  const {context, page} = await newPage();
  await page.goto(url);
  const text = (selector) => page.locator(selector).innerText();
  const waitForText = (selector, wanted) => page.locator(selector, {hasText: wanted}).waitFor();
  assert.equal(new URL(page.url()).search, '', 'the token is taken out of the address bar');

  // Command runner: command line, standard input, environment, exit code.
  await page.fill('#exec-command', 'read line; echo "$GREETING, $line"; echo oops >&2; exit 3');
  await page.fill('#exec-stdin', 'runner\n');
  await page.fill('#exec-env', 'GREETING=hello');
  await page.click('#exec-form button[type=submit]');
  await waitForText('#exec-status', 'exit 3');
  assert.equal(await page.locator('#exec-stdout').textContent(), 'hello, runner\n');
  assert.equal(await page.locator('#exec-stderr').textContent(), 'oops\n');
  // A time limit that runs out.
  await page.fill('#exec-command', 'echo started; sleep 5');
  await page.fill('#exec-stdin', '');
  await page.fill('#exec-env', '');
  await page.fill('#exec-timeout', '300');
  await page.click('#exec-form button[type=submit]');
  await waitForText('#exec-status', 'timed out');
  assert.match(await text('#exec-status'), /exit -1/);
  assert.equal(await page.locator('#exec-stdout').textContent(), 'started\n');
  // A server error, worded as the server words it.
  await page.fill('#exec-cwd', '/no/such/dir');
  await page.fill('#exec-command', 'pwd');
  await page.click('#exec-form button[type=submit]');
  await waitForText('#exec-error', 'exec failed');
  assert.equal(await text('#exec-error .status'), '500');
  assert.equal(await text('#exec-error .code'), 'ENOENT', 'the client names the system error');
  assert.equal(
      await text('#exec-error .text'),
      'exec failed: chdir /no/such/dir: no such file or directory');
  await page.fill('#exec-cwd', '');
  await page.fill('#exec-timeout', '');
  await page.click('#exec-presets button:has-text("uname")');
  await page.click('#exec-form button[type=submit]');
  await waitForText('#exec-status', 'exit 0');

  // File browser: open a folder, see its entries with their mode texts, select a file.
  await page.fill('#fs-path', work);
  await page.press('#fs-path', 'Enter');
  const sampleRow = page.locator('#fs-table tr[data-name="sample.txt"]');
  await sampleRow.waitFor();
  assert.match(await sampleRow.innerText(), /-rw-r-----\s+10 B/);
  await sampleRow.click();
  await waitForText('#fs-stat', '10 bytes');
  assert.match(await text('#fs-stat'), new RegExp(`path\\s+${join(work, 'sample.txt')}`));

  // Download a range of it.
  await page.fill('#fs-range-start', '2');
  await page.fill('#fs-range-end', '5');
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.click('#fs-download button[value=download]'),
  ]);
  assert.equal(download.suggestedFilename(), 'sample.txt.part');
  assert.equal(readFileSync(await download.path(), 'utf8'), '2345');
  await waitForText('#fs-message', 'bytes 2-5/10');

  // Write, append, rename.
  await page.fill('#fs-write-name', 'ui-note.txt');
  await page.fill('#fs-write-content', 'one ');
  await page.click('#fs-write button[type=submit]');
  await waitForText('#fs-message', 'Wrote 4 bytes');
  await page.fill('#fs-write-content', 'two');
  await page.check('#fs-append');
  await page.click('#fs-write button[type=submit]');
  await waitForText('#fs-message', 'Appended 3 bytes');
  assert.equal(readFileSync(join(work, 'ui-note.txt'), 'utf8'), 'one two');
  await page.locator('#fs-table tr[data-name="ui-note.txt"]').click();
  await page.fill('#fs-rename-to', 'ui-renamed.txt');
  await page.click('#fs-rename button[type=submit]');
  await page.locator('#fs-table tr[data-name="ui-renamed.txt"]').waitFor();
  assert.equal(readFileSync(join(work, 'ui-renamed.txt'), 'utf8'), 'one two');
  assert.equal(existsSync(join(work, 'ui-note.txt')), false);

  // Upload bytes that are not text: they travel as they are.
  const bytes = Buffer.from([0, 1, 2, 0xff, 0xfe, 0x0a, 0x0d, 0x80]);
  await page.setInputFiles(
      '#fs-upload-file', {name: 'bytes.bin', mimeType: 'application/octet-stream', buffer: bytes});
  await page.click('#fs-upload button[type=submit]');
  await waitForText('#fs-message', 'Uploaded bytes.bin: 8 bytes');
  assert.deepEqual(readFileSync(join(work, 'bytes.bin')), bytes);

  // Make a folder tree, then delete it: refused without, done with the recursive option.
  await page.fill('#fs-mkdir-name', 'made/deeper');
  await page.click('#fs-mkdir button[type=submit]');
  const madeRow = page.locator('#fs-table tr[data-name="made"]');
  await madeRow.waitFor();
  await madeRow.click();
  await page.click('#fs-delete button[type=submit]');
  await waitForText('#fs-message', 'directory not empty');
  assert.equal(
      await text('#fs-message .text'), `remove ${join(work, 'made')}: directory not empty`);
  await madeRow.click();
  await page.check('#fs-recursive');
  await page.click('#fs-delete button[type=submit]');
  await waitForText('#fs-message', 'Deleted');
  await madeRow.waitFor({state: 'detached'});
  assert.equal(existsSync(join(work, 'made')), false);

  // A folder that does not exist.
  await page.fill('#fs-path', '/no/such/folder');
  await page.press('#fs-path', 'Enter');
  await waitForText('#fs-message', 'no such file');
  assert.equal(await text('#fs-message .status'), '400');
  assert.equal(await text('#fs-message .text'), 'open /no/such/folder: no such file or directory');

  // CGI scripts in python3, sh and perl.
  await page.click('#cgi-echo button');
  await waitForText('#cgi-body', '"message"');
  assert.deepEqual(
      JSON.parse(await page.locator('#cgi-body').textContent()).fields,
      {name: 'Ada', message: 'Hello & welcome'});
  await page.click('#cgi-teapot button');
  await waitForText('#cgi-status', '418');
  await waitForText('#cgi-body', 'I\'m a teapot');
  await page.click('#cgi-redirect button');
  await waitForText('#cgi-status', 'redirected to /cgi-bin/hello.sh?from=redirect.sh');
  assert.match(await text('#cgi-body'), /QUERY_STRING\s+from=redirect\.sh/);

  // The built-in shell, both ways.
  await page.fill('#shell-command', 'echo "shell says $((6 * 7))"');
  await page.click('#shell-form button[value=GET]');
  await waitForText('#shell-output', 'shell says 42');
  await page.fill('#shell-command', 'echo posted; echo to stderr >&2');
  await page.click('#shell-form button[value=POST]');
  await waitForText('#shell-output', 'posted');
  assert.equal(await page.locator('#shell-output').textContent(), 'posted\nto stderr\n');
  await page.fill('#shell-command', 'ls -l cgi-bin');
  await page.click('#shell-form button[value=POST]');
  await waitForText('#shell-output', 'teapot.pl');

  // Utility scripts: each one listed, loaded with import() and run without an error.
  const utilities = page.locator('#utilities > li');
  await utilities.first().waitFor();
  assert.deepEqual(
      await page.locator('#utilities > li code').allTextContents(),
      ['js/utility-clock.js', 'js/utility-sysinfo.js', 'js/utility-word-count.js']);
  for (const item of await utilities.all()) {
    await item.locator('button', {hasText: 'Load'}).click();
    await item.locator('.exports', {hasText: 'run'}).waitFor();
    await item.locator('button', {hasText: 'run()'}).click();
    await item.locator('pre', {hasText: /\d/}).waitFor();
    assert.equal(await item.locator('pre.error').count(), 0, await item.innerText());
  }

  // The picture for the README: the application folder, a file selected and previewed.
  await page.click('#fs-app');
  await page.locator('#fs-table tr[data-name="index.html"]').click();
  await waitForText('#fs-stat', 'bytes');
  await page.fill('#fs-range-start', '0');
  await page.fill('#fs-range-end', '99');
  await page.click('#fs-download button[value=preview]');
  await waitForText('#fs-message', 'bytes 0-99/');
  if (screenshot) await page.screenshot({path: screenshot, fullPage: true});
  await context.close();
});

test('a page of a name re-pointed at the loopback address reads nothing', async () => {
  const {context, page} = await newPage();
  const rebound = `http://rebound.example:${new URL(url).port}`;
  const refusal = (host) => ({error: `host not allowed: ${host}`});
  // Typed into the address bar, the name reaches the server and gets only the refusal.
  const direct = await page.goto(`${rebound}/`);
  assert.equal(direct.status(), 403);
  assert.deepEqual(await direct.json(), refusal(new URL(rebound).host));

  // The attacker's page, as its own server handed it out before the name was re-pointed; its
  // calls then go over the network to this server under the attacker's name.
  await page.route(
      `${rebound}/attack.html`,
      (route) => route.fulfill({contentType: 'text/html', body: '<!doctype html><p>hi</p>'}));
  await page.goto(`${rebound}/attack.html`);
  const read = await page.evaluate(async (token) => {
    const paths = ['/', '/js/app.js', '/css/', '/api/info', '/api/fs/list?path=/',
                   `/api/utilities?qv=${token}`, `/cgi-bin/shell.py?command=id&qv=${token}`];
    const out = {};
    for (const path of paths) {
      const r = await fetch(path, {credentials: 'include'});
      out[path] = {status: r.status, body: await r.text()};
    }
    return out;
  }, new URL(url).searchParams.get('qv'));
  for (const [path, {status, body}] of Object.entries(read)) {
    assert.equal(status, 403, path);
    assert.deepEqual(JSON.parse(body), refusal(new URL(rebound).host), path);
  }
  assert.deepEqual(await context.cookies(rebound), [], 'no cookie for the attacker\'s name');
  await context.close();
});

test('a link opened from outside the browser runs nothing without the token', async () => {
  const {context, page} = await newPage();
  await page.goto(url);
  const requests = await wireLog(page);
  const shell = (marker) =>
      `${origin}/cgi-bin/shell.py?command=${encodeURIComponent(`touch ${marker}`)}`;

  // Typed or pasted into the address bar (or opened from another program): the browser sends
  // the cookie and says the request comes from no page at all.
  const cookieOnly = join(work, 'address-bar-marker');
  const refused = await page.goto(shell(cookieOnly));
  const sent = await replyTo(requests, (r) => r.url === shell(cookieOnly), 'the cookie-only link');
  const headers =
      Object.fromEntries(Object.entries(sent.sent).map(([k, v]) => [k.toLowerCase(), v]));
  assert.equal(headers['sec-fetch-site'], 'none');
  assert.match(headers.cookie ?? '', /quovenk_host=/);
  assert.equal(refused.status(), 403);
  assert.match((await refused.json()).error, /open it from the application's page/);
  assert.equal(existsSync(cookieOnly), false);

  // The same link with the token in it is the user's own doing.
  const withToken = join(work, 'address-bar-token-marker');
  const token = new URL(url).searchParams.get('qv');
  const allowed = await page.goto(`${shell(withToken)}&qv=${token}`);
  assert.equal(allowed.status(), 200);
  assert.equal(existsSync(withToken), true);
  await context.close();
});

test('two instances in one browser both keep working', async () => {
  const other = await startServer(join(work, 'app'));
  extraServers.push(other.child);
  const calls = (page) => page.evaluate(async () => {
    const r = await fetch('/api/utilities');
    return r.status;
  });
  const {context, page: first} = await newPage();
  await first.goto(url);
  const second = await context.newPage();
  await second.goto(other.url);
  // The second start replaced the shared cookie; each keeps its own.
  assert.equal(await calls(first), 200, 'first after the second started');
  assert.equal(await calls(second), 200, 'second');
  const third = await context.newPage();
  await third.goto(url);
  assert.equal(await calls(second), 200, 'second after the first was opened again');

  // A page on yet another port of the host overwrites the shared cookie for the API paths.
  const spoiler = await servePage(
      '127.0.0.1', '<script>document.cookie = "quovenk_host=x; Path=/api/"</script>');
  const page = await context.newPage();
  await page.goto(spoiler);
  const names = (await context.cookies(`${origin}/api/`)).map((c) => `${c.name}=${c.value}`);
  assert.ok(names.includes('quovenk_host=x'), names.join());
  assert.equal(await calls(first), 200, 'first after the cookie was spoilt');
  assert.equal(await calls(second), 200, 'second after the cookie was spoilt');
  await context.close();
});

test('a restarted browser works on the printed URL and gets edited files fresh', async () => {
  const app = join(work, 'app');
  const profile = mkdtempSync(join(tmpdir(), 'qv-profile-'));
  // An application folder edited long ago, as most are: its files look stable to a cache.
  const longAgo = new Date(Date.now() - 30 * 24 * 3600 * 1000);
  const script = join(app, 'js', 'fresh.js');
  const edit = (value, when) => {
    writeFileSync(script, `window.fresh = ${value};\n`);
    utimesSync(script, when, when);
  };
  writeFileSync(
      join(app, 'fresh.html'), '<!doctype html><script src="js/fresh.js"></script>');
  edit(1, longAgo);
  for (const file of ['index.html', 'fresh.html', 'js/app.js']) {
    utimesSync(join(app, file), longAgo, longAgo);
  }
  const launch = async () => {
    const context = await chromium.launchPersistentContext(
        profile, {executablePath: '/usr/bin/chromium', args: kBrowserArgs});
    recordReplies(context);
    context.setDefaultTimeout(kStepLimitMs);
    return {context, page: context.pages()[0] ?? await context.newPage()};
  };
  const works = (page) => page.evaluate(() => fetch('/api/utilities').then((r) => r.status));
  const fresh = (page) => page.evaluate(() => window.fresh);
  let context, page;
  try {
    ({context, page} = await launch());
    assert.equal((await page.goto(url)).status(), 200);
    assert.equal(await works(page), 200);
    await page.goto(`${origin}/fresh.html`);
    assert.equal(await fresh(page), 1);
    edit(2, new Date(Date.now() - 60 * 1000));
    await page.reload();
    assert.equal(await fresh(page), 2, 'an edited script is served on reload');
    await context.close();

    ({context, page} = await launch());
    assert.deepEqual(
        (await context.cookies(origin)).map((c) => c.name), [], 'session cookies gone');
    const reopened = await page.goto(url);
    assert.equal(reopened.status(), 200);
    assert.equal(await works(page), 200, 'the printed URL brings the cookie again');
    edit(3, new Date());
    await page.goto(`${origin}/fresh.html`);
    assert.equal(await fresh(page), 3, 'an edited script is served after a restart');
  } finally {
    // A browser of its own: it would outlive the journey if a check failed.
    await context?.close();
    rmSync(profile, {recursive: true, force: true});
  }
});

// Runs git with a clean environment; fails the journey when git does.
function git(args, cwd) {
  const home = join(work, 'git-home');
  mkdirSync(home, {recursive: true});
  const ran = spawnSync('git', args, {
    cwd,
    encoding: 'utf8',
    env: {
      PATH: process.env.PATH,
      HOME: home,
      GIT_CONFIG_NOSYSTEM: '1',
      GIT_AUTHOR_NAME: 'Tester',
      GIT_AUTHOR_EMAIL: 'tester@example.test',
      GIT_COMMITTER_NAME: 'Tester',
      GIT_COMMITTER_EMAIL: 'tester@example.test',
    },
  });
  assert.equal(ran.status, 0, `git ${args.join(' ')}: ${ran.stderr}`);
}

test('gitweb, with only its configuration set, leads from page to page by its links', async () => {
  // The repositories and gitweb's configuration live outside the application folder.
  const repos = join(work, 'repos');
  git(['init', '-q', '--bare', '-b', 'main', join(repos, 'proj.git')], work);
  const seed = join(work, 'seed');
  git(['init', '-q', '-b', 'main', seed], work);
  writeFileSync(join(seed, 'README'), 'hello from proj\n');
  git(['add', 'README'], seed);
  git(['commit', '-q', '-m', 'seed commit'], seed);
  git(['push', '-q', join(repos, 'proj.git'), 'main'], seed);
  writeFileSync(join(work, 'gitweb.conf'), `our $projectroot = '${repos}';\n`);
  writeFileSync(
      join(work, 'app/cgi-bin/gitweb.sh'),
      `#!/bin/sh\nGITWEB_CONFIG='${join(work, 'gitweb.conf')}' ` +
          'exec /usr/share/gitweb/gitweb.cgi\n',
      {mode: 0o755});

  const {context, page} = await newPage();
  const token = new URL(url).searchParams.get('qv');
  // Opened with the token, as a link from outside the browser must be; the clicks that follow
  // are the page's own requests, which the cookie serves.
  assert.equal((await page.goto(`${origin}/cgi-bin/gitweb.sh?qv=${token}`)).status(), 200);
  await page.getByRole('link', {name: 'proj.git', exact: true}).first().click();
  await page.waitForURL(/\/cgi-bin\/gitweb\.sh\?p=proj\.git;a=summary/);
  assert.match(await page.locator('body').innerText(), /seed commit/);
  await page.locator('a', {hasText: /^tree$/}).first().click();
  await page.waitForURL(/\/cgi-bin\/gitweb\.sh\?p=proj\.git;a=tree/);
  await page.getByRole('link', {name: 'README', exact: true}).first().click();
  await page.waitForURL(/\/cgi-bin\/gitweb\.sh\?p=proj\.git;a=blob/);
  assert.match(await page.locator('div.page_body').innerText(), /hello\sfrom\sproj/);
  assert.doesNotMatch(page.url(), /qv=/, 'the token went nowhere with the links');
  await context.close();
});

test('an EventSource gets each event of a script as the script writes it', async () => {
  // The script writes its next event only once the journey has seen the one before and
  // created the gate file for it: only a reply that streams lets the exchange finish.
  const gates = mkdtempSync(join(work, 'gates-'));
  writeFileSync(
      join(work, 'app/cgi-bin/events.sh'),
      '#!/bin/sh\nprintf \'Content-Type: text/event-stream\\n\\n\'\n' +
          'for i in 1 2 3; do\n' +
          '  printf \'data: event %s\\n\\n\' $i\n' +
          `  while [ ! -e '${gates}'/$i ]; do sleep 0.05; done\n` +
          'done\n',
      {mode: 0o755});
  const {context, page} = await newPage();
  await page.goto(url);
  await page.evaluate(() => {
    window.events = [];
    window.source = new EventSource('/cgi-bin/events.sh');
    window.source.onmessage = (e) => {
      window.events.push(e.data);
      if (window.events.length === 3) window.source.close();
    };
  });
  for (let i = 1; i <= 3; i++) {
    await page.waitForFunction((n) => window.events.length >= n, i);
    assert.deepEqual(
        await page.evaluate(() => window.events),
        Array.from({length: i}, (_, k) => `event ${k + 1}`));
    writeFileSync(join(gates, String(i)), '');
  }
  await context.close();
});
