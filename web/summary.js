// The totals bar, the global progress bar with its pause-all / resume-all button, and the window's
// taskbar progress.

import { fmtSpeed, fmtBytes, fmtSecs, globalProgress, ACTIVE, errText } from './format.js';
import { $, setText } from './dom.js';
import { icon } from './icons.js';
import { toast } from './toasts.js';

// ctx: store, api, refresh().
export function createSummary(ctx) {
  const { store, api } = ctx;
  let lastDockPct = null; // the indicator starts absent
  let lastToggle = null;

  // The taskbar indicator; the shell is called once per change of the whole percentage.
  function dock(p) {
    const whole = p === null ? null : Math.round(p);
    if (whole !== null && !Number.isFinite(whole)) return;
    if (whole === lastDockPct) return;
    lastDockPct = whole;
    if (whole === null) api.setWindowProgress('none', 0);
    else api.setWindowProgress('normal', whole);
  }

  function render(t) {
    setText($('statActive'), String(t.running));
    setText($('statDone'), String(t.done));
    setText($('statSpeed'), fmtSpeed(t.speed));
    setText($('statBytes'), fmtBytes(t.bytes));
    setText($('statEta'), fmtSecs(Math.round(t.eta)));

    const box = $('globalProgress');
    const fill = $('gpFill');
    const pctEl = $('gpPct');
    const sub = $('gpSub');
    if (!box || !fill || !pctEl || !sub) return;
    const g = globalProgress(t);
    if (!g) {
      box.classList.add('hidden');
      dock(null);
      return;
    }
    box.classList.remove('hidden');
    const scale = 'scaleX(' + g.pct / 100 + ')';
    if (fill.style.transform !== scale) fill.style.transform = scale;
    setText(pctEl, g.pct + '%');
    const track = $('gpTrack');
    if (track && track.getAttribute('aria-valuenow') !== String(g.pct)) track.setAttribute('aria-valuenow', String(g.pct));
    dock(g.pct);
    setText(sub, g.sub);

    const btn = $('gpToggleBtn');
    if (btn && lastToggle !== g.anyActive) {
      lastToggle = g.anyActive;
      const label = g.anyActive ? 'Pausar todas las descargas activas' : 'Reanudar todas las descargas';
      btn.replaceChildren(icon(g.anyActive ? 'pause' : 'play'));
      btn.dataset.tip = label;
      btn.setAttribute('aria-label', label);
      btn.classList.toggle('resume', !g.anyActive);
    }
  }

  async function toggleAll() {
    try {
      const all = Array.from(store.downloads.values());
      let targets = all.filter((d) => ACTIVE.has(d.state));
      let command = api.pauseDownload;
      let word = 'Pausadas';
      if (!targets.length) {
        targets = all.filter((d) => d.state === 'paused' || d.state === 'failed');
        command = api.resumeDownload;
        word = 'Reanudadas';
      }
      if (!targets.length) return;
      const results = await Promise.allSettled(targets.map((d) => command(d.id)));
      const ok = results.filter((r) => r.status === 'fulfilled').length;
      if (ok > 0) toast(word + ' ' + ok + ' descarga' + (ok === 1 ? '' : 's'), 'ok');
      else toast('No se pudo aplicar la acción a ninguna descarga', 'err');
      await ctx.refresh();
    } catch (e) {
      console.error('[toggleAll]', e);
      toast('No se pudo completar la acción: ' + errText(e), 'err');
    }
  }

  return { render, toggleAll };
}
