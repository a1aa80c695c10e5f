// A small wrapper around the companion server's API. The page was opened from the URL the
// server printed, so the browser holds its HttpOnly token cookie: calls need no token here.

async function call(path, { method = 'GET', body, query } = {}) {
  const url = new URL(path, location.origin);
  for (const [key, value] of Object.entries(query ?? {})) url.searchParams.set(key, value);
  const response = await fetch(url, {
    method,
    credentials: 'same-origin',
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const type = response.headers.get('Content-Type') ?? '';
  const data = type.startsWith('application/json') ? await response.json() : await response.text();
  if (!response.ok) throw new Error(data?.error ?? String(data));
  return data;
}

export const info = () => call('/api/info');
export const utilities = () => call('/api/utilities');
export const exec = (request) => call('/api/exec', { method: 'POST', body: request });
