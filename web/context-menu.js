// The page's own right-click menu: one element, either hidden and empty or shown with one list of items.

import { $, el, setName } from './dom.js';
import { icon } from './icons.js';
import { toast } from './toasts.js';
import { errText, safeText } from './format.js';

// Where a contextmenu event asks for the menu: at the pointer, or for the menu key and Shift+F10 (which
// carry no pointer position) at the focused element.
export function menuPoint(e) {
  if (e.clientX || e.clientY) return { x: e.clientX, y: e.clientY };
  const r = e.target.getBoundingClientRect();
  return { x: r.left + 8, y: r.bottom };
}

// An item is { icon, label, fn, danger } or { sep: true }; fn may return a promise, whose failure is
// shown as a toast like an exception thrown at once.
export function createContextMenu() {
  const menu = $('ctxMenu');

  function item(it) {
    const b = el('button', 'ctx-item' + (it.danger ? ' danger' : ''));
    b.type = 'button';
    b.setAttribute('role', 'menuitem');
    b.tabIndex = -1;
    const ic = el('span', 'ctx-icon');
    ic.append(icon(it.icon));
    b.append(ic, el('span', 'ctx-label', it.label));
    b.addEventListener('click', () => {
      let result;
      try {
        result = it.fn();
      } catch (err) {
        toast(errText(err), 'err');
      }
      close();
      if (result && typeof result.then === 'function') result.then(null, (err) => toast(errText(err), 'err'));
    });
    return b;
  }

  let opener = null; // what had the focus, to have it back when the menu closes

  function show(x, y, items, opts) {
    if (!menu) return;
    if (menu.hidden) opener = document.activeElement;
    menu.textContent = '';
    if (opts && opts.title) {
      const head = el('div', 'ctx-head');
      setName(head, opts.title);
      head.dataset.tip = safeText(opts.title);
      menu.appendChild(head);
    }
    for (const it of items) {
      if (it.sep) {
        const sep = el('div', 'ctx-sep');
        sep.setAttribute('role', 'separator');
        menu.appendChild(sep);
      } else {
        menu.appendChild(item(it));
      }
    }
    menu.hidden = false;
    menu.setAttribute('aria-hidden', 'false');
    // Layout sizes, not the bounding box: the opening animation scales the menu.
    const left = Math.max(8, Math.min(x, window.innerWidth - menu.offsetWidth - 8));
    const top = Math.max(8, Math.min(y, window.innerHeight - menu.offsetHeight - 8));
    menu.style.left = left + 'px';
    menu.style.top = top + 'px';
    const first = menu.querySelector('.ctx-item');
    if (first) first.focus({ preventScroll: true });
  }

  function close() {
    if (!menu || menu.hidden) return;
    const hadFocus = menu.contains(document.activeElement);
    menu.hidden = true;
    menu.setAttribute('aria-hidden', 'true');
    menu.textContent = '';
    if (hadFocus && opener && opener.isConnected) opener.focus({ preventScroll: true });
    opener = null;
  }

  function onKeydown(e) {
    const items = Array.from(menu.querySelectorAll('.ctx-item:not(:disabled)'));
    if (!items.length) return;
    const at = items.indexOf(document.activeElement);
    let next;
    switch (e.key) {
      case 'ArrowDown': next = items[(at + 1) % items.length]; break;
      case 'ArrowUp': next = items[at <= 0 ? items.length - 1 : at - 1]; break;
      case 'Home': next = items[0]; break;
      case 'End': next = items[items.length - 1]; break;
      case 'Enter':
      case ' ':
        e.preventDefault();
        if (at >= 0) items[at].click();
        return;
      default: return;
    }
    e.preventDefault();
    next.focus({ preventScroll: true });
  }

  // Any other right click, a click elsewhere, Escape, a scroll of anything, a resize or leaving the
  // window closes it. The capture phase runs before the list's own contextmenu listener, which may
  // then open it again.
  if (menu) {
    document.addEventListener('contextmenu', (e) => {
      if (menu.contains(e.target)) { e.preventDefault(); return; }
      close();
    }, true);
    document.addEventListener('click', (e) => { if (!menu.hidden && !e.composedPath().includes(menu)) close(); });
    document.addEventListener('keydown', (e) => { if (e.key === 'Escape') close(); });
    document.addEventListener('scroll', () => close(), true);
    window.addEventListener('resize', () => close());
    window.addEventListener('blur', () => close());
    menu.addEventListener('keydown', onKeydown);
  }

  return { show, close, get element() { return menu; } };
}
