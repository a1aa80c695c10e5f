// The example application's entry: shows who serves the page, then starts each panel.
import * as api from './api.js';
import * as cgi from './panels/cgi.js';
import * as editor from './panels/editor.js';
import * as exec from './panels/exec.js';
import * as files from './panels/files.js';
import * as shell from './panels/shell.js';
import * as terminal from './panels/terminal.js';
import * as utilities from './panels/utilities.js';
import {$, el, showBanner} from './ui.js';

// The browser holds the token in its cookie now; keep it out of the address bar and history.
if (new URLSearchParams(location.search).has('qv')) {
  history.replaceState(null, '', location.pathname);
}

async function showInfo() {
  try {
    const info = await api.info();
    const item = (term, value, title) =>
        el('div', {title: title ?? ''}, el('dt', {}, term), el('dd', {}, value));
    $('info').replaceChildren(
        item('server', `${info.name} ${info.version}`),
        item('platform', info.platform),
        item('pid', String(info.pid)),
        item('folder', info.quovenkDir, info.quovenkDir),
    );
    return info;
  } catch (err) {
    $('info').replaceChildren(
        el('div', {}, el('dt', {}, 'server'), el('dd', {}, `unreachable: ${err.message}`)));
    return null;
  }
}

exec.init();
shell.init();
terminal.init();
cgi.init();
utilities.init();
editor.init();
await files.init(showInfo());
// /api/info needs no token: ask a guarded route whether this page has one.
api.utilities().catch((err) => err.status === 401 && showBanner());
