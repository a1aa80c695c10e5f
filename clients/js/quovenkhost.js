// quovenkhost.js: every call a page can make to quovenkHost, one small function each.
//
// An ES module without dependencies. Put it in your application folder (a copy, or a link to
// the installed /usr/share/javascript/quovenkhost/quovenkhost.js) and import what you need:
//
//   import * as api from './quovenkhost.js';
//   const { stdout } = await api.exec({ command: 'uname -a' });
//
// The routes, requests and replies are described in docs/openapi.yaml; quovenkhost.d.ts
// declares this module's types for TypeScript, with the replies taken from that contract.
//
// No token appears here. The page was opened from the URL the server printed
// (http://127.0.0.1:PORT/?qv=TOKEN); that first request gave the browser an HttpOnly cookie,
// and the browser sends it with every same-origin request below. Scripts cannot read the
// cookie, and pages of other sites cannot use it: the server refuses their requests.
//
// Every function returns a Promise. A refusal or failure rejects with an ApiError whose
// message is the server's own text: the "error" member of a JSON reply, or a plain-text body.
// Network failures (the server is not running) reject with the browser's TypeError.

/** The errno names of the system's error texts the server passes on ("...: file exists"). */
const kErrnoNames = new Map([
  ['operation not permitted', 'EPERM'],
  ['no such file or directory', 'ENOENT'],
  ['no such process', 'ESRCH'],
  ['input/output error', 'EIO'],
  ['no such device or address', 'ENXIO'],
  ['argument list too long', 'E2BIG'],
  ['exec format error', 'ENOEXEC'],
  ['bad file descriptor', 'EBADF'],
  ['resource temporarily unavailable', 'EAGAIN'],
  ['cannot allocate memory', 'ENOMEM'],
  ['permission denied', 'EACCES'],
  ['device or resource busy', 'EBUSY'],
  ['file exists', 'EEXIST'],
  ['invalid cross-device link', 'EXDEV'],
  ['no such device', 'ENODEV'],
  ['not a directory', 'ENOTDIR'],
  ['is a directory', 'EISDIR'],
  ['invalid argument', 'EINVAL'],
  ['too many open files in system', 'ENFILE'],
  ['too many open files', 'EMFILE'],
  ['text file busy', 'ETXTBSY'],
  ['file too large', 'EFBIG'],
  ['no space left on device', 'ENOSPC'],
  ['illegal seek', 'ESPIPE'],
  ['read-only file system', 'EROFS'],
  ['too many links', 'EMLINK'],
  ['broken pipe', 'EPIPE'],
  ['file name too long', 'ENAMETOOLONG'],
  ['directory not empty', 'ENOTEMPTY'],
  ['too many levels of symbolic links', 'ELOOP'],
  ['disk quota exceeded', 'EDQUOT'],
  ['stale file handle', 'ESTALE'],
]);

const kRestartedHint =
    'the server was restarted or the page was not opened from the URL it printed; open that URL ' +
    '(while developing, start the server with -keep-token and a fixed -port so that open pages ' +
    'keep working across restarts)';
const kOpenFromPageHint =
    'open it from the application\'s page, or send the access token with the request';

/**
 * What kind of failure a reply reports, read from its status and the server's text:
 *   { code, hint }. `code` is the errno name for a system error ("ENOENT", "EACCES", ...),
 *   one of the words "token", "cross-site", "host", "method", "too-large", "not-found",
 *   "range", "precondition" (the file is not of the version a write asked for) for the
 *   server's own refusals, or null when the text says no more than itself.
 *   `hint` is how to fix it where that is known, else null.
 */
