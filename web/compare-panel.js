// The compare dialog: two files on disk, their sizes and digests, and whether they are identical.

import { compareSizes, shortHash, basename, errText, str, safeText } from './format.js';
import { $, on, val, el, setBusy, setName } from './dom.js';
import { icon } from './icons.js';
import { toast } from './toasts.js';

// ctx: api, panels.
export function createComparePanel(ctx) {
  const { api } = ctx;

  async function pick(fieldId) {
    const field = $(fieldId);
    let chosen;
    try {
      chosen = await api.dialogOpen({ multiple: false, directory: false, title: 'Elegir archivo' });
    } catch (e) {
      toast('No se pudo abrir el navegador de archivos: ' + errText(e), 'err');
      return;
    }
    if (chosen && chosen.trim() && field) field.value = chosen.trim();
  }

  function side(tag, path, size, hash) {
    const box = el('div', 'cmp-file');
    box.dataset.tip = safeText(path);
    const code = el('code', 'cmp-hash', 'SHA-256 ' + shortHash(hash));
    code.dataset.tip = str(hash);
    const name = el('span', 'cmp-file-name');
    setName(name, basename(path), tag + ' · ');
    box.append(name, el('span', 'cmp-file-meta', size), code);
    return box;
  }

  function render(r) {
    const box = $('cmpResult');
    if (!box || !r) return;
    const verdict = r.identical === true
      ? el('div', 'cmp-verdict ok', '✓ Los archivos son idénticos')
      : el('div', 'cmp-verdict bad', '✗ Los archivos son distintos');
    const files = el('div', 'cmp-files');
    const [sizeA, sizeB] = compareSizes(r.a_size, r.b_size);
    files.append(side('A', r.a_path, sizeA, r.a_sha256), side('B', r.b_path, sizeB, r.b_sha256));
    box.replaceChildren(verdict, files);
    box.classList.remove('hidden');
  }

  async function run() {
    const a = val('cmpA').trim();
    const b = val('cmpB').trim();
    if (!a || !b) { toast('Selecciona los dos archivos primero', 'err'); return; }
    const btn = $('cmpRun');
    setBusy(btn, true, 'Comparando…', icon('spinner'), '');
    try {
      render(await api.compareFiles(a, b));
    } catch (e) {
      toast(errText(e), 'err');
    } finally {
      setBusy(btn, false, '', icon('compare'), 'Comparar ahora');
    }
  }

  // Opens the dialog with `path` as file A and B empty, so that the focus lands on B.
  function openWith(path) {
    const a = $('cmpA');
    if (path && a) {
      a.value = String(path);
      const b = $('cmpB');
      if (b) b.value = '';
    }
    ctx.panels.open('compare');
  }

  on('cmpPickA', 'click', () => { pick('cmpA'); });
  on('cmpPickB', 'click', () => { pick('cmpB'); });
  on('cmpRun', 'click', () => { run(); });
  ctx.panels.register('compare', {
    onOpen() {
      const res = $('cmpResult');
      if (res) res.classList.add('hidden');
      const a = $('cmpA');
      const b = $('cmpB');
      if (a && !a.value) a.focus();
      else if (b && !b.value) b.focus();
      else if (a) a.focus();
    },
  });

  return { openWith };
}
