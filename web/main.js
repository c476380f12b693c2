// Quilvo Download Manager: the page's entry module. It picks the backend (the shell's bridge, or the
// demo when there is none) and starts the page on it. Modules keep their names to themselves, so nothing
// here can collide with what the shell injects.

import { shellTransport, createApi, takeFirstState } from './bridge.js';
import { startPage } from './page.js';

const shell = shellTransport(window.quilvo);
if (shell) document.body.classList.add('in-shell');
const transport = shell || (await import('./demo.js')).createDemoTransport();
startPage(createApi(transport), shell ? takeFirstState(document) : null);