export function classify(status, message) {
  if (status === 401) return {code: 'token', hint: kRestartedHint};
  if (status === 403 && message.startsWith('host not allowed')) {
    return {code: 'host', hint: 'open the application as 127.0.0.1 or localhost'};
  }
  if (status === 403 && message.startsWith('cross-site request rejected')) {
    return {code: 'cross-site', hint: null};
  }
  if (status === 403 && message.startsWith('the cookie alone')) {
    return {code: 'token', hint: kOpenFromPageHint};
  }
  if (status === 405) return {code: 'method', hint: null};
  if (status === 412) return {code: 'precondition', hint: null};
  if (status === 413 || message.endsWith('request body too large')) {
    return {code: 'too-large', hint: null};
  }
  // "open /x: no such file or directory": the system's text is the last part.
  const errno = kErrnoNames.get(message.slice(message.lastIndexOf(': ') + 1).trim());
  if (errno !== undefined) return {code: errno, hint: null};
  if (status === 404) return {code: 'not-found', hint: null};
  if (status === 416) return {code: 'range', hint: null};
  return {code: null, hint: null};
}

/**
 * A reply with a 4xx or 5xx status. `message` is exactly what the server said; `status` the
 * HTTP status (400, 401, 403, 404, 405, 413, 416, 500, ...); `code` and `hint` as classify()
 * reads them from the two.
 */
export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    const {code, hint} = classify(status, message);
    this.code = code;
    this.hint = hint;
  }
}

/** The text of a failed reply's body: the JSON error member, else the body as sent. */
function messageOfText(contentType, text) {
  if ((contentType ?? '').startsWith('application/json')) {
    try {
      const value = JSON.parse(text);
      if (typeof value?.error === 'string') return value.error;
    } catch {
      // Not JSON after all: fall through to the raw text.
    }
  }
  return text.replace(/\n$/, '');
}

/** The text a failed reply carries: the JSON error member, else the body as sent. */
export async function messageOf(response) {
  return messageOfText(response.headers.get('Content-Type'), await response.text());
}

/** Builds a same-origin URL with query parameters (undefined values are left out). */
function urlFor(path, query = {}) {
  const url = new URL(path, location.origin);
  for (const [key, value] of Object.entries(query)) {
    if (value !== undefined) url.searchParams.set(key, value);
  }
  return url;
}

/** Sends one request and returns the Response once it is known to be a success. */
async function send(path, {method = 'GET', query, json, body, headers = {}, signal} = {}) {
  const init = {method, headers: {...headers}, body, signal};
  if (json !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(json);
  }
  const response = await fetch(urlFor(path, query), init);
  if (!response.ok) throw new ApiError(response.status, await messageOf(response));
  return response;
}

const getJSON = (path, query) => send(path, {query}).then((r) => r.json());
const postJSON = (path, json) => send(path, {method: 'POST', json}).then((r) => r.json());

// ---- Server ---------------------------------------------------------------------------

/** { name, version, platform, quovenkDir, homeDir, pid }. Needs no token. */
export const info = () => getJSON('/api/info');

/** The application's utility scripts, e.g. ["js/utility-clock.js"], paths relative to "/". */
export const utilities = () => getJSON('/api/utilities').then((r) => r.utilities);

// ---- Commands -------------------------------------------------------------------------

/**
 * Runs a command line through /bin/sh -c (or, with shell: false, the program `command` with
 * `args`) and waits for it to end.
 *   request: { command, args, shell, cwd, env: {KEY: 'value'}, stdin, stdinB64, timeoutMs,
 *              raiseTitle }; only `command` is required. cwd defaults to the application
 *              folder, timeoutMs to 30000 (at most 600000).
 *   resolves: { stdout, stderr, exitCode, timedOut, durationMs }. A non-zero exit code or a
 *             time-out is a normal result, not an error.
 */
export const exec = (request) => postJSON('/api/exec', request);

/**
 * Runs a command like exec and hands over its output while it runs: an async iterator of
 *   { stdout: 'text' } and { stderr: 'text' } as the output arrives (a character is never
 *   split between two events), then one last { durationMs, exitCode, timedOut }.
 * The request and its refusals are those of exec: a bad request or a program that cannot
 * start rejects before the first event, with an ApiError. The output is not held anywhere, so
 * it has no size bound. Aborting `signal`, or leaving the loop early, stops the command and
 * everything it started; an abort makes the iterator reject with the signal's AbortError.
 *
 *   const stop = new AbortController();
 *   for await (const event of api.execStream({command: 'make'}, {signal: stop.signal})) {
 *     if ('stdout' in event) show(event.stdout);
 *   }
 */
