// Command runner: runs each command as a session (api.proc), so that it survives a reload of
// the page: the output is read from the server, which keeps it, and the page finds the command
// it was following again. The list below shows every session; Stop deletes the one shown.
import * as api from '../api.js';
import {$, badge, busy, el, hide, showError} from '../ui.js';

const kPresets = [
  {label: 'uname', command: 'uname -srm; echo "hello from $(id -un)"'},
  {label: 'ls -la', command: 'ls -la'},
  {label: 'stdin → wc', command: 'wc -l -w', stdin: 'one two\nthree four five\n'},
  {label: 'env', command: 'echo "$GREETING from $(pwd)"', env: 'GREETING=Hello'},
  {label: 'exit 3', command: 'echo about to fail >&2; exit 3'},
  {label: 'time-out', command: 'echo started; sleep 5; echo never', timeoutMs: '1000'},
  {label: 'live', command: 'for i in 1 2 3 4 5; do echo "step $i"; sleep 1; done'},
  {label: 'talk (keep input open)', command: 'while read line; do echo "you said: $line"; done',
   keepOpen: true},
];

// The session the page shows, remembered across reloads.
const kShownKey = 'quovenk-demo-session';

/** "A=1\nB=two" -> { A: '1', B: 'two' }; blank lines and # comments are skipped. */
function parseEnv(text) {
  const env = {};
  text.split('\n').forEach((line, i) => {
    if (line.trim() === '' || line.trimStart().startsWith('#')) return;
    const eq = line.indexOf('=');
    if (eq <= 0) throw new Error(`environment line ${i + 1}: expected KEY=value, got "${line}"`);
    env[line.slice(0, eq).trim()] = line.slice(eq + 1);
  });
  return env;
}

function fill(preset) {
  $('exec-command').value = preset.command;
  $('exec-stdin').value = preset.stdin ?? '';
  $('exec-env').value = preset.env ?? '';
  $('exec-timeout').value = preset.timeoutMs ?? '';
  $('exec-keep-open').checked = preset.keepOpen ?? false;
  $('exec-cwd').value = '';
}

function endBadges(end) {
  const status = [
    badge(`exit ${end.exitCode}`, end.exitCode === 0 ? 'ok' : 'fail'),
    badge(`${end.durationMs} ms`),
  ];
  if (end.signal) status.push(badge(`signal ${end.signal}`, 'warn'));
  if (end.timedOut) status.push(badge('timed out', 'warn'));
  return status;
}

// What the page follows: the session's id and the reader's AbortController.
let shown = null;

function setRunning(running) {
  $('exec-stop').disabled = !running;
  $('exec-send').disabled = !running;
  $('exec-eof').disabled = !running;
  $('exec-input').disabled = !running;
}

/**
 * Shows session `id`: its output from the start (the server keeps the newest 1 MiB), then as
 * it comes, then how it ended. Another session shown before is left running.
 */
async function follow(id) {
  shown?.reader.abort();
  const me = {id, reader: new AbortController()};
  shown = me;
  localStorage.setItem(kShownKey, id);
  $('exec-stdout').textContent = '';
  $('exec-stderr').textContent = '';
  $('exec-status').replaceChildren(badge('running…'));
  hide($('exec-error'));
  setRunning(true);
  try {
    for await (const event of api.proc.output(id, {signal: me.reader.signal})) {
      if ('stdout' in event) $('exec-stdout').append(event.stdout);
      else if ('stderr' in event) $('exec-stderr').append(event.stderr);
      else if ('output' in event) $('exec-stdout').append(event.output);  // a terminal's
      else if ('skipped' in event) $('exec-stdout').append(`[${event.skipped} bytes no longer kept]\n`);
      else if ('exitCode' in event) $('exec-status').replaceChildren(...endBadges(event));
    }
  } catch (err) {
    if (err?.name === 'AbortError') return;  // the page shows something else now
    if (err?.status === 404) localStorage.removeItem(kShownKey);
    $('exec-status').replaceChildren();
    showError($('exec-error'), err);
  } finally {
    if (shown === me) {
      setRunning(false);
      refreshList();
    }
  }
}

