// Short messages at the bottom right; the stack is a live region, so screen readers announce them.

import { $ } from './dom.js';

const TOAST_MS = 3800;

// kind: 'ok', 'err' or ''. onClick makes the toast a button (the auto-resume notice).
export function toast(msg, kind, onClick) {
  const box = $('toasts');
  if (!box) return null;
  const el = document.createElement('div');
  el.className = 'toast' + (kind ? ' ' + kind : '');
  const text = document.createElement('span');
  text.className = 'toast-text';
  text.textContent = String(msg);
  el.appendChild(text);
  if (typeof onClick === 'function') {
    el.classList.add('clickable');
    el.setAttribute('role', 'button');
    el.tabIndex = 0;
    const act = document.createElement('span');
    act.className = 'toast-action';
    act.textContent = 'Ver activas →';
    el.appendChild(act);
    const run = () => { el.remove(); onClick(); };
    el.addEventListener('click', run);
    el.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); run(); }
    });
  }
  box.appendChild(el);
  setTimeout(() => el.remove(), TOAST_MS);
  return el;
}
