// A small text editor: opens a text file, and saves it only over the version it opened
// (ifMatch with the file's etag), so that a change another program made meanwhile is never
// overwritten unnoticed. The file panel asks it to open a file with openFile(). The file's
// folder is watched (api.watch) so that a change on disk is told while the file is open, not
// only when a save is refused.
import * as api from '../api.js';
import {$, busy, hide, showError, showOk} from '../ui.js';

const kMaxBytes = 4 << 20;  // larger files are better downloaded than edited in a text box

let path = null;  // the file being edited
let etag = null;  // the version it was opened (or last saved) as; null when it has none
let watching = null;  // AbortController of the watch of the file's folder
let watched = null;   // the file that watch is for
let saving = false;   // a save is on its way, and the version it writes not known yet
let checking = null;  // the pending look at the file after a change in its folder

const message = () => $('editor-message');

function looksLikeText(bytes) {
  return !bytes.subarray(0, 8192).includes(0);
}

function setConflict(shown) {
  $('editor-reload').hidden = !shown;
  $('editor-overwrite').hidden = !shown;
}

/** Compares the file's version on disk with the one held, and says when they differ. */
async function checkDisk() {
  checking = null;
  if (saving) {
    checking = setTimeout(checkDisk, 200);
    return;
  }
  if (!path || !etag) return;
  const note = $('editor-disk');
  try {
    const now = await api.stat(path);
    if (!now.exists) {
      note.textContent = `${path} was removed on disk; Save puts yours back only with Overwrite.`;
    } else if (now.etag !== etag) {
      note.textContent = `${path} changed on disk at ${new Date().toLocaleTimeString()}; ` +
          'Reload shows that version.';
      $('editor-reload').hidden = false;
    } else {
      note.hidden = true;
      return;
    }
    note.hidden = false;
  } catch {
    // The note is a convenience: a save still finds out for sure.
  }
}

/** Watches the folder of `file` while it is open; the editor's own saves leave no note. */
async function watchFile(file) {
  watching?.abort();
  const controller = new AbortController();
  watching = controller;
  const folder = file.slice(0, file.lastIndexOf('/')) || '/';
  try {
    for await (const change of api.watch(folder, {signal: controller.signal})) {
      if (change.path !== file && change.to !== file && change.event !== 'gone') continue;
      // A write comes as several events: the file is looked at once they have settled.
      clearTimeout(checking);
      checking = setTimeout(checkDisk, 200);
    }
  } catch {
    // Without the watch, the ifMatch of a save still refuses to overwrite a change.
  }
}

/** Opens `file` in the editor: its text and the version it was read as. */
export async function openFile(file) {
  hide(message());
  $('editor-disk').hidden = true;
  setConflict(false);
  $('editor-panel').hidden = false;
  try {
    const part = await api.read(file);
    if (part.blob.size > kMaxBytes) {
      throw new Error(`${file} is ${part.blob.size} bytes; the editor opens files up to 4 MiB`);
    }
    const bytes = new Uint8Array(await part.blob.arrayBuffer());
    if (!looksLikeText(bytes)) throw new Error(`${file} does not look like a text file`);
    path = file;
    etag = part.etag;
    $('editor-path').textContent = file;
    $('editor-text').value = new TextDecoder().decode(bytes);
    $('editor-save').disabled = false;
    if (watched !== file) {
      watched = file;
      watchFile(file);
    }
    showOk(message(), etag ? `Opened ${file}` :
                             `Opened ${file}; it has no version, so a save cannot tell changes apart`);
  } catch (err) {
    showError(message(), err);
  }
}

async function save(event, {force = false} = {}) {
  event?.preventDefault();
  if (!path) return;
  hide(message());
  const button = force ? $('editor-overwrite') : $('editor-save');
  try {
    const text = $('editor-text').value;
    // Overwriting still names a condition (the file exists, or else that none does), so that
    // the reply carries the version written, which the next save must find.
    const write = () => {
      if (!force) return api.write(path, text, etag ? {ifMatch: etag} : {});
      return api.write(path, text, {ifMatch: '*'}).catch((err) => {
        if (err.code !== 'precondition') throw err;
        return api.write(path, text, {ifNoneMatch: '*'});
      });
    };
    saving = true;
    const reply = await busy(button, write).finally(() => {
      saving = false;
    });
    const {bytes} = reply;
    etag = reply.etag ?? null;
    setConflict(false);
    $('editor-disk').hidden = true;
    showOk(message(), `Saved ${bytes} bytes to ${path}`);
  } catch (err) {
    if (err.code === 'precondition') {
      setConflict(true);
      const gone = err.message.endsWith('not found');
      showError(message(), new Error(
          gone ? `Not saved: ${path} was removed since you opened it; Overwrite saves yours anew.` :
                 `Not saved: ${path} changed on disk since you opened it. Reload to see the ` +
                     'other version, or overwrite it with yours.'));
    } else {
      showError(message(), err);
    }
  }
}

export function init() {
  $('editor-form').addEventListener('submit', (event) => save(event));
  $('editor-overwrite').onclick = () => save(null, {force: true});
  $('editor-reload').onclick = () => path && openFile(path);
  $('editor-close').onclick = () => {
    path = null;
    etag = null;
    watching?.abort();
    watching = null;
    watched = null;
    $('editor-panel').hidden = true;
  };
}
