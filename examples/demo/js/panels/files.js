// File browser: list, stat, ranged download, write, upload, mkdir, delete and rename; a text
// file opens in the editor panel.
// The server takes paths as sent and resolves relative ones against its own working
// directory, so this panel always sends absolute paths built from the listed folder.
// The folder on show is followed with api.watch: what a command or another program changes
// there shows up without a click, and the selected file says when it changed on disk.
import * as api from '../api.js';
import {openFile} from './editor.js';
import {$, busy, el, formatBytes, formatTime, hide, icon, showError, showOk} from '../ui.js';

let here = '';        // absolute path of the folder on show
let selected = null;  // { name, path, dir } of the selected row
let appFolder = '';   // absolute path of the application folder
let homeFolder = '';  // the server's home directory, from /api/info
let following = null; // AbortController of the watch of the folder on show
let relisting = null; // timer of the next listing after changes
let opening = 0;      // counts the folders asked for: a listing that comes back late is dropped

/** `name` inside the folder `dir`; a name that starts with "/" is a path of its own. */
function join(dir, name) {
  if (name.startsWith('/')) return name;
  return dir.endsWith('/') ? dir + name : `${dir}/${name}`;
}

const parent = (dir) => dir.slice(0, Math.max(dir.lastIndexOf('/'), 1));
const message = () => $('fs-message');

function row(entry) {
  const kind = entry.mode.startsWith('L') ? 'link' : entry.dir ? 'dir' : 'file';
  const name =
      el('button', {type: 'button', className: 'name-button', title: entry.dir ? 'Open' : 'Select'},
         entry.name);
  name.onclick = (event) => {
    event.stopPropagation();
    if (entry.dir) {
      navigate(join(here, entry.name));
    } else {
      select(entry);
    }
  };
  const tr = el(
      'tr',
      {className: kind},
      el('td', {},
         el('span', {className: 'name'}, icon(kind === 'link' && entry.dir ? 'dir' : kind), name,
            entry.link ? el('span', {className: 'muted'}, `→ ${entry.link}`) : null)),
      el('td', {}, el('code', {}, entry.mode)),
      el('td', {className: 'num', title: `${entry.size} bytes`}, formatBytes(entry.size)),
      el('td', {title: entry.modTime}, formatTime(entry.modTime)),
  );
  tr.dataset.name = entry.name;
  tr.onclick = () => select(entry);
  tr.ondblclick = () => entry.dir && navigate(join(here, entry.name));
  return tr;
}

function upRow() {
  const name = el('button', {type: 'button', className: 'name-button'}, '..');
  const tr =
      el('tr', {className: 'up'},
         el('td', {colSpan: 4}, el('span', {className: 'name'}, icon('up'), name)));
  tr.onclick = () => navigate(parent(here));
  return tr;
}

/** Shows the entries of a listing, the selected one marked. */
function showRows(listing) {
  const rows = listing.entries.map(row);
  for (const tr of rows) tr.classList.toggle('selected', tr.dataset.name === selected?.name);
  $('fs-table').tBodies[0].replaceChildren(...(here === '/' ? [] : [upRow()]), ...rows);
}

/** Lists the folder on show again, leaving the selection's details as they are. */
async function relist() {
  relisting = null;
  const folder = here;
  const ticket = opening;
  try {
    const listing = await api.list(folder);
    // Another folder may have been opened meanwhile; its rows stay.
    if (ticket === opening) showRows(listing);
  } catch (err) {
    showError(message(), err);
  }
}

/** Tells that the selected file changed on disk (or went), once the change is whole. */
function selectionChanged(text) {
  $('fs-changed-text').textContent = `${text} on disk at ${new Date().toLocaleTimeString()}.`;
  $('fs-changed-reload').hidden = text !== 'Changed';
  $('fs-changed').hidden = false;
}

/** What one line of the watch means for the page. */
function followed(change) {
  const {event, path, to, closed} = change;
  const status = $('fs-following');
  if (event === 'gone') {
    status.textContent = `${here} was removed or moved; it is no longer followed.`;
    if (selected) selectionChanged('Gone');
    return;
  }
  if (event === 'limit') return;
  if (selected && event !== 'overflow') {
    if (path === selected.path && event === 'modified' && closed) selectionChanged('Changed');
    if (path === selected.path && (event === 'deleted' || event === 'moved')) {
      selectionChanged(event === 'moved' ? `Renamed to ${to}` : 'Deleted');
    }
  }
  // A modification changes a size and a time: the list is read again, at most every 200 ms.
  relisting ??= setTimeout(relist, 200);
}

