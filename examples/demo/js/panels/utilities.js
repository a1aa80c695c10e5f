// Utility scripts: the list from /api/utilities; each module is loaded on demand with import().
import * as api from '../api.js';
import {$, busy, el, showError} from '../ui.js';

/** One line per export: "now  function()", "count  function(1 argument)", "title  string". */
function describeExports(module) {
  return Object.entries(module).map(([name, value]) => {
    const n = typeof value === 'function' ? value.length : 0;
    const kind = typeof value === 'function' ?
        `function(${n ? `${n} argument${n > 1 ? 's' : ''}` : ''})` :
        typeof value;
    return el('li', {}, el('code', {}, name), ' ', el('span', {className: 'muted'}, kind));
  });
}

/** A value as text: strings as they are, small objects on one line, others indented. */
function show(value) {
  if (typeof value === 'string') return value;
  const line = JSON.stringify(value);
  return line.length <= 60 ? line : JSON.stringify(value, null, 2);
}

/** Loads the module at `path` and shows its description, its exports and a run() button. */
async function open(path, output) {
  // Paths in the list are relative to the application's root, like the page itself.
  const module = await import(new URL(path, document.baseURI).href);
  const parts = [];
  if (typeof module.description === 'string') parts.push(el('p', {}, module.description));
  parts.push(el('ul', {className: 'exports'}, ...describeExports(module)));
  if (typeof module.run === 'function') {
    const result = el('pre', {className: 'console small'});
    const runButton = el('button', {type: 'button', className: 'primary'}, 'run()');
    runButton.onclick = () => busy(runButton, async () => {
      try {
        result.textContent = show(await module.run());
      } catch (err) {
        showError(result, err);
      }
    });
    parts.push(el('div', {className: 'actions'}, runButton), result);
  }
  output.replaceChildren(...parts);
}

// One utility is open at a time; its button closes it again.
function closeAll() {
  for (const li of $('utilities').children) {
    li.querySelector('.utility-output')?.replaceChildren();
    const button = li.querySelector('.utility-head button');
    if (button) button.textContent = 'Load';
  }
}

function item(path) {
  const output = el('div', {className: 'utility-output'});
  const load = el('button', {type: 'button'}, 'Load');
  load.onclick = () => busy(load, async () => {
    const wasOpen = load.textContent === 'Close';
    closeAll();
    if (wasOpen) return;
    try {
      await open(path, output);
      load.textContent = 'Close';
    } catch (err) {
      showError(output, err);
    }
  });
  return el('li', {}, el('div', {className: 'utility-head'}, el('code', {}, path), load), output);
}

export async function init() {
  const list = $('utilities');
  try {
    const paths = await api.utilities();
    if (paths.length === 0) {
      list.replaceChildren(el('li', {className: 'muted'}, 'No js/utility-*.js scripts.'));
    } else {
      list.replaceChildren(...paths.map(item));
    }
  } catch (err) {
    showError(list, err);
  }
}
