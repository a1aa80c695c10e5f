// Built-in shell: /cgi-bin/shell.py, by GET ?command= or POST {"command": ...}.
import * as api from '../api.js';
import {$, busy, hide, showError} from '../ui.js';

export function init() {
  $('shell-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const button = event.submitter;
    const method = button?.value === 'GET' ? 'GET' : 'POST';
    hide($('shell-error'));
    try {
      const text = await busy(button, () => api.shell($('shell-command').value, {method}));
      $('shell-output').textContent = text;
    } catch (err) {
      $('shell-output').textContent = '';
      showError($('shell-error'), err);
    }
  });
}
