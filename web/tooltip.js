// The page's one tooltip. The web view's own tooltips (from title attributes) keep the text of the
// element that was under the pointer when it last moved: a card whose buttons change under a still
// pointer went on showing the old button's tooltip ("Cancelar") over the new one. So no element
// carries a title; its text is in data-tip, and this tooltip shows it for the element the pointer
// came over, and goes as soon as that element is gone from the page, loses its text or is left.

const SHOW_AFTER_MS = 600;
const GAP = 8; // between the element and the tooltip, and from the window's edges

export function installTooltip() {
  const tip = document.createElement('div');
  tip.className = 'tip hidden';
  tip.setAttribute('aria-hidden', 'true'); // names and labels come from the elements themselves
  document.body.append(tip);
  let anchor = null; // the element the pointer came over, whose text is pending or shown
  let timer = null;
  let watch = null; // while there is an anchor: the page's changes, which may take it away

  function hide() {
    clearTimeout(timer);
    timer = null;
    anchor = null;
    if (watch) { watch.disconnect(); watch = null; }
    tip.classList.add('hidden');
  }

  function place() {
    const r = anchor.getBoundingClientRect();
    const t = tip.getBoundingClientRect();
    const left = Math.max(GAP, Math.min(r.left + (r.width - t.width) / 2, window.innerWidth - t.width - GAP));
    const below = r.bottom + GAP;
    const top = below + t.height <= window.innerHeight - GAP ? below : Math.max(GAP, r.top - GAP - t.height);
    tip.style.left = left + 'px';
    tip.style.top = top + 'px';
  }

  // The anchor's text while it is still in the page; null once it is not.
  function anchorText() {
    return anchor && anchor.isConnected && anchor.dataset.tip ? anchor.dataset.tip : null;
  }

  function show() {
    timer = null;
    const text = anchorText();
    if (text === null) { hide(); return; }
    tip.textContent = text;
    tip.classList.remove('hidden');
    place();
  }

  function pageChanged() {
    const text = anchorText();
    if (text === null) hide();
    else if (!tip.classList.contains('hidden') && tip.textContent !== text) { tip.textContent = text; place(); }
  }

  document.addEventListener('pointerover', (e) => {
    const over = e.target instanceof Element ? e.target.closest('[data-tip]') : null;
    if (over === anchor) return;
    hide();
    if (!over || e.pointerType === 'touch') return;
    anchor = over;
    watch = new MutationObserver(pageChanged);
    watch.observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['data-tip'] });
    timer = setTimeout(show, SHOW_AFTER_MS);
  }, true);
  document.addEventListener('pointerout', (e) => {
    if (anchor && !(e.relatedTarget instanceof Node && anchor.contains(e.relatedTarget))) hide();
  }, true);
  for (const name of ['pointerdown', 'keydown', 'wheel', 'scroll']) window.addEventListener(name, hide, true);
  window.addEventListener('blur', hide);
}
