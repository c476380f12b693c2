// One download's card: built once, then brought up to date by `update` alone, which writes only what
// changed since the last call. The digest row is its own part (hash-row.js).

import {
  stateLabel, pct, bytesKept, maskUrl, protoTag, sizeParts, speedText, etaText, segConnText, limitsText,
  segmentBars, ifaceEntries, fmtDate, str, safeText,
} from './format.js';
import { ACTIONS, allowedActions } from './actions.js';
import { el, iconButton, setName, setText } from './dom.js';
import { icon } from './icons.js';
import { HashRow } from './hash-row.js';

const RANGE_TITLE = 'El servidor ignora las peticiones de rango (responde 200 en vez de 206), por lo que se descargó en un solo flujo';
const IFACE_TITLE = 'Interfaz por la que sale el tráfico y su velocidad (en vivo o media)';
const SRC_TITLE = 'IP de origen real del socket (no solo la de la interfaz)';

// The optional entries of the detail row, in their fixed order after the four that are always there.
const META_ORDER = ['flag', 'date', 'iface', 'src', 'limit'];

let cardSeq = 0;

export class Card {
  // ctx: interfaces() → the NetInterface list for the labels.
  constructor(d, ctx) {
    this.ctx = ctx;
    this.id = d.id;
    this.v = {}; // what is on screen, by part, so that unchanged parts are not written
    this.record = d;
    this.#build();
    this.update(d);
  }

  #build() {
    const n = ++cardSeq;
    const root = el('article', 'dl');
    root.dataset.id = String(this.id);
    const head = el('div', 'dl-head');
    const nameWrap = el('div', 'dl-name-wrap');
    this.name = el('div', 'dl-name');
    this.name.id = 'dl-name-' + n;
    root.setAttribute('aria-labelledby', this.name.id);
    this.urlLine = el('div', 'dl-url');
    this.urlText = el('span', 'dl-url-text');
    this.proto = el('span', 'proto');
    this.urlAddr = document.createTextNode('');
    this.urlText.append(this.proto, this.urlAddr);
    this.urlCopy = iconButton('url-copy', 'link', 'Copiar URL de la descarga', 'Copiar URL');
    this.urlLine.append(this.urlText, this.urlCopy);
    nameWrap.append(this.name, this.urlLine);
    this.pctEl = el('span', 'dl-pct');
    this.badge = el('span', 'badge');
    this.badgeText = document.createTextNode('');
    this.dot = el('span', 'dot');
    this.badge.append(this.dot, this.badgeText);
    this.actions = el('div', 'dl-actions');
    this.actions.dataset.actions = '';
    head.append(nameWrap, this.pctEl, this.badge, this.actions);

    this.bar = el('div', 'dl-progress');
    this.bar.setAttribute('role', 'progressbar');
    this.bar.setAttribute('aria-valuemin', '0');
    this.bar.setAttribute('aria-valuemax', '100');
    this.fill = el('div', 'fill');
    this.bar.append(this.fill);

    this.meta = el('div', 'dl-meta');
    this.size = el('span');
    this.sizeBold = el('b');
    this.sizeRest = document.createTextNode('');
    this.size.append(this.sizeBold, this.sizeRest);
    this.speed = el('span');
    this.eta = el('span');
    this.segConn = el('span');
    this.meta.append(this.size, this.speed, this.eta, this.segConn);
    this.metaOpt = {}; // the optional entries present, by key

