// A card's digest row, whole: what it shows (the stored verdict, the digest being computed, the
// user's own comparison, a recalculation under way), how it is drawn, and what its buttons and its
// input do. What the user is doing in it (an open input, a local verdict) stays until the record's
// digest data changes.

import { shortHash, str, safeText, errText } from './format.js';
import { copyHash } from './actions.js';
import { el, iconButton } from './dom.js';
import { icon } from './icons.js';
import { toast } from './toasts.js';

const HINT_TITLE = 'No se proporcionó un hash esperado al descargar. Pulsa para pegar el hash del original y comparar.';

export class HashRow {
  // host: the card's element, which the row joins when there is a digest to show; the row sits
  // before `before()` (the card's error line) when there is one.
  constructor(host, before) {
    this.host = host;
    this.before = before;
    this.row = null;
    this.drawn = undefined; // the digest data drawn last, so that an unchanged record leaves the row alone
    this.mode = 'none'; // none | normal | hashing | verifying | result | recalculating
    this.filename = '';
  }

  // A recalculation ends with the backend's event, even when nothing in it changed.
  get awaitsRecord() { return this.mode === 'recalculating'; }

  // Brings the row in line with the record; the recalculation's outcome is this record, so a row
  // that waits for it always shows the record again.
  render(d) {
    this.filename = d.filename;
    const key = d.sha256 ? 'h:' + d.sha256 + '|' + str(d.expected_sha256) + '|' + d.hash_valid
      : d.hashing ? 'w:' + (d.expected_sha256 ? 1 : 0) : '';
    if (this.drawn === key && this.mode !== 'recalculating') return;
    this.drawn = key;
    if (!key) {
      if (this.row) { this.row.remove(); this.row = null; }
      this.mode = 'none';
      return;
    }
    if (!this.row) {
      this.row = el('div', 'dl-hash');
      this.host.insertBefore(this.row, this.before() || null);
    }
    const row = this.row;
    if (d.sha256) {
      row.dataset.hash = str(d.sha256);
      if (d.expected_sha256) row.dataset.expected = str(d.expected_sha256); else delete row.dataset.expected;
      if (d.hash_valid === true || d.hash_valid === false) row.dataset.valid = String(d.hash_valid); else delete row.dataset.valid;
      row.removeAttribute('data-tip');
      this.showNormal();
    } else {
      for (const k of ['hash', 'expected', 'valid']) delete row.dataset[k];
      const validating = !!d.expected_sha256;
      row.className = 'dl-hash hashing';
      row.dataset.tip = validating ? 'Comparando el archivo descargado con el hash SHA-256 esperado…'
        : 'Calculando el hash SHA-256 del archivo descargado…';
      row.replaceChildren(el('span', 'hash-spin'), el('span', 'dl-hash-label', 'SHA-256'),
        el('span', 'hashing-text', validating ? 'Validando hash SHA-256…' : 'Calculando hash SHA-256…'));
      row.firstChild.append(icon('spinner'));
      this.mode = 'hashing';
    }
  }

