// A paused or failed card's inline editor of the interfaces its next run goes out through.

import { effectiveIfaces, ifaceFullLabel, errText } from './format.js';
import { el } from './dom.js';
import { toast } from './toasts.js';

// Chips for the interface list, those in `selected` pressed; or the note that there are none.
export function ifaceChips(interfaces, selected) {
  if (!interfaces.length) return [el('span', 'iface-chip-none', 'Sin interfaces detectadas')];
  return interfaces.map((i) => {
    const onNow = selected.has(i.name);
    const b = el('button', 'iface-chip' + (onNow ? ' on' : ''), i.name);
    b.type = 'button';
    b.dataset.iface = i.name;
    b.setAttribute('aria-pressed', String(onNow));
    b.dataset.tip = ifaceFullLabel(i);
    return b;
  });
}

// Adds the chip's name to the selection or takes it out, and shows it.
export function toggleChip(chip, selection) {
  const name = chip.dataset.iface;
  const at = selection.indexOf(name);
  if (at >= 0) selection.splice(at, 1); else selection.push(name);
  chip.classList.toggle('on', at < 0);
  chip.setAttribute('aria-pressed', String(at < 0));
}

// ctx: api, store, refresh(), loadInterfaces().
export function createIfaceEditor(ctx) {
  const { api, store } = ctx;

  return async function toggleIfaceEditor(card) {
    if (card.editor) { card.closeEditor(); return; }
    if (!store.interfaces.length) await ctx.loadInterfaces();
    // A second click, or a new state of the card, may have come meanwhile.
    if (card.editor || !card.el.isConnected || !card.actions.querySelector('[data-action="interfaces"]')) return;
    // The latest record knows about a change saved since the card's buttons were made.
    const rec = store.downloads.get(card.id) || card.record;
    const selection = effectiveIfaces(rec);
    const ed = el('div', 'dl-iface-edit');
    const head = el('div', 'dl-iface-edit-head', 'Interfaces para reanudar ');
    head.append(el('span', 'hint', '(vacío = la de Ajustes)'));
    const chipBox = el('div', 'iface-chips dl-iface-edit-chips');
    chipBox.append(...ifaceChips(store.interfaces, new Set(selection)));
    chipBox.addEventListener('click', (e) => {
      const chip = e.target.closest('.iface-chip');
      if (chip && chipBox.contains(chip)) toggleChip(chip, selection);
    });
    const actions = el('div', 'dl-iface-edit-actions');
    const save = el('button', 'btn primary iface-edit-save', 'Guardar');
    save.type = 'button';
    const cancel = el('button', 'btn ghost iface-edit-cancel', 'Cancelar');
    cancel.type = 'button';
    actions.append(save, cancel);
    ed.append(head, chipBox, actions);

    save.addEventListener('click', async () => {
      // Only what is visibly selected is sent: a name the system stopped listing has no chip to switch
      // off, and sending it would block a return to the settings' interface.
      const shown = new Set(Array.from(chipBox.querySelectorAll('.iface-chip')).map((c) => c.dataset.iface));
      const names = selection.filter((n) => shown.has(n));
      save.disabled = true;
      try {
        await api.setDownloadInterfaces(card.id, names);
        toast(names.length ? 'Interfaces actualizadas: ' + names.join(', ') : 'Usará la interfaz de Ajustes', 'ok');
        await ctx.refresh();
        if (card.editor === ed) card.closeEditor();
      } catch (e) {
        save.disabled = false;
        toast(errText(e), 'err');
      }
    });
    cancel.addEventListener('click', () => { if (card.editor === ed) card.closeEditor(); });
    card.openEditor(ed);
  };
}
