// What a download's state allows, written once for the card's buttons and its right-click menu, and
// what each action does.

import { isFtpUrl, str } from './format.js';
import { toast } from './toasts.js';

// `reenable`: the action has no effect on the card, so its button is usable again at once.
export const ACTIONS = {
  pause: { label: 'Pausar', icon: 'pause' },
  resume: { label: 'Reanudar', icon: 'play' },
  interfaces: { label: 'Cambiar interfaces (solo en pausa)', icon: 'globe', reenable: true },
  cancel: { label: 'Cancelar', icon: 'x' },
  reveal: { label: 'Mostrar en carpeta', icon: 'folder', reenable: true },
  compare: { label: 'Comparar con otro archivo', icon: 'compare', reenable: true },
  remove: { label: 'Quitar', icon: 'trash', danger: true },
  copyUrl: { label: 'Copiar URL', icon: 'link', reenable: true },
};

// The card's buttons, in order.
export function allowedActions(d) {
  // FTP runs on one connection from one address: there is nothing to re-route.
  const reroute = isFtpUrl(d.url) ? [] : ['interfaces'];
  switch (d.state) {
    case 'running': return ['pause', 'cancel'];
    case 'paused': return ['resume', ...reroute, 'cancel'];
    case 'failed': return ['resume', ...reroute, 'cancel', 'remove'];
    case 'completed': return ['reveal', 'compare', 'remove'];
    case 'cancelled': return ['remove'];
    default: return [];
  }
}

// The card's menu: "Copiar URL", then the card's own actions without the interface editor (which
// lives on the card), "Quitar" set apart by a separator ('sep').
export function menuEntries(d) {
  const own = allowedActions(d).filter((k) => k !== 'interfaces');
  const out = ['copyUrl'];
  if (own.length) out.push('sep');
  own.forEach((k, i) => {
    if (k === 'remove' && i > 0) out.push('sep');
    out.push(k);
  });
  return out;
}

export async function copyText(api, text, okMsg, failMsg) {
  try {
    await api.clipboardWriteText(str(text));
    toast(okMsg, 'ok');
  } catch {
    toast(failMsg, 'err');
  }
}
export function copyUrl(api, text) { return copyText(api, text, 'URL copiada al portapapeles', 'No se pudo copiar la URL'); }
export function copyHash(api, text) { return copyText(api, text, 'Hash copiado al portapapeles', 'No se pudo copiar el hash'); }

// Runs the actions on a record. ctx: api, store, refresh() (re-reads the state), openCompareWith(path).
// `run` answers the action's promise (or nothing); failures are the caller's to show.
export function createActions(ctx) {
  const { api, store } = ctx;
  const run = {
    pause: (d) => api.pauseDownload(d.id),
    resume: (d) => api.resumeDownload(d.id),
    cancel: (d) => api.cancelDownload(d.id),
    reveal: (d) => api.revealInFolder(d.id),
    compare: (d) => { ctx.openCompareWith(d.dest_path); },
    copyUrl: (d) => copyUrl(api, d.url),
    // Removals send no event: the card leaves at once and the state is read again.
    remove: (d) => api.removeDownload(d.id).then(() => {
      store.forget(d.id);
      return ctx.refresh();
    }),
  };
  return { run(key, d) { return run[key](d); } };
}
