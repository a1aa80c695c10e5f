// A utility script with a function to call from your own code: counts of a text file.
import * as api from './api.js';

export const description =
    'Lines, words and bytes of a file, like wc; run() counts this page’s index.html.';

/** Resolves { lines, words, bytes } for the file at `path`. */
export async function count(path) {
  const {blob} = await api.read(path);
  const text = await blob.text();
  return {
    lines: (text.match(/\n/g) ?? []).length,
    words: text.split(/\s+/).filter(Boolean).length,
    bytes: blob.size,
  };
}

export async function run() {
  const {quovenkDir} = await api.info();
  return count(`${quovenkDir}/index.html`);
}