    root.append(head, this.bar, this.meta);
    this.el = root;
    this.segs = null;
    this.error = null;
    this.hashRow = new HashRow(root, () => this.error);
  }

  // The one way a card changes; cheap when little changed, so callers may call it freely.
  update(d) {
    const prev = this.v;
    this.record = d;
    const st = stateLabel(d.state);
    const running = d.state === 'running';
    if (prev.state !== d.state) {
      this.el.className = 'dl ' + st.cls;
      this.el.dataset.state = str(d.state);
      this.badge.className = 'badge ' + st.cls;
      this.badgeText.data = st.label;
      prev.state = d.state;
    }
    const name = safeText(d.filename);
    if (prev.name !== name) {
      prev.name = name;
      setName(this.name, name);
      this.name.dataset.tip = name;
      this.bar.setAttribute('aria-label', 'Progreso de ' + name);
    }
    // The shown address follows from the address alone: masked only when it changes, not per event.
    if (!('url' in prev) || prev.url !== d.url) {
      prev.url = d.url;
      const shownUrl = maskUrl(d.url);
      const tag = protoTag(d.url);
      this.proto.textContent = tag;
      this.proto.hidden = !tag;
      this.urlAddr.data = shownUrl;
      this.urlLine.dataset.tip = shownUrl;
      this.urlCopy.dataset.url = str(d.url);
    }
    // What is on disk, so a cancelled download (its files deleted) shows an empty bar and no figure.
    const p = pct(d.total, bytesKept(d));
    this.#text('pct', this.pctEl, d.total && d.state !== 'cancelled' ? p + '%' : '');
    this.#flag('live', running, () => this.pctEl.classList.toggle('live', running));
    if (prev.fill !== p) {
      prev.fill = p;
      this.fill.style.transform = 'scaleX(' + p / 100 + ')';
    }
    // Without a size the bar is indeterminate for assistive technology.
    const known = d.total ? String(p) : null;
    if (prev.valueNow !== known) {
      prev.valueNow = known;
      if (known === null) this.bar.removeAttribute('aria-valuenow'); else this.bar.setAttribute('aria-valuenow', known);
    }
    // A running card's dot changes once per arrival of bytes: it beats while they come and stops when
    // they stop, and it is drawn with the update it belongs to.
    let beat = false;
    if (running) beat = prev.beatAt !== undefined && prev.beatAt !== d.received ? !prev.beat : !!prev.beat;
    prev.beatAt = running ? d.received : undefined;
    this.#flag('beat', beat, () => this.dot.classList.toggle('beat', beat));

    this.#renderSegments(d);
    this.#renderMeta(d);
    this.#renderActions(d, name);
    this.hashRow.render(d);
    this.#renderError(d);
  }

  // A recalculation of the digest ends with the backend's event, even when nothing in it changed.
  get awaitsRecord() { return this.hashRow.awaitsRecord; }

  #text(key, node, text) {
    if (this.v[key] === text) return;
    this.v[key] = text;
    node.textContent = text;
  }

  #flag(key, value, apply) {
    if (this.v[key] === value) return;
    this.v[key] = value;
    apply();
  }

  #renderSegments(d) {
    const bars = segmentBars(d);
    if (!bars.length) {
      if (this.segs) { this.segs.remove(); this.segs = null; this.segBars = null; }
      return;
    }
    if (!this.segs) {
      this.segs = el('div', 'dl-segs');
      this.segs.dataset.tip = 'Progreso por parte';
      this.segBars = [];
      this.bar.after(this.segs);
    }
    while (this.segBars.length > bars.length) this.segBars.pop().el.remove();
    while (this.segBars.length < bars.length) {
      const b = { el: el('div'), cls: null, height: null, title: null };
      this.segs.append(b.el);
      this.segBars.push(b);
    }
    bars.forEach((want, i) => {
      const b = this.segBars[i];
      if (b.cls !== want.cls) { b.cls = want.cls; b.el.className = want.cls; }
      if (b.height !== want.height) { b.height = want.height; b.el.style.transform = 'scaleY(' + want.height + ')'; }
      if (b.title !== want.title) { b.title = want.title; b.el.dataset.tip = want.title; }
    });
  }

  #renderMeta(d) {
    const size = sizeParts(d);
    this.#text('sizeBold', this.sizeBold, size.bold);
    if (this.v.sizeRest !== size.rest) { this.v.sizeRest = size.rest; this.sizeRest.data = size.rest; }
    this.#text('speed', this.speed, speedText(d));
    this.#text('eta', this.eta, etaText(d));
    this.#text('segConn', this.segConn, segConnText(d));

    this.#metaEntry('flag', d.range_fallback === true ? '1' : '', () => {
      const s = el('span', 'dl-flag', '1 flujo · servidor sin rangos');
      s.dataset.tip = RANGE_TITLE;
      return s;
    });
    this.#metaEntry('date', d.completed_at ? fmtDate(d.completed_at, new Date()) : '', (text) => {
      const s = el('span', 'dl-date');
      s.append(icon('check'), text);
      return s;
    });
    // Rebuilt when the interfaces change; their speeds, which change with every event, are written in place.
    const entries = ifaceEntries(d, this.ctx.interfaces());
    const shape = entries.length ? JSON.stringify(entries.map((e) => [e.label, !!e.speed])) : '';
    this.#metaEntry('iface', shape, () => {
      const s = el('span', 'dl-iface');
      s.dataset.tip = IFACE_TITLE;
      s.append(icon('wifi'), ' vía ');
      this.ifaceSpeeds = [];
      // Each interface with its figures is one unbreakable entry, so a wrap falls between interfaces.
      entries.forEach((e, i) => {
        if (i > 0) s.append(' · ');
        const entry = el('span', 'iface-entry', e.label);
        const b = e.speed ? el('b', 'iface-speed', e.speed) : null;
        if (b) entry.append(' ', b);
        this.ifaceSpeeds.push(b);
        s.append(entry);
      });
      return s;
    });
    if (shape) entries.forEach((e, i) => { if (this.ifaceSpeeds[i]) setText(this.ifaceSpeeds[i], e.speed); });
    const src = Array.isArray(d.src_ips) && d.src_ips.length ? d.src_ips.map(String).join(', ') : '';
    this.#metaEntry('src', src, (text) => {
      const s = el('span', 'dl-src');
      s.dataset.tip = SRC_TITLE;
      s.append(icon('mapPin'), text);
      return s;
    });
    this.#metaEntry('limit', limitsText(d), (text) => {
      const s = el('span', 'dl-limit');
      s.append(icon('settings'), text);
      return s;
    });
  }

  // An optional detail entry keyed by its content: absent for the empty text, rebuilt when the text
  // changes, placed in its fixed order.
  #metaEntry(key, content, make) {
    const vkey = 'meta-' + key;
    if (this.v[vkey] === content) return;
    this.v[vkey] = content;
    const old = this.metaOpt[key];
    if (!content) {
      if (old) { old.remove(); delete this.metaOpt[key]; }
      return;
    }
    const fresh = make(content);
    if (old) { old.replaceWith(fresh); this.metaOpt[key] = fresh; return; }
    const at = META_ORDER.indexOf(key);
    const next = META_ORDER.slice(at + 1).map((k) => this.metaOpt[k]).find((x) => x);
    this.meta.insertBefore(fresh, next || null);
    this.metaOpt[key] = fresh;
  }

  // Buttons say what they act on ("Pausar informe.pdf"); their tooltips stay short.
  #renderActions(d, name) {
    const keys = allowedActions(d);
    const joined = keys.join(',');
    const sig = joined + '|' + name;
    if (this.v.actions === sig) return;
    const sameKeys = this.v.actionKeys === joined;
    this.v.actions = sig;
    this.v.actionKeys = joined;
    this.urlCopy.setAttribute('aria-label', 'Copiar URL de ' + name);
    if (sameKeys) {
      for (const b of this.actions.children) b.setAttribute('aria-label', ACTIONS[b.dataset.action].label + ' ' + name);
      return;
    }
    const focused = this.actions.contains(document.activeElement) ? document.activeElement.dataset.action : null;
    const buttons = keys.map((key) => {
      const b = iconButton('', ACTIONS[key].icon, ACTIONS[key].label, ACTIONS[key].label + ' ' + name);
      b.dataset.action = key;
      return b;
    });
    this.actions.replaceChildren(...buttons);
    // A new set of actions closes the interface editor, which belongs to the old state.
    if (this.editor) this.closeEditor();
    if (focused) this.#refocus(focused);
  }

  // After its action the focus stays on the card: on the action that undoes it, else the first one,
  // else the card itself.
  #refocus(was) {
    const next = { pause: 'resume', resume: 'pause', cancel: 'remove' }[was];
    const target = (next && this.actions.querySelector('[data-action="' + next + '"]')) || this.actions.firstElementChild;
    this.focus(target);
  }

  focus(target) {
    if (target) { target.focus(); return; }
    this.el.tabIndex = -1;
    this.el.focus();
  }

  #renderError(d) {
    const text = d.error !== null && d.error !== undefined && d.error !== '' ? str(d.error) : '';
    if (this.v.error === text) return;
    this.v.error = text;
    if (!text) {
      if (this.error) { this.error.remove(); this.error = null; }
      return;
    }
    if (!this.error) {
      this.error = el('div', 'dl-error');
      this.el.append(this.error);
    }
    this.error.textContent = text;
  }

  // The interface editor sits right after the detail row while it is open.
  openEditor(editor) {
    this.editor = editor;
    this.meta.after(editor);
  }

  closeEditor() {
    if (this.editor) this.editor.remove();
    this.editor = null;
  }
}
