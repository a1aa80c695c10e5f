// CGI scripts: each form of the panel names its script and method in data attributes; its
// fields go into the query of a GET, or into a url-encoded body of a POST, as an HTML form's would.
import * as api from '../api.js';
import {$, badge, busy, showError} from '../ui.js';

function optionsFor(form) {
  const fields = Object.fromEntries(new FormData(form));
  const method = form.dataset.method;
  return method === 'POST' ? {method, form: fields} : {method, query: fields};
}

function show(script, method, reply) {
  const line = [
    badge(`${method} ${script}`),
    badge(`${reply.status} ${reply.statusText}`.trim(), reply.status < 400 ? 'ok' : 'fail'),
  ];
  if (reply.contentType) line.push(badge(reply.contentType));
  if (reply.redirected) {
    const target = new URL(reply.url);
    line.push(badge(`redirected to ${target.pathname}${target.search}`, 'warn'));
  }
  $('cgi-status').replaceChildren(...line);
  const body = $('cgi-body');
  body.classList.remove('error');
  if (reply.error === undefined) {
    body.textContent = reply.text;
  } else {
    // A gateway failure (no headers, a script that cannot start) is a 500 with no body.
    const message = reply.error || '(empty reply: the server log says why)';
    showError(body, {status: reply.status, message});
  }
  $('cgi-reply').hidden = false;
}

export function init() {
  for (const form of document.querySelectorAll('#cgi-panel form[data-script]')) {
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      const script = form.dataset.script;
      const options = optionsFor(form);
      busy(event.submitter, async () => {
        try {
          show(script, options.method, await api.cgi(script, options));
        } catch (err) {
          $('cgi-reply').hidden = false;
          $('cgi-status').replaceChildren();
          showError($('cgi-body'), err);
        }
      });
    });
  }
}