/** Follows the folder on show until another one is shown. */
async function follow(path) {
  following?.abort();
  const controller = new AbortController();
  following = controller;
  const status = $('fs-following');
  try {
    for await (const change of api.watch(path, {signal: controller.signal})) {
      if ('watching' in change) {
        status.textContent = `Following changes in ${path}.`;
        // What changed between the listing and the watch is shown too.
        relisting ??= setTimeout(relist, 0);
      } else {
        followed(change);
      }
    }
  } catch (err) {
    if (controller.signal.aborted) return;
    status.textContent = `Not following changes: ${err.message}`;
  }
}

/** Lists `path` (the application folder when empty); keeps `keep` selected when it is there. */
async function open(path, keep) {
  const ticket = ++opening;
  const typed = $('fs-path').value;
  const listing = await api.list(path);
  // A folder asked for later (the user's, after the first one at start) wins.
  if (ticket !== opening) return listing;
  const moved = here !== (listing.path || path);
  here = listing.path || path;
  // A path typed while the listing was on its way stays for its Enter.
  if ($('fs-path').value === typed) $('fs-path').value = here;
  showRows(listing);
  if (moved) follow(here);
  const entry = listing.entries.find((e) => e.name === keep);
  if (entry) {
    await select(entry);
  } else {
    clearSelection();
  }
  return listing;
}

async function navigate(path) {
  hide(message());
  try {
    await open(path);
  } catch (err) {
    showError(message(), err);
  }
}

function clearSelection() {
  selected = null;
  $('fs-selection').hidden = true;
  $('fs-hint').hidden = false;
}

async function select(entry) {
  const path = join(here, entry.name);
  selected = {name: entry.name, path, dir: entry.dir};
  for (const tr of $('fs-table').tBodies[0].rows)
    tr.classList.toggle('selected', tr.dataset.name === entry.name);
  $('fs-selected-name').replaceChildren(icon(entry.dir ? 'dir' : 'file'), entry.name);
  $('fs-rename-to').value = entry.name;
  $('fs-recursive').checked = false;
  $('fs-download').hidden = entry.dir;
  $('fs-edit').hidden = entry.dir;
  $('fs-changed').hidden = true;
  hide($('fs-preview'));
  $('fs-selection').hidden = false;
  $('fs-hint').hidden = true;
  const facts = $('fs-stat');
  try {
    const status = await api.stat(path);
    const fact = (term, value) => el('div', {}, el('dt', {}, term), el('dd', {}, value));
    if (!status.exists) {
      facts.replaceChildren(
          fact('path', path), fact('exists', 'no: it has gone since the listing'));
      return;
    }
    const e = status.entry;
    const items = [
      fact('path', path),
      fact(
          'type',
          e.mode.startsWith('L') ? 'symbolic link' :
              e.dir              ? 'directory' :
                                   'file'),
      fact('mode', el('code', {}, e.mode)),
      fact('size', `${e.size.toLocaleString('en')} bytes`),
      fact('modified', e.modTime),
    ];
    if (e.link) items.push(fact('link to', e.link));
    facts.replaceChildren(...items);
  } catch (err) {
    showError(facts, err);
  }
}

/** Runs one change, then shows its outcome and the refreshed folder. */
async function change(button, work, keep) {
  hide(message());
  try {
    const text = await busy(button, work);
    await open(here, keep);
    showOk(message(), text);
  } catch (err) {
    showError(message(), err);
  }
}

const numberOrUndefined = (input) => (input.value === '' ? undefined : Number(input.value));

async function download(event) {
  event.preventDefault();
  const {path, name} = selected;
  const start = numberOrUndefined($('fs-range-start'));
  const end = numberOrUndefined($('fs-range-end'));
  const preview = event.submitter?.value === 'preview';
  hide(message());
  try {
    let range = {};
    if (start !== undefined || end !== undefined) {
      range = {start: start ?? 0, end};
    } else if (preview) {
      range = {start: 0, end: 4095};  // a preview shows the first 4 KiB only
    }
    const ranged = range.start !== undefined;
    const part = await busy(event.submitter, () => api.read(path, range));
    const what =
        part.contentRange ? `${part.status} · ${part.contentRange}` : `${part.status} · whole file`;
    if (preview) {
      const pre = $('fs-preview');
      pre.hidden = false;
      pre.textContent = await part.blob.text();
    } else {
      // The bytes are in memory already: hand them to the browser's download manager.
      const a =
          el('a', {href: URL.createObjectURL(part.blob), download: ranged ? `${name}.part` : name});
      a.click();
      setTimeout(() => URL.revokeObjectURL(a.href), 10000);
    }
    showOk(
        message(),
        `${preview ? 'Read' : 'Downloaded'} ${part.blob.size} bytes of ${path} (${what})`);
  } catch (err) {
    showError(message(), err);
  }
}