async function run(event) {
  event.preventDefault();
  const request = {command: $('exec-command').value};
  const cwd = $('exec-cwd').value.trim();
  const timeout = $('exec-timeout').value;
  const stdin = $('exec-stdin').value;
  if (cwd) request.cwd = cwd;
  if (timeout) request.timeoutMs = Number(timeout);
  if (stdin) request.stdin = stdin;
  hide($('exec-error'));
  try {
    const env = parseEnv($('exec-env').value);
    if (Object.keys(env).length) request.env = env;
    const {id} = await busy(event.submitter, () => api.proc.start(request));
    // Programs that read to the end of their input (wc, cat) end once it is closed.
    if (!$('exec-keep-open').checked) await api.proc.eof(id);
    refreshList();
    await follow(id);
  } catch (err) {
    $('exec-status').replaceChildren();
    showError($('exec-error'), err);
  }
}

/** Stop: deletes the session shown, which kills the command and everything it started. */
async function stop() {
  if (!shown) return;
  const {id, reader} = shown;
  shown = null;
  reader.abort();
  localStorage.removeItem(kShownKey);
  setRunning(false);
  try {
    await api.proc.remove(id);
    $('exec-status').replaceChildren(badge('stopped', 'warn'));
  } catch (err) {
    showError($('exec-error'), err);
  }
  refreshList();
}

async function send(event) {
  event.preventDefault();
  if (!shown) return;
  const line = `${$('exec-input').value}\n`;
  $('exec-input').value = '';
  try {
    await api.proc.input(shown.id, line);
  } catch (err) {
    showError($('exec-error'), err);
  }
}

async function closeInput() {
  if (!shown) return;
  try {
    await api.proc.eof(shown.id);
  } catch (err) {
    showError($('exec-error'), err);
  }
}

/** The list of sessions, newest first, each with Show and Delete. */
async function refreshList() {
  let sessions;
  try {
    sessions = await api.proc.list();
  } catch {
    return;  // the next start or end tries again
  }
  const items = sessions.reverse().map((s) => {
    const state = s.running ? badge('running', 'info') :
                              badge(s.signal ? `signal ${s.signal}` : `exit ${s.exitCode}`,
                                    s.exitCode === 0 ? 'ok' : 'fail');
    const show = el('button', {type: 'button', className: 'chip', onclick: () => follow(s.id)},
                    'Show');
    const remove = el('button', {
      type: 'button',
      className: 'chip',
      onclick: async () => {
        if (shown?.id === s.id) return stop();
        await api.proc.remove(s.id).catch(() => {});
        refreshList();
      },
    }, 'Delete');
    const item = el('li', {}, state, el('code', {}, s.command), show, remove);
    item.dataset.id = s.id;
    return item;
  });
  $('exec-sessions').replaceChildren(...items);
  $('exec-sessions-none').hidden = items.length > 0;
}

export function init() {
  for (const preset of kPresets) {
    const onclick = () => fill(preset);
    $('exec-presets')
        .append(el('button', {type: 'button', className: 'chip', onclick}, preset.label));
  }
  $('exec-form').addEventListener('submit', run);
  $('exec-stop').addEventListener('click', stop);
  $('exec-input-form').addEventListener('submit', send);
  $('exec-eof').addEventListener('click', closeInput);
  setRunning(false);
  // After a reload: the command the page was showing, found again with its whole output.
  const remembered = localStorage.getItem(kShownKey);
  api.proc.list().then((sessions) => {
    if (remembered && sessions.some((s) => s.id === remembered)) follow(remembered);
    else localStorage.removeItem(kShownKey);
  }).catch(() => {}).finally(refreshList);
}
