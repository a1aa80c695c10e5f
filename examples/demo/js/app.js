import * as api from './api.js';

const $ = (id) => document.getElementById(id);

async function showInfo() {
  try {
    const info = await api.info();
    $('info').textContent = `${info.name} ${info.version} · ${info.platform} · serving ${info.quovenkDir}`;
  } catch (err) {
    $('info').textContent = err.message;
  }
}

async function showUtilities() {
  try {
    const { utilities } = await api.utilities();
    $('utilities').replaceChildren(...utilities.map((name) => {
      const item = document.createElement('li');
      item.textContent = name;
      return item;
    }));
  } catch (err) {
    $('utilities').textContent = err.message;
  }
}

$('exec-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const out = $('exec-output');
  out.classList.remove('error');
  try {
    const result = await api.exec({ command: $('exec-command').value });
    out.textContent = `${result.stdout}${result.stderr}\n[exit ${result.exitCode}, ${result.durationMs} ms${result.timedOut ? ', timed out' : ''}]`;
  } catch (err) {
    out.classList.add('error');
    out.textContent = err.message;
  }
});

showInfo();
showUtilities();
