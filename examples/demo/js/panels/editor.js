// A small text editor: opens a text file, and saves it only over the version it opened
// (ifMatch with the file's etag), so that a change another program made meanwhile is never
// overwritten unnoticed. The file panel asks it to open a file with openFile().
import * as api from '../api.js';
import {$, busy, hide, showError, showOk} from '../ui.js';

const kMaxBytes = 4 << 20;  // larger files are better downloaded than edited in a text box

let path = null;  // the file being edited
let etag = null;  // the version it was opened (or last saved) as; null when it has none

const message = () => $('editor-message');

function looksLikeText(bytes) {
  return !bytes.subarray(0, 8192).includes(0);
}

function setConflict(shown) {
  $('editor-reload').hidden = !shown;
  $('editor-overwrite').hidden = !shown;
}

/** Opens `file` in the editor: its text and the version it was read as. */
export async function openFile(file) {
  hide(message());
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
    const reply = await busy(button, write);
    const {bytes} = reply;
    etag = reply.etag ?? null;
    setConflict(false);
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
    $('editor-panel').hidden = true;
  };
}
