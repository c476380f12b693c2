// The history dialog: every download the program remembers, to copy, start again or forget.

import { fmtBytes, fmtDate, stateLabel, maskUrl, errText, str, safeText } from './format.js';
import { $, on, el, iconButton, setName } from './dom.js';
import { toast } from './toasts.js';
import { copyUrl } from './actions.js';
import { menuPoint } from './context-menu.js';

const RANGE_TITLE = 'El servidor ignora las peticiones de rango; se descargó en un solo flujo';

// ctx: api, panels, menu, refresh().
export function createHistoryPanel(ctx) {
  const { api } = ctx;

  function row(h) {
    const st = stateLabel(h.state);
    const shownUrl = maskUrl(h.url);
    const item = el('div', 'history-item');
    item.dataset.id = str(h.id);
    item.dataset.url = str(h.url);
    const main = el('div', 'history-main');
    const name = el('div', 'history-name');
    setName(name, h.filename);
    name.dataset.tip = safeText(h.filename);
    const url = el('div', 'history-url', shownUrl);
    url.dataset.tip = shownUrl;
    const meta = el('div', 'history-meta');
    meta.append((h.total ? fmtBytes(h.total) + ' · ' : '') + fmtDate(h.completed_at || h.created_at, new Date()) + ' ');
    const badge = el('span', 'badge ' + st.cls);
    badge.append(el('span', 'dot'), st.label);
    meta.append(badge);
    if (h.range_fallback === true) {
      const flag = el('span', 'dl-flag history-flag', '1 flujo');
      flag.dataset.tip = RANGE_TITLE;
      meta.append(' ', flag);
    }
    main.append(name, url, meta);
    const actions = el('div', 'history-actions');
    actions.append(iconButton('history-copy', 'link', 'Copiar URL', 'Copiar URL'),
      iconButton('history-redl', 'download', 'Volver a descargar', 'Volver a descargar'),
      iconButton('history-remove', 'trash', 'Quitar del historial', 'Quitar del historial'));
    item.append(main, actions);
    return item;
  }

  async function load() {
    let list;
    try {
      list = await api.getHistory();
    } catch (e) {
      toast('No se pudo cargar el historial: ' + errText(e), 'err');
      return;
    }
    const entries = Array.isArray(list) ? list.filter((h) => h && typeof h === 'object') : [];
    const box = $('historyList');
    if (box) box.replaceChildren(...entries.map(row));
    const empty = $('historyEmpty');
    if (empty) empty.classList.toggle('hidden', entries.length > 0);
  }

  async function redownload(id) {
    try {
      const newId = await api.redownload(id);
      ctx.panels.close('history');
      toast(typeof newId === 'string' && newId ? 'Descarga reiniciada desde el historial' : 'Descarga iniciada', 'ok');
      await ctx.refresh();
    } catch (e) {
      toast('No se pudo volver a descargar: ' + errText(e), 'err');
    }
  }

  async function remove(id, item) {
    try {
      await api.removeHistory(id);
    } catch (e) {
      toast(errText(e), 'err');
      return;
    }
    if (item) item.remove();
    const box = $('historyList');
    const empty = $('historyEmpty');
    if (empty && box && !box.querySelector('.history-item')) empty.classList.remove('hidden');
    toast('Eliminada del historial', 'ok');
  }

  on('historyList', 'click', (e) => {
    const item = e.target.closest('.history-item');
    if (!item) return;
    if (e.target.closest('.history-copy')) { e.stopPropagation(); copyUrl(api, item.dataset.url); }
    else if (e.target.closest('.history-redl')) { e.stopPropagation(); redownload(item.dataset.id); }
    else if (e.target.closest('.history-remove')) { e.stopPropagation(); remove(item.dataset.id, item); }
  });
  on('historyList', 'contextmenu', (e) => {
    const item = e.target.closest('.history-item');
    if (!item) return;
    e.preventDefault();
    const url = maskUrl(item.dataset.url || '');
    const id = item.dataset.id;
    const at = menuPoint(e);
    ctx.menu.show(at.x, at.y, [
      { icon: 'link', label: 'Copiar URL', fn: () => copyUrl(api, item.dataset.url || '') },
      { sep: true },
      { icon: 'download', label: 'Volver a descargar', fn: () => redownload(id) },
      { sep: true },
      { icon: 'trash', label: 'Quitar del historial', fn: () => remove(id, item), danger: true },
    ], { title: url ? url.slice(url.lastIndexOf('/') + 1) : '' });
  });
  ctx.panels.register('history', { onOpen() { load(); } });
}
