// An application's use of the client, checked by tsc --strict: it compiles only while the
// client's declarations and the contract's types agree with it.
import * as api from '../../../clients/js/quovenkhost.js';

export async function demo(): Promise<string> {
  const about: api.Info = await api.info();
  const run = await api.exec({command: 'ls', cwd: about.quovenkDir, timeoutMs: 5000});
  const lines: string[] = [run.stdout, run.stderr];
  for await (const line of api.execStream({command: 'date'})) {
    if ('stdout' in line) lines.push(line.stdout);
    else if ('stderr' in line) lines.push(line.stderr);
    else lines.push(`exit ${line.exitCode}${line.timedOut ? ' (timed out)' : ''}`);
  }
  const session = await api.proc.start({command: 'cat', stdin: 'hi\n', encoding: 'text'});
  await api.proc.input(session.id, 'more\n');
  await api.proc.eof(session.id);
  let from = 0;
  for await (const event of api.proc.output(session.id, {from})) {
    if ('stdout' in event) {
      lines.push(event.stdout);
      from = event.offset;
    } else if ('stderr' in event) lines.push(event.stderr);
    else if ('output' in event) lines.push(event.output);
    else if ('skipped' in event) lines.push(`${event.skipped} bytes skipped`);
    else if ('raised' in event) lines.push(event.raised.title);
    else lines.push(`exit ${event.exitCode} ${event.signal ?? ''}`);
  }
  const sessions: api.ProcInfo[] = await api.proc.list();
  if (sessions.some((s) => s.running)) await api.proc.signal(session.id, 'TERM');
  const shell = await api.proc.start({command: 'sh', shell: false, pty: true, rows: 30, cols: 100});
  const size = await api.proc.resize(shell.id, 40, 120);
  lines.push(`${size.rows}x${size.cols} ${sessions.filter((s) => s.pty).length}`);
  await api.proc.remove(shell.id);
  const gone = await api.proc.remove(session.id);
  lines.push(`${from} ${gone.deleted}`);
  const listing = await api.list(about.homeDir);
  const sizes = listing.entries.filter((e) => !e.dir).map((e) => e.size);
  const status = await api.stat(`${listing.path}/notes.txt`);
  if (status.exists) lines.push(status.entry.mode);
  const written = await api.write('/tmp/notes.txt', 'text', {mkdirs: true});
  const cancel = new AbortController();
  const uploaded = await api.upload('/tmp/data.bin', new Blob([lines.join('')]), {
    append: true,
    onProgress: (sent, total) => lines.push(`${sent} of ${total}`),
    signal: cancel.signal,
  });
  const part = await api.read(written.path, {start: 0, end: 3});
  await api.rename(written.path, '/tmp/renamed.txt');
  const removed = await api.remove('/tmp/renamed.txt');
  try {
    await api.stat('');
  } catch (err) {
    if (err instanceof api.ApiError && err.code === 'ENOENT') lines.push(err.hint ?? err.message);
  }
  for await (const change of api.watch(about.homeDir, {recursive: true, signal: cancel.signal})) {
    if ('watching' in change) continue;
    if (change.event === 'moved') lines.push(`${change.path} -> ${change.to ?? ''}`);
    else if (change.event === 'modified' && change.closed) lines.push(change.path);
    else if (change.event === 'limit') lines.push(`${change.limit} ${change.value}`);
    else if (change.event === 'gone') break;
  }
  return `${lines.join('\n')} ${sizes.length} ${part.status} ${removed.deleted} ${uploaded.bytes}`;
}
