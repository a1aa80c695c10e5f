// A utility script that uses the server: a few facts about the machine, through api.exec.
// (Files under /proc cannot be read with fs.read: they report no size and cannot seek to
// their end, so the server answers 500. `cat` reads them fine.)
import * as api from './api.js';

export const description =
    'Host name, kernel, uptime and memory of the machine, from one exec call.';

/** Resolves { host, kernel, uptimeSeconds, memTotalKiB, memAvailableKiB }. */
export async function facts() {
  const {stdout} = await api.exec({
    command:
        'uname -n; uname -sr; cut -d" " -f1 /proc/uptime; grep -E "^Mem(Total|Available):" /proc/meminfo',
  });
  const [host, kernel, uptime, ...memory] = stdout.trim().split('\n');
  const kib = (key) => Number(memory.find((line) => line.startsWith(key))?.match(/\d+/)?.[0] ?? 0);
  return {
    host,
    kernel,
    uptimeSeconds: Math.floor(parseFloat(uptime)),
    memTotalKiB: kib('MemTotal'),
    memAvailableKiB: kib('MemAvailable'),
  };
}

export async function run() {
  const f = await facts();
  const gib = (k) => (k / 1048576).toFixed(1);
  const up =
      `${Math.floor(f.uptimeSeconds / 86400)} d ${Math.floor((f.uptimeSeconds % 86400) / 3600)} h`;
  return `${f.host} · ${f.kernel}\nup ${up}\nmemory: ${gib(f.memAvailableKiB)} of ${
      gib(f.memTotalKiB)} GiB available`;
}