export async function* execStream(request, {signal} = {}) {
  const response = await send('/api/exec/stream', {method: 'POST', json: request, signal});
  // Cancelling the body closes the connection, and the server stops the command.
  yield* ndjsonEvents(response, {
    isLast: (event) => 'exitCode' in event,
    cut: 'the connection ended before the command did',
  });
}

// The lines of an NDJSON reply, parsed, as an async iterator. `isLast` names the event after
// which the stream is whole; when the connection ends before it, the iterator rejects with the
// text `cut` (or just ends without one). Leaving the loop early cancels the body, which closes
// the connection.
async function* ndjsonEvents(response, {isLast = () => false, cut} = {}) {
  const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
  let pending = '';
  let ended = false;
  try {
    for (;;) {
      const {value, done} = await reader.read();
      if (done) break;
      pending += value;
      for (let newline; (newline = pending.indexOf('\n')) >= 0;) {
        const event = JSON.parse(pending.slice(0, newline));
        pending = pending.slice(newline + 1);
        ended = isLast(event);
        yield event;
      }
    }
  } finally {
    if (!ended) await reader.cancel().catch(() => {});
  }
  if (!ended && cut) throw new Error(cut);
}

// ---- Sessions -------------------------------------------------------------------------

const procPath = (id, action = '') =>
    `/api/proc/${encodeURIComponent(id)}${action ? `/${action}` : ''}`;

/**
 * Sessions: commands that run on after the request that started them, so that a page can type
 * into them, signal them, and find them again after a reload.
 *
 *   const {id} = await api.proc.start({command: 'make'});
 *   localStorage.setItem('build', id);
 *   let from = 0;
 *   for await (const event of api.proc.output(id, {from})) {
 *     if ('offset' in event) from = event.offset;  // where to go on after a reload
 *     if ('stdout' in event) show(event.stdout);
 *   }
 */
export const proc = {
  /**
   * Starts a session. The request is exec's (timeoutMs: none when absent, no maximum) and
   * `encoding: 'base64'` for output lines carrying bytes. `stdin`/`stdinB64` are written
   * first and standard input stays open. Resolves { id, pid }; at most 64 run at once (the
   * next rejects with status 429). With `pty: true` (and `rows`, `cols`, 24 by 80 when absent,
   * 1 to 1000 each) the command runs on a pseudo-terminal: its output comes as { output,
   * offset }, input is typed at the terminal, `eof` types Ctrl-D, signals go to the job in
   * front, and `resize` sets the size.
   */
  start: (request) => send('/api/proc', {method: 'POST', json: request}).then((r) => r.json()),

  /**
   * The sessions, oldest first: [{ id, pid, command, startedMs, running, exitCode, signal,
   * durationMs, pty }]; exitCode and signal are null while the command runs. An ended session is
   * kept 10 minutes.
   */
  list: () => getJSON('/api/proc'),

  /**
   * The session's output from byte offset `from` (default 0) on, as an async iterator of
   *   { stdout, offset } and { stderr, offset } ({ output, offset } on a terminal) (text, or base64 with that encoding; `offset`
   *   counts both streams' bytes up to the end of this event: pass the last one seen as
   *   `from` to go on without a gap or a repeat), { skipped: n } first when `from` is older
   *   than the newest 1 MiB the server keeps, { raised: { title, window } }, and last
   *   { exitCode, signal, durationMs, timedOut }. Leaving the loop or aborting `signal` stops
   *   only this reader; the command runs on. Any number of readers may read at once.
   */
  async* output(id, {from, signal} = {}) {
    const response = await send(procPath(id, 'output'), {query: {from}, signal});
    yield* ndjsonEvents(response, {
      isLast: (event) => 'exitCode' in event,
      cut: 'the connection ended before the session did',
    });
  },


  /**
   * Writes `data` (a string, sent as UTF-8, or a Blob, ArrayBuffer or typed array) to the
   * session's standard input, after any other write under way. Resolves { written }. Rejects
   * with status 503 when the program reads nothing for 10 s, 409 when its input is closed,
   * 413 beyond 1 MiB; the ApiError's `written` then says how many bytes went in.
   */
  input: (id, data, {eof = false} = {}) => procInput(id, data, eof),

  /** Closes the session's standard input; the program runs on. On a terminal types its
   *  end-of-file character (Ctrl-D) instead. Resolves { written: 0 }. */
  eof: (id) => procInput(id, undefined, true),

  /** Sends a signal ("INT", "TERM", "KILL", "HUP", "QUIT", "STOP", "CONT", "USR1", "USR2",
   *  "WINCH") to the session's process group. Resolves { signal }. */
  signal: (id, name) => postJSON(procPath(id, 'signal'), {signal: name}),

  /** Sets the size of the session's terminal; the program in front gets SIGWINCH. Resolves
   *  { rows, cols }; rejects with status 400 for a session without a terminal. */
  resize: (id, rows, cols) => postJSON(procPath(id, 'resize'), {rows, cols}),

  /** Kills the session's process group if it runs and forgets the session; on a terminal every
   *  process of its session but those that left it with setsid. */
  remove: (id) => send(procPath(id), {method: 'DELETE'}).then((r) => r.json()),
};

