// A utility script: /api/utilities lists it, and the page loads it on demand with import().
// It needs nothing from the server: the browser's own clock and time zone.

export const description = 'The local time and time zone of the browser.';

export function now() {
  return new Date().toLocaleTimeString();
}

export function run() {
  const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
  return `${now()} (${zone})`;
}
