// Terminal: the user's shell on a pseudo-terminal (api.proc.start with pty), drawn by xterm.js.
// Keys go to the shell as its input, the panel's size becomes the terminal's rows and columns,
// and the shell outlives the page: after a reload the page reads its output again from the start
// (the server keeps the newest 1 MiB), so the screen and its history come back.
import * as api from '../api.js';
import {$, badge, busy, hide, showError} from '../ui.js';

// The shell the page shows, remembered across reloads (and shared by the browser's tabs).
const kSessionKey = 'quovenk-demo-terminal';
// xterm.js and its fit add-on, which scripts/install-deps copies into the example.
const kWidget = new URL('../../vendor/xterm/', import.meta.url);
// The user's shell: $SHELL of the server's environment, else the one in the password entry,
// else /bin/sh. exec: the shell takes the place of the sh that chose it, as the session leader.
const kShell = 'shell="${SHELL:-$(getent passwd "$(id -u)" | cut -d: -f7)}"; ' +
    '[ -x "$shell" ] || shell=/bin/sh; exec "$shell"';

let widget = null;  // { Terminal, FitAddon } once loaded
let term = null;
let fit = null;
let session = null;  // { id, running, reader: AbortController }
let pending = '';    // keys not sent yet: one write at a time keeps them in order
let sending = false;
let sizing = false;
let replaying = 0;  // writes of the output a reload replays, not parsed yet

/** Loads the widget and its style sheet; null when the example has no copy of it. */
async function loadWidget() {
  try {
    const [{Terminal}, {FitAddon}] = await Promise.all([
      import(new URL('xterm.mjs', kWidget).href),
      import(new URL('addon-fit.mjs', kWidget).href),
    ]);
    await new Promise((resolve, reject) => {
      const link = Object.assign(
          document.createElement('link'),
          {rel: 'stylesheet', href: new URL('xterm.css', kWidget).href});
      link.onload = resolve;
      link.onerror = () => reject(new Error('xterm.css did not load'));
      document.head.append(link);
    });
    return {Terminal, FitAddon};
  } catch {
    return null;
  }
}

function ensureTerminal() {
  if (term) return;
  $('term-frame').hidden = false;
  const style = getComputedStyle(document.documentElement);
  term = new widget.Terminal({
    cursorBlink: true,
    fontFamily: style.getPropertyValue('--mono'),
    fontSize: 13,
    scrollback: 5000,
    theme: {
      background: style.getPropertyValue('--console').trim(),
      foreground: style.getPropertyValue('--console-ink').trim(),
    },
  });
  fit = new widget.FitAddon();
  term.loadAddon(fit);
  term.open($('term-screen'));
  $('term-screen').terminal = term;  // the browser tests read the screen through it
  term.onData(type);
  term.onResize(sendSize);
  new ResizeObserver(() => fit.fit()).observe($('term-screen'));
  fit.fit();
}

/** Sends what the user typed, in order; keys typed during a write go with the next one. */
async function type(data) {
  // xterm answers queries in the output (cursor position, device attributes) as if typed:
  // answers to the replayed past would land in the live shell's input.
  if (!session?.running || replaying > 0) return;
  pending += data;
  if (sending) return;
  sending = true;
  while (pending && session?.running) {
    const keys = pending;
    pending = '';
    try {
      await api.proc.input(session.id, keys);
    } catch (err) {
      showError($('term-error'), err);
    }
  }
  pending = '';
  sending = false;
}

/** Tells the server the terminal's size until the size it last heard is the current one. */
async function sendSize() {
  const screen = $('term-screen');
  if (!session?.running || sizing) return;
  sizing = true;
  while (session?.running && screen.dataset.size !== `${term.rows} ${term.cols}`) {
    const {id} = session;
    const [rows, cols] = [term.rows, term.cols];
    try {
      await api.proc.resize(id, rows, cols);
      if (session?.id === id) screen.dataset.size = `${rows} ${cols}`;
    } catch (err) {
      if (session?.id === id) showError($('term-error'), err);  // else it ended meanwhile
      break;
    }
  }
  sizing = false;
}

