// Small DOM helpers shared by the views. A missing element never stops the page: lookups answer
// null and the callers skip what they cannot find.

import { icon } from './icons.js';
import { nameParts } from './format.js';

export function $(id) { return document.getElementById(id); }

export function on(id, event, fn) {
  const el = $(id);
  if (el) el.addEventListener(event, fn);
}

export function val(id, fallback) {
  const el = $(id);
  return el ? el.value : (fallback === undefined ? '' : fallback);
}

// An element with a class and, optionally, a text (set as text, never parsed as markup).
export function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

// An icon-only button: `title` is its tooltip (tooltip.js), `label` what assistive technology reads.
export function iconButton(cls, iconName, title, label) {
  const b = el('button', 'btn icon-btn' + (cls ? ' ' + cls : ''));
  b.type = 'button';
  b.dataset.tip = title;
  if (label) b.setAttribute('aria-label', label);
  b.append(icon(iconName));
  return b;
}

// Writes a file name into `e` as a line that, when too narrow, cuts the middle of the name and keeps
// its extension (nameParts); `prefix` goes before the name. The caller keeps the whole name in its tooltip.
export function setName(e, name, prefix) {
  const { head, tail } = nameParts(name);
  e.classList.add('name-line');
  const pieces = [el('span', 'name-head', (prefix || '') + head)];
  if (tail) pieces.push(el('span', 'name-tail', tail));
  e.replaceChildren(...pieces);
}

export function setText(e, text) {
  if (e && e.textContent !== text) e.textContent = text;
}

// Controls that take the keyboard focus, in document order, inside `root`.
const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), ' +
  'textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';
export function focusables(root) {
  return Array.from(root.querySelectorAll(FOCUSABLE))
    .filter((e) => !e.closest('[inert], [hidden], .hidden') && e.getClientRects().length > 0);
}

// A "−" button, a number field and a "+" button: the buttons step the field by one, and a value typed
// by hand is clamped when it changes.
export function stepper(minusId, plusId, fieldId, clamp, toInt) {
  const field = $(fieldId);
  if (!field) return;
  const step = (delta) => { field.value = String(clamp(toInt(field.value) + delta)); };
  on(minusId, 'click', () => step(-1));
  on(plusId, 'click', () => step(1));
  field.addEventListener('change', () => { field.value = String(clamp(field.value)); });
}

// The button's content becomes a spinner and `busyText` while busy, its icon and `idleText` after.
export function setBusy(btn, busy, busyText, iconEl, idleText) {
  if (!btn) return;
  btn.disabled = busy;
  btn.replaceChildren(iconEl, el('span', '', busy ? busyText : idleText));
}

// Runs fn once the next frame has been drawn (a timer set from an animation frame runs after its paint),
// so that work the user does not see first stays out of the frame that answers them. Returns a function
// that cancels it.
export function afterPaint(fn) {
  let timer = null;
  const frame = requestAnimationFrame(() => { timer = setTimeout(fn, 0); });
  return () => { cancelAnimationFrame(frame); if (timer !== null) clearTimeout(timer); };
}
