// The types of quovenkhost.js. The requests and replies come from contract.d.ts, which is
// generated from docs/openapi.yaml; this file declares the module's functions over them.

import type {
  CopyReply,
  DeleteReply,
  ExecReply,
  ExecRequest,
  ExecStreamLine,
  Info,
  Listing,
  MkdirReply,
  ProcInfo,
  ProcInputReply,
  ProcOutputLine,
  ProcRemoved,
  ProcResize,
  ProcRequest,
  ProcSignalRequest,
  ProcStarted,
  RenameReply,
  Status,
  WatchLine,
  WriteReply,
} from './contract.js';

export type * from './contract.js';

/** What kind of failure an ApiError reports. */
export type ErrorCode =
  | 'token'
  | 'cross-site'
  | 'host'
  | 'method'
  | 'too-large'
  | 'not-found'
  | 'range'
  /** A write's ifMatch / ifNoneMatch did not hold (status 412). */
  | 'precondition'
  /** The errno name of a system error: "ENOENT", "EACCES", "EEXIST", "ENOTDIR", ... */
  | `E${Uppercase<string>}`;

/** Reads the kind of failure, and its fix where known, from a reply's status and text. */
export function classify(status: number, message: string):
    {code: ErrorCode | null; hint: string | null};

/** A reply with a 4xx or 5xx status. `message` is exactly what the server said. */
export class ApiError extends Error {
  constructor(status: number, message: string);
  name: 'ApiError';
  /** The HTTP status, e.g. 400, 401, 403, 404, 405, 413, 416, 500. */
  status: number;
  /** The errno name of a system error, a word for the server's own refusals, or null. */
  code: ErrorCode | null;
  /** How to fix it, where that is known. */
  hint: string | null;
}

/** The text a failed reply carries: the JSON error member, else the body as sent. */
export function messageOf(response: Response): Promise<string>;

/** The server's name, version, platform, folder, home directory and process id. */
export function info(): Promise<Info>;

/** The application's utility scripts, e.g. ["js/utility-clock.js"]. */
export function utilities(): Promise<string[]>;

/** Runs a command and waits for it to end. */
export function exec(request: ExecRequest): Promise<ExecReply>;

/** Runs a command and yields its output while it runs, then its end. */
export function execStream(request: ExecRequest, options?: {signal?: AbortSignal}):
    AsyncGenerator<ExecStreamLine, void, undefined>;

/** A refused write to a session's standard input: how many bytes went in before. */
export interface ProcInputError extends ApiError {
  written?: number;
}

/** Sessions: commands that run on after the request that started them. */
export const proc: {
  /** Starts a session; at most 64 run at once (429 beyond). */
  start(request: ProcRequest): Promise<ProcStarted>;
  /** The kept sessions, oldest first. */
  list(): Promise<ProcInfo[]>;
  /** The session's output from byte offset `from` on, then its end. Leaving stops only the reader. */
  output(id: string, options?: {from?: number; signal?: AbortSignal}):
      AsyncGenerator<ProcOutputLine, void, undefined>;
  /** Writes to standard input; rejects with a ProcInputError (503, 409, 413). */
  input(id: string, data: BodyInit, options?: {eof?: boolean}): Promise<ProcInputReply>;
  /** Closes standard input; the program runs on. */
  eof(id: string): Promise<ProcInputReply>;
  /** Sends a signal to the session's process group. */
  signal(id: string, name: ProcSignalRequest['signal']): Promise<ProcSignalRequest>;
  /** Sets the size of the session's terminal (400 without one). */
  resize(id: string, rows: number, cols: number): Promise<ProcResize>;
  /** Kills the session's process group if it runs, and forgets the session. */
  remove(id: string): Promise<ProcRemoved>;
};

/** The entries of a directory (the application folder when `path` is omitted). */
export function list(path?: string): Promise<Listing>;

/** The status of a path, links not followed. */
export function stat(path: string): Promise<Status>;

/** The URL that downloads a file whole. */
export function readURL(path: string): string;

/** What read() resolves. */
export interface ReadResult {
  blob: Blob;
  /** 200 for the whole file, 206 for a range. */
  status: number;
  /** "bytes 2-5/10", or null for the whole file. */
  contentRange: string | null;
  lastModified: string | null;
  /** The version read (an ETag), or null for a file without one. */
  etag: string | null;
}

/** Reads a file, or the bytes start..end (both included) of it. */
export function read(path: string, range?: {start?: number; end?: number}): Promise<ReadResult>;

/** A file's content as text (UTF-8). */
export function readText(path: string): Promise<string>;

/** How write(), writeBase64() and upload() write. */
export interface WriteOptions {
  /** Add to the end of the file instead of replacing it. */
  append?: boolean;
  /** Create missing parent folders first. */
  mkdirs?: boolean;
  /** Write only while the file has this etag (from stat() or read()), or "*" while it exists. */
  ifMatch?: string;
  /** "*": write only when no file is there. */
  ifNoneMatch?: '*';
}

/** Writes text to a file. */
export function write(path: string, content: string, options?: WriteOptions): Promise<WriteReply>;

/** Writes bytes given as base64 text to a file. */
export function writeBase64(path: string, base64: string, options?: WriteOptions):
    Promise<WriteReply>;

/** The bytes of a Blob or File as base64 text. */
export function toBase64(blob: Blob): Promise<string>;

/** How upload() sends: WriteOptions, progress and cancellation. */
export interface UploadOptions extends WriteOptions {
  /** Called as the bytes go out, with the bytes sent so far and the total. */
  onProgress?: (sent: number, total: number) => void;
  /** Cancels the upload: the promise rejects with the signal's reason, the file stays as it was. */
  signal?: AbortSignal;
}

/**
 * Uploads a File or Blob of any size to `path` as its bytes, in one request to /api/fs/upload.
 */
export function upload(path: string, blob: Blob, options?: UploadOptions): Promise<WriteReply>;

/** Creates a directory and any missing parents. */
export function mkdir(path: string): Promise<MkdirReply>;

/** Removes a file, a link or an empty directory; with recursive: true a whole tree. */
export function remove(path: string, options?: {recursive?: boolean}): Promise<DeleteReply>;

/** Renames or moves `from` to `to` on the same file system; noReplace refuses an existing `to`. */
export function rename(from: string, to: string, options?: {noReplace?: boolean}):
    Promise<RenameReply>;

/** Copies a file, or with recursive: true a folder's tree, to any file system. */
export function copy(from: string, to: string,
                     options?: {recursive?: boolean; noReplace?: boolean}): Promise<CopyReply>;

/**
 * Follows the changes in a folder: yields { watching } once the watch is in place, then a line
 * per change, until the folder goes, `signal` aborts or the loop is left.
 */
export function watch(path: string, options?: {recursive?: boolean; signal?: AbortSignal}):
    AsyncGenerator<WatchLine, void, undefined>;

/** Runs a command line in the built-in shell; resolves its output as text. */
export function shell(command: string, options?: {method?: 'GET' | 'POST'}): Promise<string>;

/** What cgi() resolves. */
export interface CgiResult {
  status: number;
  statusText: string;
  contentType: string;
  redirected: boolean;
  url: string;
  /** The message of a 4xx or 5xx reply. */
  error?: string;
  text: string;
}

/** Runs a CGI script of the application's cgi-bin folder. */
export function cgi(script: string, options?: {
  method?: string;
  query?: Record<string, string>;
  form?: Record<string, string>;
  body?: BodyInit;
  headers?: Record<string, string>;
}): Promise<CgiResult>;