async function procInput(id, data, eof) {
  const response = await fetch(
      urlFor(procPath(id, 'input'), {eof: eof ? 'true' : undefined}), {method: 'POST', body: data});
  if (response.ok) return response.json();
  const text = await response.text();
  let reply = null;
  try {
    reply = JSON.parse(text);
  } catch {
    // Not JSON: the text itself is the message.
  }
  const error = new ApiError(response.status, reply?.error ?? text.replace(/\n$/, ''));
  if (typeof reply?.written === 'number') error.written = reply.written;
  throw error;
}

// ---- Files ----------------------------------------------------------------------------
// Paths are used as sent. Relative paths are taken against the server's own working
// directory, not the application folder, so pass absolute paths where that matters.

/**
 * The entries of a directory (the application folder when `path` is omitted).
 * Resolves { path: absolute path, entries: [{ name, dir, size, mode, modTime, link? }] },
 * directories first. `mode` reads like "drwxr-xr-x" or "Lrwxrwxrwx" (a symbolic link).
 */
export const list = (path) => getJSON('/api/fs/list', {path: path || undefined});

/**
 * { exists: false, path } or { exists: true, path, entry, etag? }. Links are not followed for
 * `entry`; `etag` is the version of what read and write act on (a link's target), present for
 * regular files only. Pass it as ifMatch to write() or upload() to save only over that version.
 */
export const stat = (path) => getJSON('/api/fs/stat', {path});

/** The URL that downloads a file whole, for an <a href download> or window.open. */
export const readURL = (path) => urlFor('/api/fs/read', {path}).href;

/**
 * Reads a file, or the bytes start..end (both included; end may be omitted) of it.
 * Resolves { blob, status: 200 or 206, contentRange: "bytes 2-5/10" or null, lastModified,
 * etag (the version read, or null) }.
 */
export async function read(path, {start, end} = {}) {
  const headers = start === undefined ? {} : {Range: `bytes=${start}-${end ?? ''}`};
  const response = await send('/api/fs/read', {query: {path}, headers});
  return {
    blob: await response.blob(),
    status: response.status,
    contentRange: response.headers.get('Content-Range'),
    lastModified: response.headers.get('Last-Modified'),
    etag: response.headers.get('ETag'),
  };
}

/** A file's content as text (UTF-8). */
export const readText = (path) => send('/api/fs/read', {query: {path}}).then((r) => r.text());

/**
 * Writes text to a file: replaces it, or with append: true adds to its end; mkdirs: true
 * creates missing parent folders first. ifMatch: an etag from stat() or read() writes only while
 * the file is of that version, ifNoneMatch: '*' only when no file is there; otherwise the
 * promise rejects with an ApiError of status 412 ("precondition failed: <path> changed",
 * "... exists", "... not found") and nothing is written. Resolves { bytes, path }, and with
 * either condition etag, the version written, to pass as ifMatch to the next save. The request
 * is JSON of at most 64 MiB; larger files, and bytes that are not text, are better sent with
 * upload().
 */