/** Starts the panel; `info` is the promise of the server's /api/info reply (null when it failed). */
export async function init(info) {
  // The forms answer from the first moment: a path typed before the server's details arrive is
  // listed by the page, not sent off as a form.
  $('fs-home').disabled = true;
  info.then((reply) => {
    homeFolder = reply?.homeDir ?? '';
    $('fs-home').disabled = !homeFolder;
  });
  $('fs-nav').addEventListener('submit', (event) => {
    event.preventDefault();
    navigate($('fs-path').value.trim());
  });
  $('fs-up').onclick = () => navigate(parent(here));
  $('fs-home').onclick = () => navigate(homeFolder);
  $('fs-app').onclick = () => navigate(appFolder);
  $('fs-download').addEventListener('submit', download);
  $('fs-edit').addEventListener('submit', (event) => {
    event.preventDefault();
    openFile(selected.path);
  });
  $('fs-changed-reload').onclick = () => selected && select(selected);

  $('fs-rename').addEventListener('submit', (event) => {
    event.preventDefault();
    const from = selected.path;
    const to = join(here, $('fs-rename-to').value.trim());
    const newName = to.slice(to.lastIndexOf('/') + 1);
    change(event.submitter, async () => {
      await api.rename(from, to);
      return `Renamed ${from} to ${to}`;
    }, newName);
  });

  $('fs-delete').addEventListener('submit', (event) => {
    event.preventDefault();
    const {path} = selected;
    const recursive = $('fs-recursive').checked;
    change(event.submitter, async () => {
      await api.remove(path, {recursive});
      return `Deleted ${path}${recursive ? ' and everything in it' : ''}`;
    });
  });

  $('fs-write').addEventListener('submit', (event) => {
    event.preventDefault();
    const name = $('fs-write-name').value.trim();
    const path = join(here, name);
    const append = $('fs-append').checked;
    const mkdirs = $('fs-mkdirs').checked;
    change(event.submitter, async () => {
      const {bytes} = await api.write(path, $('fs-write-content').value, {append, mkdirs});
      return `${append ? 'Appended' : 'Wrote'} ${bytes} bytes ${append ? 'to' : 'into'} ${path}`;
    }, name);
  });

  $('fs-upload').addEventListener('submit', async (event) => {
    event.preventDefault();
    const file = $('fs-upload-file').files[0];
    if (!file) return;
    const path = join(here, file.name);
    // The bar follows the bytes as they go out; Cancel stops the upload, and the file on the
    // server stays as it was.
    const progress = $('fs-upload-progress');
    const cancel = $('fs-upload-cancel');
    progress.max = Math.max(file.size, 1);
    progress.value = 0;
    progress.hidden = false;
    const controller = new AbortController();
    cancel.onclick = () => controller.abort();
    cancel.hidden = false;
    const onProgress = (sent) => (progress.value = sent);
    hide(message());
    try {
      const {bytes} = await busy(
          event.submitter, () => api.upload(path, file, {onProgress, signal: controller.signal}));
      $('fs-upload').reset();
      await open(here, file.name);
      showOk(message(), `Uploaded ${file.name}: ${bytes} bytes written to ${path}`);
    } catch (err) {
      if (err?.name === 'AbortError') {
        progress.hidden = true;
        showOk(message(), `Upload of ${file.name} cancelled: ${path} was left as it was`);
      } else {
        showError(message(), err);
      }
    } finally {
      cancel.hidden = true;
      cancel.onclick = null;
    }
  });

  $('fs-mkdir').addEventListener('submit', (event) => {
    event.preventDefault();
    const path = join(here, $('fs-mkdir-name').value.trim());
    change(event.submitter, async () => {
      await api.mkdir(path);
      $('fs-mkdir').reset();
      return `Created ${path}`;
    });
  });

  try {
    appFolder = (await open('')).path;
  } catch (err) {
    showError(message(), err);
  }
}