  #value() {
    const h = this.row.dataset.hash;
    const code = el('code', 'dl-hash-val', shortHash(h));
    code.dataset.tip = str(h);
    return code;
  }

  // The row's buttons, together at its right edge whatever stands before them.
  #buttons(verifyTitle) {
    const of = ' de ' + safeText(this.filename);
    const box = el('span', 'dl-hash-actions');
    box.append(
      iconButton('hash-copy', 'copy', 'Copiar hash completo', 'Copiar hash' + of),
      iconButton('hash-recalc', 'refresh', 'Recalcular el hash del archivo en disco (por si cambió)', 'Recalcular hash' + of),
      iconButton('hash-verify', 'search', verifyTitle, 'Comparar hash' + of));
    return box;
  }

  // The row as the record has it: the stored verdict, or the invitation to compare.
  showNormal() {
    const row = this.row;
    const v = row.dataset.valid;
    let verdict;
    if (v === 'true') verdict = el('span', 'hash-result ok', '✓ Hash coincide');
    else if (v === 'false') verdict = el('span', 'hash-result bad', '✗ Hash NO coincide');
    else {
      verdict = el('button', 'hash-hint', 'sin hash esperado · comparar');
      verdict.type = 'button';
      verdict.dataset.tip = HINT_TITLE;
    }
    row.className = 'dl-hash';
    row.replaceChildren(el('span', 'dl-hash-label', 'SHA-256'), this.#value(), verdict,
      this.#buttons('Comparar con el hash del original'));
    this.mode = 'normal';
  }

  // Local check of a digest the user pastes; nothing is sent.
  openVerify() {
    const row = this.row;
    row.className = 'dl-hash verifying';
    const input = el('input', 'hash-input');
    input.type = 'text';
    input.placeholder = 'Pega el hash del original…';
    input.setAttribute('aria-label', 'Hash original');
    input.spellcheck = false;
    input.autocomplete = 'off';
    row.replaceChildren(el('span', 'dl-hash-label', 'SHA-256'), input,
      iconButton('hash-go', 'check', 'Comparar', 'Comparar hash'), iconButton('hash-cancel', 'x', 'Cancelar', 'Cancelar comparación'));
    this.mode = 'verifying';
    input.focus();
  }

  // Shows and announces whether the typed digest matches; nothing without an open input.
  compare() {
    const row = this.row;
    const input = row.querySelector('.hash-input');
    if (!input) return;
    const ref = str(row.dataset.hash).trim().toLowerCase();
    const typed = input.value.trim().replace(/^sha-?256:?\s*/i, '').toLowerCase();
    const match = ref !== '' && ref === typed;
    row.className = 'dl-hash';
    row.replaceChildren(el('span', 'dl-hash-label', 'SHA-256'), this.#value(),
      match ? el('span', 'hash-result ok', '✓ Coincide') : el('span', 'hash-result bad', '✗ No coincide'),
      this.#buttons('Comparar de nuevo'));
    this.mode = 'result';
    if (match) toast('✓ El hash coincide con el del original', 'ok');
    else toast('✗ El hash NO coincide con el del original', 'err');
  }

  #showRecalculating() {
    const row = this.row;
    row.className = 'dl-hash hashing';
    const spin = el('span', 'hash-spin');
    spin.append(icon('spinner'));
    row.replaceChildren(el('span', 'dl-hash-label', 'SHA-256'), spin, el('span', 'hashing-text', 'Recalculando SHA-256…'));
    this.mode = 'recalculating';
  }

  // Reads the file on disk again; the row shows the outcome when the backend's record arrives, and
  // goes back to the record it had when the backend cannot answer.
  async recalculate(api, id) {
    this.#showRecalculating();
    let r;
    try {
      r = await api.rehashDownload(id);
    } catch (e) {
      if (this.mode === 'recalculating') this.showNormal();
      toast(errText(e), 'err');
      return;
    }
    if (!r || !r.sha256) {
      if (this.mode === 'recalculating') this.showNormal();
      toast('No se pudo leer el archivo en disco', 'err');
      return;
    }
    if (r.changed && r.hash_valid === false) toast('✗ El archivo en disco cambió y ya NO coincide con el hash esperado', 'err');
    else if (r.changed) toast('✓ El archivo en disco cambió: hash recalculado', 'ok');
    else if (r.hash_valid === false) toast('✗ El hash NO coincide con el esperado', 'err');
    else if (r.hash_valid === true) toast('✓ El hash coincide con el esperado y el archivo no cambió', 'ok');
    else toast('✓ El hash es el mismo que el de la descarga', 'ok');
  }

  // A click inside the card: answers whether it was one of the row's controls.
  click(target, api, id) {
    if (!this.row || !this.row.contains(target)) return false;
    const hit = (cls) => target.closest('.' + cls);
    if (hit('hash-copy')) copyHash(api, this.row.dataset.hash);
    else if (hit('hash-recalc')) this.recalculate(api, id);
    else if (hit('hash-hint') || hit('hash-verify')) this.openVerify();
    else if (hit('hash-go')) this.compare();
    else if (hit('hash-cancel')) this.showNormal();
    else return false;
    return true;
  }

  // A key in the row's input: Enter compares, Escape gives the row back.
  keydown(e) {
    if (!this.row || !e.target.closest || !e.target.closest('.hash-input') || !this.row.contains(e.target)) return;
    if (e.key === 'Enter') { e.preventDefault(); this.compare(); }
    else if (e.key === 'Escape') this.showNormal();
  }
}
