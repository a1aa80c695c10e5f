// Command runner: a form around api.execStream, which shows the output while the command runs
// and stops it with the Stop button.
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
];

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
  $('exec-cwd').value = '';
}

function showResult(result) {
  const status = [
    badge(`exit ${result.exitCode}`, result.exitCode === 0 ? 'ok' : 'fail'),
    badge(`${result.durationMs} ms`),
  ];
  if (result.timedOut) status.push(badge('timed out', 'warn'));
  $('exec-status').replaceChildren(...status);
  if (result.error) showError($('exec-error'), new Error(result.error));
}

let running = null;  // the AbortController of the command under way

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
  const stop = $('exec-stop');
  try {
    const env = parseEnv($('exec-env').value);
    if (Object.keys(env).length) request.env = env;
    $('exec-status').replaceChildren(badge('running…'));
    $('exec-stdout').textContent = '';
    $('exec-stderr').textContent = '';
    running = new AbortController();
    stop.disabled = false;
    await busy(event.submitter, async () => {
      for await (const output of api.execStream(request, {signal: running.signal})) {
        if ('stdout' in output) $('exec-stdout').append(output.stdout);
        else if ('stderr' in output) $('exec-stderr').append(output.stderr);
        else showResult(output);
      }
    });
  } catch (err) {
    if (err?.name === 'AbortError') {
      $('exec-status').replaceChildren(badge('stopped', 'warn'));
    } else {
      $('exec-status').replaceChildren();
      showError($('exec-error'), err);
    }
  } finally {
    running = null;
    stop.disabled = true;
  }
}

export function init() {
  for (const preset of kPresets) {
    const onclick = () => fill(preset);
    $('exec-presets')
        .append(el('button', {type: 'button', className: 'chip', onclick}, preset.label));
  }
  $('exec-form').addEventListener('submit', run);
  // Aborting the fetch closes the connection; the server then stops the command.
  $('exec-stop').addEventListener('click', () => running?.abort());
}