export const write = (path, content, {append = false, mkdirs = false, ifMatch, ifNoneMatch} = {}) =>
    postJSON('/api/fs/write', {path, append, mkdirs, content, ifMatch, ifNoneMatch});

/** Like write, with the bytes given as base64 text. */
export const writeBase64 = (path, base64, {append = false, mkdirs = false, ifMatch, ifNoneMatch} = {}) =>
    postJSON('/api/fs/write',
             {path, encoding: 'base64', append, mkdirs, content: base64, ifMatch, ifNoneMatch});

/** The bytes of a Blob or File as base64 text, read with a FileReader. */
export function toBase64(blob) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    // The result is a data URL: "data:<type>;base64,<data>".
    reader.onload = () => resolve(reader.result.slice(reader.result.indexOf(',') + 1));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(blob);
  });
}

/**
 * Uploads a File (from <input type="file">) or any Blob to `path` as its bytes, in one request
 * to /api/fs/upload; any size works, and the server holds only a small part of it at a time.
 * The file is replaced only once every byte has arrived: an upload that fails or is cancelled
 * half-way leaves it as it was.
 *   options: { mkdirs (create missing parent folders first), append (add to the end of `path`
 *              instead of replacing it; what arrived before a failure stays),
 *              onProgress(sentBytes, totalBytes) as the bytes go out,
 *              signal (an AbortSignal that cancels the upload),
 *              ifMatch, ifNoneMatch as for write(); a version that does not hold is refused
 *              before the bytes are sent }
 * Resolves { bytes, path }. Rejects with an ApiError for a refusal, with the signal's reason (an
 * AbortError DOMException unless given another) when cancelled, and with a TypeError when the
 * connection fails.
 *
 * It uses XMLHttpRequest rather than fetch: only XMLHttpRequest reports how much of a request
 * body has gone out, and fetch streams a body only over HTTP/2.
 */
export function upload(path, blob,
                       {mkdirs = false, append = false, onProgress, signal, ifMatch, ifNoneMatch} = {}) {
  return new Promise((resolve, reject) => {
    const aborted = () => signal?.reason ?? new DOMException('The upload was cancelled', 'AbortError');
    if (signal?.aborted) {
      reject(aborted());
      return;
    }
    const query = {path, mkdirs: mkdirs ? 'true' : undefined, append: append ? 'true' : undefined};
    const xhr = new XMLHttpRequest();
    xhr.open('POST', urlFor('/api/fs/upload', query));
    xhr.setRequestHeader('Content-Type', 'application/octet-stream');
    if (ifMatch) xhr.setRequestHeader('If-Match', ifMatch);
    if (ifNoneMatch) xhr.setRequestHeader('If-None-Match', ifNoneMatch);
    const cancel = () => xhr.abort();
    signal?.addEventListener('abort', cancel, {once: true});
    const settle = (outcome, value) => {
      signal?.removeEventListener('abort', cancel);
      outcome(value);
    };
    if (onProgress) {
      xhr.upload.onprogress = (event) =>
          onProgress(event.loaded, event.lengthComputable ? event.total : blob.size);
    }
    xhr.onload = () => {
      if (xhr.status >= 200 && xhr.status < 300) {
        settle(resolve, JSON.parse(xhr.responseText));
      } else {
        const text = messageOfText(xhr.getResponseHeader('Content-Type'), xhr.responseText);
        settle(reject, new ApiError(xhr.status, text));
      }
    };
    xhr.onerror = () => settle(reject, new TypeError(`upload of ${path} failed: network error`));
    xhr.onabort = () => settle(reject, aborted());
    xhr.send(blob);
  });
}

/** Creates a directory and any missing parents; an existing directory is fine. */
export const mkdir = (path) => postJSON('/api/fs/mkdir', {path});

