// Generated from docs/openapi.yaml by tests/contract/types.mjs: do not edit by hand.
// The requests and replies of quovenkHost 0.1.0.

/** Every JSON error reply. */
export interface ErrorReply {
  /** The server's text. */
  error: string;
}

export interface Info {
  /** $HOME of the server, empty when unset. */
  homeDir: string;
  name: "quovenkHost";
  pid: number;
  /** e.g. "linux/amd64" */
  platform: string;
  /** The application folder. */
  quovenkDir: string;
  version: string;
}

export interface Utilities {
  utilities: string[];
}

export interface ExecRequest {
  /** A command line, or with shell false the program. */
  command: string;
  /** The program's arguments (shell false). */
  args?: string[];
  /** Run command through /bin/sh -c (default true). */
  shell?: boolean;
  /** Working directory; the application folder by default. */
  cwd?: string;
  /** Variables added to the server's environment. */
  env?: Record<string, string>;
  /** Text on standard input. */
  stdin?: string;
  /** Bytes on standard input, as base64. */
  stdinB64?: string;
  /** Time limit; 30000 when 0 or absent, at most 600000. */
  timeoutMs?: number;
  /** Title of a window to bring to the front. */
  raiseTitle?: string;
}

export interface ExecReply {
  stdout: string;
  stderr: string;
  /** -1 when a signal ended the command. */
  exitCode: number;
  timedOut: boolean;
  durationMs: number;
}

/** One line of /api/exec/stream. */
export type ExecStreamLine = ExecStdout | ExecStderr | ExecEnd;

/** One line of /api/fs/watch. */
export type WatchLine = WatchStart | WatchChange | WatchNotice | WatchLimit;

/** The first line, once the watch is in place. */
export interface WatchStart {
  /** The folder as sent. */
  watching: string;
}

export interface WatchChange {
  event: "created" | "modified" | "deleted" | "moved" | "attrib";
  /** The folder as sent joined with the names. */
  path: string;
  /** Where a moved entry went (moved only). */
  to?: string;
  dir: boolean;
  /** On a modified line: a writer closed the file, which is now whole. */
  closed?: boolean;
}

/** overflow: changes were lost, list again; gone: the folder itself was removed or moved, the last line. */
export interface WatchNotice {
  event: "overflow" | "gone";
}

/** Folders beyond a limit go unwatched. */
export interface WatchLimit {
  event: "limit";
  /** watches: the folders one request may watch; max_user_watches: the kernel's watches for the user. */
  limit: "watches" | "max_user_watches";
  value: number;
}

export interface ExecStdout {
  /** Standard output as it arrived; no character is split. */
  stdout: string;
}

export interface ExecStderr {
  stderr: string;
}

/** The last line. */
export interface ExecEnd {
  durationMs: number;
  /** Present when the server could no longer follow the command. */
  error?: string;
  exitCode: number;
  timedOut: boolean;
}

export interface ProcRequest {
  /** A command line, or with shell false the program. */
  command: string;
  /** The program's arguments (shell false). */
  args?: string[];
  /** Run command through /bin/sh -c (default true). */
  shell?: boolean;
  /** Working directory; the application folder by default. */
  cwd?: string;
  /** Variables added to the server's environment. */
  env?: Record<string, string>;
  /** Text written to standard input first; it stays open. */
  stdin?: string;
  /** Bytes written to standard input first, as base64. */
  stdinB64?: string;
  /** Time limit; none when 0 or absent, no maximum. */
  timeoutMs?: number;
  /** Title of a window to bring to the front. */
  raiseTitle?: string;
  /** How output lines carry the bytes: "text" (the default) or "base64". */
  encoding?: "text" | "base64";
  /** Run on a pseudo-terminal as the leader of a new session, with TERM=xterm-256color unless env names TERM: output comes as `output` lines, eof=true types the end-of-file character, signals go to the terminal's foreground process group, and DELETE kills every process of that session but those that left it with setsid. */
  pty?: boolean;
  /** The terminal's rows (24 when absent). */
  rows?: number;
  /** The terminal's columns (80 when absent). */
  cols?: number;
}

export interface ProcStarted {
  /** 32 random hexadecimal characters */
  id: string;
  /** The command's process id */
  pid: number;
}

