// Short messages at the bottom right; the stack is a live region, so screen readers announce them.

import { $, el } from './dom.js';

const TOAST_MS = 3800;

// kind: 'ok', 'err' or ''. onClick makes the toast a button (the auto-resume notice).
export function toast(msg, kind, onClick) {
  const box = $('toasts');
  if (!box) return null;
  const t = el('div', 'toast' + (kind ? ' ' + kind : ''));
  t.appendChild(el('span', 'toast-text', String(msg)));
  if (typeof onClick === 'function') {
    t.classList.add('clickable');
    t.setAttribute('role', 'button');
    t.tabIndex = 0;
    t.appendChild(el('span', 'toast-action', 'Ver activas →'));
    const run = () => { t.remove(); onClick(); };
    t.addEventListener('click', run);
    t.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); run(); }
    });
  }
  box.appendChild(t);
  setTimeout(() => t.remove(), TOAST_MS);
  return t;
}