/** Removes a file, a link or an empty directory; with recursive: true a whole tree. */
export const remove = (path, {recursive = false} = {}) =>
    postJSON('/api/fs/delete', {path, recursive});

/**
 * Renames or moves `from` to `to` on the same file system; an existing file is replaced unless
 * noReplace: true (then "file exists"), an existing directory never is.
 */
export const rename = (from, to, {noReplace = false} = {}) =>
    postJSON('/api/fs/rename', {from, to, noReplace});

/**
 * Copies a file to `to`, on any file system, keeping its mode and modification time; an
 * existing file is replaced unless noReplace: true. With recursive: true copies a folder's
 * tree to a `to` that must not exist; named pipes, sockets and devices are not copied and
 * are listed in `skipped`. Resolves { bytes, from, to, skipped? }.
 */
export const copy = (from, to, {recursive = false, noReplace = false} = {}) =>
    postJSON('/api/fs/copy', {from, to, recursive, noReplace});

/**
 * Follows the changes in a folder (the application folder when `path` is empty) as they
 * happen: an async iterator of
 *   { watching: path } first, once the watch is in place (nothing after it is missed); then
 *   { event: 'created'|'modified'|'deleted'|'moved'|'attrib', path, to (moved only), dir,
 *     closed (true on the modified event sent when a writer closed the file) },
 *   { event: 'overflow' } when changes were lost (list the folder again),
 *   { event: 'limit', limit: 'watches'|'max_user_watches', value } when folders go unwatched,
 *   and { event: 'gone' } last, when the folder itself is removed or moved away.
 * Paths are `path` as given joined with the names. With recursive: true the folders below are
 * followed too, those made later included. A path that is no directory rejects before the
 * first event, with an ApiError. It runs until the folder goes, `signal` aborts (the iterator
 * then rejects with the signal's AbortError) or the loop is left.
 *
 *   for await (const e of api.watch('/home/me/project', {signal})) {
 *     if (e.event === 'created' || e.event === 'deleted' || e.event === 'moved') relist();
 *   }
 */
export async function* watch(path, {recursive = false, signal} = {}) {
  const query = {path: path || undefined, recursive: recursive ? 'true' : undefined};
  const response = await send('/api/fs/watch', {query, signal});
  // A watch has no last line but "gone"; leaving the loop closes the connection, and the
  // server gives the watch up.
  yield* ndjsonEvents(response);
}

// ---- Scripts --------------------------------------------------------------------------

/**
 * The built-in shell at /cgi-bin/shell.py: runs a command line in the application folder
 * (30 s limit) and resolves its standard output followed by its standard error, as text.
 * method 'POST' sends {"command": ...} as JSON; 'GET' sends ?command=...
 */
export async function shell(command, {method = 'POST'} = {}) {
  const response = method === 'POST' ? await send('/cgi-bin/shell.py', {method, json: {command}}) :
                                       await send('/cgi-bin/shell.py', {method, query: {command}});
  return response.text();
}

/**
 * Runs a CGI script of the application's cgi-bin folder, e.g. cgi('hello.sh').
 *   options: { method, query: {name: value}, form: {name: value} (sent as a url-encoded
 *              form, the way an HTML form posts), body, headers }
 *   resolves: { status, statusText, contentType, redirected, url, text }.
 * The script decides the status, so a 404 or 418 reply resolves too. For any 4xx or 5xx
 * reply `error` holds its message: the server's own ("cgi script not found: x.py") or the
 * script's text. A script that fails to start or prints no headers gives a 500 with no body.
 */
export async function cgi(script, {method = 'GET', query, form, body, headers = {}} = {}) {
  const init = {method, headers: {...headers}, body};
  if (form !== undefined) init.body = new URLSearchParams(form);
  const response = await fetch(urlFor(`/cgi-bin/${script}`, query), init);
  const result = {
    status: response.status,
    statusText: response.statusText,
    contentType: response.headers.get('Content-Type') ?? '',
    redirected: response.redirected,
    url: response.url,
  };
  if (!response.ok) result.error = await messageOf(response.clone());
  result.text = await response.text();
  return result;
}
