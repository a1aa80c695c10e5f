// A utility script: the page lists it through /api/utilities and may load it on demand.
export function now() {
  return new Date().toLocaleTimeString();
}
