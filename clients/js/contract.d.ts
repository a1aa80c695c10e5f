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
  exists: true;
  path: string;
};

export interface WriteRequest {
  path: string;
  /** Text, or base64 with encoding "base64"; best sent last. */
  content?: string;
  /** "base64" makes content base64; anything else is text. */
  encoding?: string;
  append?: boolean;
  /** Create missing parent folders first. */
  mkdirs?: boolean;
}

export interface WriteReply {
  /** Bytes written. */
  bytes: number;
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
}

export interface RenameReply {
  from: string;
  to: string;
}

export interface ShellRequest {
  command: string;
}