export interface ProcInfo {
  id: string;
  pid: number;
  /** The command as sent. */
  command: string;
  /** Unix time of the start in milliseconds. */
  startedMs: number;
  running: boolean;
  /** null while it runs; -1 when a signal ended it or it timed out. */
  exitCode: number | null;
  /** The signal that ended it, such as "TERM"; null otherwise. */
  signal: string | null;
  /** Run time, so far while it runs. */
  durationMs: number;
  /** It runs on a pseudo-terminal. */
  pty: boolean;
}

export type ProcList = ProcInfo[];

/** One line of /api/proc/{id}/output. */
export type ProcOutputLine = ProcStdout | ProcStderr | ProcTerminalOutput | ProcSkipped | ProcRaised | ProcEnd;

export interface ProcStdout {
  /** Standard output: text (no character split) or base64. */
  stdout: string;
  /** Output bytes of both streams up to the end of this one. */
  offset: number;
}

export interface ProcStderr {
  stderr: string;
  offset: number;
}

/** Output of a session on a pseudo-terminal, standard error included, as shown. */
export interface ProcTerminalOutput {
  output: string;
  offset: number;
}

/** The first line when `from` is older than the newest 1 MiB the server keeps. */
export interface ProcSkipped {
  /** Bytes no longer kept. */
  skipped: number;
}

/** A window of the session was brought to the front. */
export interface ProcRaised {
  raised: {
    title: string;
    /** The X11 window id. */
    window: number;
  };
}

/** The last line. */
export interface ProcEnd {
  /** -1 when a signal ended the command or it timed out. */
  exitCode: number;
  signal: string | null;
  durationMs: number;
  timedOut: boolean;
}

export interface ProcInputReply {
  written: number;
}

export interface ProcInputRefused {
  error: string;
  /** Bytes written before the refusal. */
  written: number;
}

export interface ProcSignalRequest {
  signal: "INT" | "TERM" | "KILL" | "HUP" | "QUIT" | "STOP" | "CONT" | "USR1" | "USR2" | "WINCH";
}

export interface ProcResize {
  rows: number;
  cols: number;
}

export interface ProcRemoved {
  deleted: true;
}

export interface Entry {
  name: string;
  dir: boolean;
  size: number;
  /** e.g. "drwxr-xr-x", "-rw-r--r--", "Lrwxrwxrwx" */
  mode: string;
  /** RFC 3339 time of the last change. */
  modTime: string;
  /** The target of a symbolic link. */
  link?: string;
}

export interface Listing {
  entries: Entry[];
  /** The directory's absolute path. */
  path: string;
}

export type Status = {
  exists: false;
  path: string;
} | {
  entry: Entry;
  /** The version (ETag) of the file a read or write acts on; absent for anything but a regular file and on /proc-like file systems. */
  etag?: string;
  exists: true;
  path: string;
};

export interface WriteRequest {
  path: string;
  /** Text, or base64 with encoding "base64". */
  content?: string;
  /** "base64" makes content base64; anything else is text. */
  encoding?: string;
  append?: boolean;
  /** Create missing parent folders first. */
  mkdirs?: boolean;
  /** Write only while the file has this etag (or "*": exists). */
  ifMatch?: string;
  /** Write only when no file is there. */
  ifNoneMatch?: "*";
}

export interface WriteReply {
  /** Bytes written. */
  bytes: number;
  /** After a write with ifMatch or ifNoneMatch (If-Match, If-None-Match): the version written, for the next conditional write to name. */
  etag?: string;
  path: string;
}

export interface PathRequest {
  path: string;
}

export interface MkdirReply {
  path: string;
}

export interface DeleteRequest {
  path: string;
  /** Remove the whole tree. */
  recursive?: boolean;
}

export interface DeleteReply {
  deleted: true;
  path: string;
}

export interface RenameRequest {
  from: string;
  to: string;
  /** Refuse an existing to ("file exists"). */
  noReplace?: boolean;
}

export interface CopyRequest {
  from: string;
  to: string;
  /** Copy a folder's whole tree. */
  recursive?: boolean;
  /** Refuse an existing file at to ("file exists"). */
  noReplace?: boolean;
}

export interface CopyReply {
  /** Bytes of the files copied. */
  bytes: number;
  from: string;
  /** Named pipes, sockets and devices of a tree, not copied. */
  skipped?: string[];
  to: string;
}

export interface RenameReply {
  from: string;
  to: string;
}

export interface ShellRequest {
  command: string;
}
