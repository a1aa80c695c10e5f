// Real-browser journeys: Chromium, driven by playwright-core, against the built server serving
// the example application. QV_BINARY names the program, QV_DEMO the application folder and
// QV_SCREENSHOT where the example's screenshot goes.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, existsSync, writeFileSync, cpSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const kStartLimitMs = 15000;
const binary = process.env.QV_BINARY;
const demo = process.env.QV_DEMO;
const screenshot = process.env.QV_SCREENSHOT;

let work;
let server;
let url;
let origin;
let browser;
let others = [];

function startServer(folder) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, ['-port', '0', '-no-browser', '-dir', folder], {
      cwd: work,
      env: { ...process.env, XDG_CONFIG_HOME: join(work, 'config'), DISPLAY: '' },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    const timer = setTimeout(() => reject(new Error(`no banner: ${out}`)), kStartLimitMs);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = out.match(/→ (http:\/\/127\.0\.0\.1:\d+\/\?qv=[0-9a-f]{32})/);
      if (match) {
        clearTimeout(timer);
        resolve({ child, url: match[1] });
      }
    });
    child.stderr.on('data', () => {});
    child.on('exit', (code) => reject(new Error(`server exited with ${code}: ${out}`)));
  });
}

// A tiny page server for another origin, serving `html` at "/".
function servePage(host, html) {
  return new Promise((resolve) => {
    const page = createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(html);
    });
    page.listen(0, '127.0.0.1', () => {
      others.push(page);
      resolve(`http://${host}:${page.address().port}/`);
    });
  });
}

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'qv-browser-'));
  const app = join(work, 'app');
  cpSync(demo, app, { recursive: true });
  writeFileSync(join(work, 'sample.txt'), '0123456789');
  ({ child: server, url } = await startServer(app));
  origin = new URL(url).origin;
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
});

after(async () => {
  await browser?.close();
  server?.kill('SIGKILL');
  for (const page of others) page.close();
  rmSync(work, { recursive: true, force: true });
});

test('the printed URL opens the application and its own calls need no token', async () => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const response = await page.goto(url);
  assert.equal(response.status(), 200);
  const cookies = await context.cookies(origin);
  const cookie = cookies.find((c) => c.name === 'quovenk_host');
  assert.ok(cookie, 'token cookie set');
  assert.equal(cookie.httpOnly, true);
  assert.equal(cookie.sameSite, 'Lax');

  const results = await page.evaluate(async () => {
    const post = (path, body) =>
      fetch(path, { method: 'POST', body: JSON.stringify(body) }).then((r) => r.json());
    const exec = await post('/api/exec', { command: 'echo hi from $0' });
    const list = await fetch('/api/fs/list?path=.').then((r) => r.json());
    const write = await post('/api/fs/write', { path: 'note.txt', content: 'written by the page' });
    const read = await fetch('/api/fs/read?path=note.txt').then((r) => r.text());
    const cgi = await fetch('/cgi-bin/hello.sh?x=1').then((r) => r.text());
    return { exec, names: list.entries.map((e) => e.name), write, read, cgi };
  });
  assert.equal(results.exec.stdout, 'hi from /bin/sh\n');
  assert.equal(results.exec.exitCode, 0);
  assert.ok(results.names.includes('sample.txt'));
  assert.equal(results.write.bytes, 19);
  assert.equal(results.read, 'written by the page');
  assert.match(results.cgi, /Hello from .*hello\.sh, method GET/);

  await page.waitForSelector('#utilities li');
  if (screenshot) await page.screenshot({ path: screenshot, fullPage: true });
  await context.close();
});

test('a page of another site is refused at every door and runs nothing', async () => {
  const marker = join(work, 'cross-site-marker');
  const target = `${origin}/api/exec`;
  const command = JSON.stringify({ command: `touch ${marker}` });
  const attacker = await servePage('localhost', `<!doctype html>
    <form id="f" method="POST" action="${target}" enctype="text/plain" target="frame">
      <input name='${command.slice(0, -2)}' value='"}'>
    </form>
    <iframe name="frame"></iframe>
    <iframe id="api" src="${origin}/api/utilities"></iframe>
    <script>
      window.fetchResult = fetch(${JSON.stringify(target)}, {
        method: 'POST', credentials: 'include', mode: 'no-cors', body: ${JSON.stringify(command)},
      }).then(() => 'sent', (e) => 'failed: ' + e.message);
    </script>`);

  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(url);  // the browser holds the cookie from now on
  const statuses = [];
  page.on('response', (r) => {
    if (r.url().startsWith(origin)) statuses.push([r.url(), r.status()]);
  });
  await page.goto(attacker);
  await page.evaluate(() => window.fetchResult);
  await Promise.all([
    page.waitForResponse((r) => r.url() === target && r.request().method() === 'POST' &&
      r.request().resourceType() === 'document'),
    page.evaluate(() => document.getElementById('f').submit()),
  ]);
  await page.waitForResponse((r) => r.url() === `${origin}/api/utilities`).catch(() => {});
  assert.ok(statuses.length >= 2, JSON.stringify(statuses));
  for (const [where, status] of statuses) assert.equal(status, 403, where);
  assert.equal(existsSync(marker), false);
  await context.close();
});

test('a page on another port of the same host is refused at the API', async () => {
  const marker = join(work, 'same-site-marker');
  const sameSite = await servePage('127.0.0.1', '<!doctype html><p>neighbour</p>');
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(url);
  await page.goto(sameSite);
  const status = await page.evaluate(async ([target, body]) => {
    try {
      const r = await fetch(target, { method: 'POST', credentials: 'include', body });
      return r.status;
    } catch (e) {
      return 'blocked: ' + e.message;
    }
  }, [`${origin}/api/exec`, JSON.stringify({ command: `touch ${marker}` })]);
  // The reply carries no CORS headers, so the page cannot read it; what counts is that the
  // server refused and nothing ran.
  assert.ok(status === 403 || String(status).startsWith('blocked'), String(status));
  assert.equal(existsSync(marker), false);
  await context.close();
});

test('a download through the read endpoint honours a range', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(url);
  const part = await page.evaluate(async () => {
    const r = await fetch('/api/fs/read?path=sample.txt', { headers: { Range: 'bytes=2-5' } });
    return { status: r.status, range: r.headers.get('Content-Range'), text: await r.text() };
  });
  assert.deepEqual(part, { status: 206, range: 'bytes 2-5/10', text: '2345' });
  await context.close();
});
