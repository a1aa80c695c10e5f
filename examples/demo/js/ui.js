// Small helpers shared by the panels: element building, formatting, and showing errors.

export const $ = (id) => document.getElementById(id);

/** Creates an element: el('a', { href: '#', className: 'x' }, 'text', childNode). */
export function el(tag, props = {}, ...children) {
  const node = Object.assign(document.createElement(tag), props);
  node.append(...children.filter((c) => c !== null && c !== undefined && c !== false));
  return node;
}

/** A small coloured label; kind is one of ok, fail, warn, info. */
export const badge = (text, kind = 'info') => el('span', {className: `badge ${kind}`}, text);

const kUnits = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];

/** 1536 -> "1.5 KiB". */
export function formatBytes(n) {
  let i = 0;
  let v = n;
  while (v >= 1024 && i < kUnits.length - 1) {
    v /= 1024;
    i++;
  }
  return i === 0 ? `${n} B` : `${v.toFixed(v < 10 ? 1 : 0)} ${kUnits[i]}`;
}

/** "2024-05-01T14:03:09+02:00" -> "2024-05-01 14:03" (the server's local time, as sent). */
export const formatTime = (rfc3339) => rfc3339.slice(0, 16).replace('T', ' ');

/**
 * Shows an error in `node` the way the server worded it. ApiErrors carry the server's text and
 * status, the kind of failure (an errno name such as ENOENT, or a word such as "token") and,
 * where known, how to fix it; anything else (a TypeError when the server is gone) is the
 * browser's own message.
 */
export function showError(node, err) {
  node.hidden = false;
  node.classList.add('error');
  node.classList.remove('ok');
  if (typeof err?.status === 'number') {
    node.replaceChildren(
        el('span', {className: 'status'}, String(err.status)),
        ...(err.code ? [el('span', {className: 'code'}, err.code)] : []),
        el('span', {className: 'text'}, err.message),
        ...(err.hint ? [el('span', {className: 'hint'}, ` (${err.hint})`)] : []),
    );
    if (err.status === 401) showBanner();
  } else if (err instanceof TypeError) {
    node.replaceChildren(
        `The server cannot be reached (${err.message}). Is quovenkHost still running?`);
  } else {
    node.replaceChildren(String(err?.message ?? err));
  }
}

/** Shows a success line in `node`. */
export function showOk(node, text) {
  node.hidden = false;
  node.classList.add('ok');
  node.classList.remove('error');
  node.replaceChildren(text);
}

export function hide(node) {
  node.hidden = true;
  node.replaceChildren();
}

/** Without the token cookie every call answers 401: tell the user how to get one. */
export function showBanner() {
  const banner = $('banner');
  banner.hidden = false;
  banner.textContent =
      'This page has no access token. Open it from the URL that quovenkHost printed ' +
      '(http://127.0.0.1:PORT/?qv=…); the server then gives the browser its cookie.';
}

/** Runs `work` with `button` disabled, so a slow command is not started twice. */
export async function busy(button, work) {
  button.disabled = true;
  button.classList.add('busy');
  try {
    return await work();
  } finally {
    button.disabled = false;
    button.classList.remove('busy');
  }
}

const kIcons = {
  dir:
      'M3 6.5A1.5 1.5 0 0 1 4.5 5h4l2 2h9A1.5 1.5 0 0 1 21 8.5v9a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 17.5z',
  file: 'M6 3h8l4 4v14H6zM14 3v4h4',
  link:
      'M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1',
  up: 'M12 19V5M5 12l7-7 7 7',
};

/** An inline SVG icon: dir, file, link or up. */
export function icon(name) {
  const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('class', `icon ${name}`);
  svg.setAttribute('aria-hidden', 'true');
  const path = document.createElementNS('http://www.w3.org/2000/svg', 'path');
  path.setAttribute('d', kIcons[name]);
  svg.append(path);
  return svg;
}
