// The add form: the address, paste, "Descargar" and the collapsible options with the destination
// folder picker and the interface chips of the next download.

import { toInt, clampSegments, clampDlConnections, clampDlSpeed, errText } from './format.js';
import { $, on, val, stepper, setBusy } from './dom.js';
import { icon } from './icons.js';
import { toast } from './toasts.js';
import { ifaceChips, toggleChip } from './iface-editor.js';

// ctx: store, api.
export function createAddForm(ctx) {
  const { store, api } = ctx;
  let dlIfaces = []; // the chips switched on, in the order they were
  let startPending = false; // guards against a second start (Enter) while one is pending

  function buildMeta(url) {
    const conn = clampDlConnections(val('dlConnInput', '0'));
    const speed = clampDlSpeed(val('dlSpeedInput', '0'));
    const filename = val('nameInput').trim();
    const dest = val('destInput').trim();
    const hash = val('hashInput').trim();
    return {
      url,
      segments: clampSegments(val('segInput', '8')),
      connections: conn === 0 ? null : conn,
      max_speed_kbps: speed === 0 ? null : speed,
      interfaces: dlIfaces.slice(),
      interface: dlIfaces.length === 1 ? dlIfaces[0] : null,
      filename: filename || null,
      dest_dir: dest || null,
      expected_sha256: hash || null,
    };
  }

  async function start() {
    if (startPending) return;
    const url = val('urlInput').trim();
    if (!url) { toast('Escribe una URL primero', 'err'); return; }
    startPending = true;
    const btn = $('startBtn');
    setBusy(btn, true, 'Iniciando…', icon('spinner'), '');
    try {
      await api.startDownload(buildMeta(url));
      // A name and a digest belong to the one file: they go with its address. The folder, the parts,
      // the connections, the speed and the interfaces stay for the next download.
      for (const id of ['urlInput', 'nameInput', 'hashInput']) {
        const input = $(id);
        if (input) input.value = '';
      }
      toast('Descarga iniciada', 'ok');
    } catch (e) {
      toast('No se pudo iniciar: ' + errText(e), 'err');
    } finally {
      startPending = false;
      setBusy(btn, false, '', icon('download'), 'Descargar');
    }
  }

  async function pickDestFolder() {
    const current = val('destInput').trim();
    const options = { directory: true, multiple: false, canCreateDirectories: true, title: 'Elegir carpeta de destino' };
    if (current) options.defaultPath = current;
    let chosen;
    try {
      chosen = await api.dialogOpen(options);
    } catch (e) {
      toast('No se pudo abrir el navegador de carpetas: ' + errText(e), 'err');
      return;
    }
    if (chosen && chosen.trim()) {
      const field = $('destInput');
      if (field) field.value = chosen.trim();
      toast('Carpeta de destino: ' + chosen.trim(), 'ok');
    }
  }

  async function paste() {
    let text;
    try {
      text = await api.clipboardReadText();
    } catch {
      toast('No se pudo acceder al portapapeles', 'err');
      return;
    }
    const t = String(text === null || text === undefined ? '' : text).trim();
    if (!t) { toast('El portapapeles está vacío', 'err'); return; }
    const input = $('urlInput');
    if (input) { input.value = t; input.focus(); }
    toast('URL pegada desde el portapapeles', 'ok');
  }

  function renderChips() {
    const names = new Set(store.interfaces.map((i) => i.name));
    dlIfaces = dlIfaces.filter((n) => names.has(n));
    const box = $('dlIfChips');
    if (box) box.replaceChildren(...ifaceChips(store.interfaces, new Set(dlIfaces)));
  }

  function setOptionsOpen(open) {
    const row = $('optsRow');
    const btn = $('optsToggle');
    if (row) {
      row.classList.toggle('open', open);
      // Collapsed options are out of the tab order and of the accessibility tree.
      row.inert = !open;
    }
    if (btn) {
      btn.classList.toggle('open', open);
      btn.setAttribute('aria-expanded', String(open));
    }
  }

  // The snapshot's default folder fills an empty destination field while there is no download.
  function fillDefaultDir() {
    const dest = $('destInput');
    if (dest && !dest.value && store.downloads.size === 0) dest.value = store.defaultDir;
  }

  on('startBtn', 'click', () => { start(); });
  on('pasteBtn', 'click', () => { paste(); });
  on('urlInput', 'keydown', (e) => {
    if (e.key === 'Enter' && !e.isComposing) { e.preventDefault(); start(); }
  });
  stepper('segMinus', 'segPlus', 'segInput', clampSegments, toInt);
  stepper('dlConnMinus', 'dlConnPlus', 'dlConnInput', clampDlConnections, toInt);
  on('dlSpeedInput', 'change', (e) => { e.target.value = String(clampDlSpeed(e.target.value)); });
  on('destPickBtn', 'click', () => { pickDestFolder(); });
  on('dlIfChips', 'click', (e) => {
    const chip = e.target.closest('.iface-chip');
    if (chip) toggleChip(chip, dlIfaces);
  });
  on('optsToggle', 'click', () => {
    const row = $('optsRow');
    setOptionsOpen(!(row && row.classList.contains('open')));
  });
  store.subscribe((change) => { if (change.type === 'interfaces') renderChips(); });

  return { fillDefaultDir };
}