function showRunning(running) {
  $('term-open').disabled = running;
  $('term-end').disabled = !running;
}

/**
 * Shows session `id` from its first kept byte on; `size` is the one it was started with, and
 * `focus` gives it the keyboard (when the user opened it, not when a reload found it).
 */
async function attach(id, {size = '', focus = false} = {}) {
  session?.reader.abort();
  const me = {id, running: true, reader: new AbortController()};
  session = me;
  localStorage.setItem(kSessionKey, id);
  ensureTerminal();
  term.reset();
  $('term-screen').dataset.size = size;
  $('term-status').replaceChildren(badge('running', 'info'));
  hide($('term-error'));
  showRunning(true);
  sendSize();
  if (focus) term.focus();
  // What comes in with the first event, before the stream's first pause, is the past replayed.
  let past = null;
  let ended = false;
  try {
    for await (const event of api.proc.output(id, {signal: me.reader.signal})) {
      if (past === null) {
        past = true;
        setTimeout(() => (past = false));
      }
      if ('output' in event) {
        if (past) {
          replaying++;
          term.write(event.output, () => replaying--);
        } else {
          term.write(event.output);
        }
      } else if ('skipped' in event) {
        term.write(`\x1b[2m[${event.skipped} earlier bytes are no longer kept]\x1b[0m\r\n`);
      } else if ('exitCode' in event) {
        ended = true;
        const how = event.signal ? `signal ${event.signal}` : `exit ${event.exitCode}`;
        term.write(`\r\n\x1b[2m[the shell ended: ${how}]\x1b[0m\r\n`);
        $('term-status').replaceChildren(badge(how, event.exitCode === 0 ? 'ok' : 'warn'));
      }
    }
  } catch (err) {
    if (err?.name === 'AbortError') return;  // ended by the page, or another shell is shown
    ended = err?.status === 404;
    $('term-status').replaceChildren();
    showError($('term-error'), err);
  } finally {
    if (session === me) {
      me.running = false;
      showRunning(false);
      if (ended) localStorage.removeItem(kSessionKey);
    }
  }
}

async function open(event) {
  hide($('term-error'));
  ensureTerminal();
  try {
    const {id} = await busy(event.currentTarget, () => api.proc.start({
      command: kShell,
      pty: true,
      rows: term.rows,
      cols: term.cols,
      env: {COLORTERM: 'truecolor'},
    }));
    attach(id, {size: `${term.rows} ${term.cols}`, focus: true});
  } catch (err) {
    showError($('term-error'), err);
    showRunning(false);
  }
}

/** Ends the shell: deletes the session, which kills it and every job it started. */
async function end() {
  if (!session?.running) return;
  const {id, reader} = session;
  session.running = false;
  reader.abort();
  localStorage.removeItem(kSessionKey);
  showRunning(false);
  try {
    await api.proc.remove(id);
    term.write('\r\n\x1b[2m[the shell was ended]\x1b[0m\r\n');
    $('term-status').replaceChildren(badge('ended', 'warn'));
  } catch (err) {
    showError($('term-error'), err);
  }
}

export async function init() {
  showRunning(true);
  $('term-end').disabled = true;
  widget = await loadWidget();
  if (!widget) {
    $('term-message').textContent =
        'The terminal widget is not in this folder (vendor/xterm/ is missing): ' +
        'scripts/install-deps puts it there.';
    $('term-message').classList.add('error');
    return;
  }
  $('term-open').addEventListener('click', open);
  $('term-end').addEventListener('click', end);
  // After a reload: the shell the page was showing, found again with its whole screen.
  const remembered = localStorage.getItem(kSessionKey);
  let sessions = [];
  try {
    if (remembered) sessions = await api.proc.list();
  } catch (err) {
    showError($('term-error'), err);  // the shell may run on: the next reload looks again
    showRunning(false);
    return;
  }
  if (sessions.some((s) => s.id === remembered && s.running)) {
    attach(remembered);
  } else {
    localStorage.removeItem(kSessionKey);
    showRunning(false);
  }
}
