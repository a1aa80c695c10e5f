// A development server in front: a real Vite serves the application folder with hot reload and
// proxies /api and /cgi-bin to quovenkHost, so page and API share one origin and the server's
// Host, cookie and Fetch Metadata rules hold as they are. Chromium runs the page.

import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import {copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {dirname, join} from 'node:path';
import {after, before, test} from 'node:test';
import {fileURLToPath} from 'node:url';
import {chromium} from 'playwright-core';
import {createServer} from 'vite';

const kStartLimitMs = 15000;  // for the server to print its banner
const kStepLimitMs = 10000;   // for any one browser action or awaited event
const binary = process.env.QV_BINARY;
const client = join(dirname(fileURLToPath(import.meta.url)), '../../clients/js/quovenkhost.js');

// As in the other journeys: Chromium stays off the network; rebound.example stands for a name
// that is not a loopback name but reaches 127.0.0.1.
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
  '--no-pings',
];

let work;
let app;
let server;
let serverLog = '';
let url;         // the URL the server printed, token included
let serverPort;  // the server's own port
let vite;
let devOrigin;  // the development server's origin, http://127.0.0.1:<port>
let browser;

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
        resolve({child, url: match[1]});
      }
    });
    child.stderr.on('data', (chunk) => (serverLog += chunk));
    child.on('exit', (code) => reject(new Error(`server exited with ${code}: ${out}${serverLog}`)));
  });
}

// The application: a page whose module renders a message module and takes its updates hot.
function writeApp() {
  mkdirSync(join(app, 'js'), {recursive: true});
  mkdirSync(join(app, 'cgi-bin'), {recursive: true});
  copyFileSync(client, join(app, 'js/api.js'));
  writeFileSync(join(app, 'index.html'), `<!doctype html>
<title>dev</title>
<p id="message"></p>
<script type="module" src="/js/main.js"></script>
`);
  writeFileSync(join(app, 'js/message.js'), 'export const message = "first";\n');
  writeFileSync(join(app, 'js/main.js'), `import {message} from './message.js';
import * as api from './api.js';
window.api = api;
const show = (text) => (document.getElementById('message').textContent = text);
show(message);
if (import.meta.hot) import.meta.hot.accept('./message.js', (m) => show(m.message));
`);
  writeFileSync(join(app, 'cgi-bin/hello.sh'),
                '#!/bin/sh\nprintf "Content-Type: text/plain\\n\\nhello from cgi\\n"\n',
                {mode: 0o755});
}

async function newPage() {
  const context = await browser.newContext();
  context.setDefaultTimeout(kStepLimitMs);
  const page = await context.newPage();
  page.on('pageerror', (err) => console.error(`page error: ${err.message}`));
  return {context, page};
}

// An API call made by the page's own client: its result, or the error's status, code and hint.
function callApi(page) {
  return page.evaluate(async () => {
    try {
      return {utilities: await window.api.utilities()};
    } catch (err) {
      return {status: err.status, code: err.code, hint: err.hint, message: err.message};
    }
  });
}

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'qv-vite-'));
  app = join(work, 'app');
  writeApp();
  ({child: server, url} = await startServer(app));
  serverPort = new URL(url).port;
  const target = `http://127.0.0.1:${serverPort}`;
  vite = await createServer({
    root: app,
    configFile: false,
    logLevel: 'silent',
    clearScreen: false,
    server: {
      host: '127.0.0.1',
      port: 0,
      // Only so that the journey can show the server refusing a name that is not a loopback one.
      allowedHosts: ['rebound.example'],
      // The proxy keeps the browser's Host (no changeOrigin), cookies and Sec-Fetch-* headers.
      proxy: {'/api': {target}, '/cgi-bin': {target}},
    },
  });
  await vite.listen();
  devOrigin = `http://127.0.0.1:${vite.httpServer.address().port}`;
  browser = await chromium.launch({executablePath: '/usr/bin/chromium', args: kBrowserArgs});
});

after(async () => {
  await browser?.close();
  await vite?.close();
  server?.kill('SIGKILL');
  rmSync(work, {recursive: true, force: true});
});

test('a page of the development server reloads hot and its API calls go through', async () => {
  const {context, page} = await newPage();
  // The printed URL once, under the host name the development server is opened with: the
  // cookie is per host name, not per port, so the development server's page carries it too.
  await page.goto(url);
  await page.goto(`${devOrigin}/`);
  await page.locator('#message', {hasText: 'first'}).waitFor();
  assert.deepEqual(await callApi(page), {utilities: []});
  const cgi = await page.evaluate(() => fetch('/cgi-bin/hello.sh').then((r) => r.text()));
  assert.equal(cgi, 'hello from cgi\n');

  // An edited module is swapped in without reloading the page, and the API still answers.
  await page.evaluate(() => (window.sameDocument = true));
  writeFileSync(join(app, 'js/message.js'), 'export const message = "edited";\n');
  await page.locator('#message', {hasText: 'edited'}).waitFor();
  assert.equal(await page.evaluate(() => window.sameDocument), true);
  writeFileSync(join(app, 'js/utility-new.js'), '');
  assert.deepEqual(await callApi(page), {utilities: ['js/utility-new.js']});
  await context.close();
});

test('behind the development server the server still refuses what it refuses', async () => {
  // No cookie: the page was never opened from the printed URL. The client's hint says how to
  // get on, the development flag included.
  {
    const {context, page} = await newPage();
    await page.goto(`${devOrigin}/`);
    await page.locator('#message').waitFor({state: 'attached'});
    const refused = await callApi(page);
    assert.equal(refused.status, 401);
    assert.equal(refused.code, 'token');
    assert.match(refused.hint, /open that URL/);
    assert.match(refused.hint, /-keep-token/);
    await context.close();
  }

  const {context, page} = await newPage();
  await page.goto(url);

  // The address bar through the proxy: the cookie alone opens nothing from outside a page.
  const typed = await page.goto(`${devOrigin}/api/utilities`);
  assert.equal(typed.status(), 403);
  assert.match((await typed.json()).error, /open it from the application's page/);

  // The development server's page calling the server's own port is another origin of the
  // same site: refused, cookie or not.
  await page.goto(`${devOrigin}/`);
  await page.locator('#message', {hasText: /./}).waitFor();
  const serverOrigin = new URL(url).origin;
  const direct = page.waitForResponse((r) => r.url().startsWith(`${serverOrigin}/api/`));
  await page.evaluate(
      (target) => fetch(`${target}/api/utilities`, {mode: 'no-cors', credentials: 'include'}),
      serverOrigin);
  assert.equal((await direct).status(), 403);

  // A name that is not a loopback name, kept by the proxy: the server refuses it.
  const reboundOrigin = devOrigin.replace('127.0.0.1', 'rebound.example');
  await page.goto(`${reboundOrigin}/`);
  await page.locator('#message', {hasText: /./}).waitFor();
  const rebound = await callApi(page);
  assert.equal(rebound.status, 403);
  assert.equal(rebound.code, 'host');
  await context.close();
});
