// What a card's controls do: its action buttons, its address's copy button and its right-click menu.
// The list listens once for all its cards and hands each event here with the card it belongs to.

import { errText, safeText } from './format.js';
import { ACTIONS, menuEntries, copyUrl } from './actions.js';
import { menuPoint } from './context-menu.js';
import { toast } from './toasts.js';

// ctx: store, api, actions (createActions), toggleIfaceEditor(card), menu (context menu).
export function createCardDispatch(ctx) {
  // A card's action button: disabled while its command runs, since the command's effect arrives as an
  // event that brings new buttons; usable again when it fails or has no effect on the card.
  // Marked, not disabled, while it waits: a disabled button would drop the keyboard focus.
  function runButton(card, b) {
    const key = b.dataset.action;
    if (key === 'interfaces') { ctx.toggleIfaceEditor(card); return; }
    if (b.getAttribute('aria-disabled') === 'true') return;
    const reenable = !!ACTIONS[key].reenable;
    const busy = (on) => { if (on) b.setAttribute('aria-disabled', 'true'); else b.removeAttribute('aria-disabled'); };
    busy(true);
    let result;
    try {
      result = ctx.actions.run(key, card.record);
    } catch (err) {
      busy(false);
      toast(errText(err), 'err');
      return;
    }
    if (result && typeof result.then === 'function') {
      result.then(() => { if (reenable) busy(false); },
        (err) => { busy(false); toast(errText(err), 'err'); });
    } else if (reenable) {
      busy(false);
    }
  }

  // A click inside the card: answers whether one of these controls took it.
  function click(e, card) {
    const copyBtn = e.target.closest('.url-copy');
    if (copyBtn) { copyUrl(ctx.api, copyBtn.dataset.url); return true; }
    const actionBtn = e.target.closest('.dl-actions [data-action]');
    if (actionBtn) { runButton(card, actionBtn); return true; }
    return false;
  }

  function contextMenu(e, card) {
    e.preventDefault();
    const rec = ctx.store.downloads.get(card.id);
    if (!rec) return;
    const items = menuEntries(rec).map((key) => (key === 'sep' ? { sep: true } : {
      icon: ACTIONS[key].icon, label: ACTIONS[key].label, danger: !!ACTIONS[key].danger,
      fn: () => ctx.actions.run(key, rec),
    }));
    const at = menuPoint(e);
    ctx.menu.show(at.x, at.y, items, { title: safeText(rec.filename) });
  }

  return { click, contextMenu };
}
