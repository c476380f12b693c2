// The page's copy of the backend's state: the downloads by id, the proxy, the settings, the default
// folder and the network interfaces. No DOM: views subscribe and draw what changed.
//
// Events and snapshots race: an event handled while a `get_state` is in flight would be overwritten by
// the snapshot, which may have been taken before it. So events that arrive while any refresh is pending
// are held, and replayed on top of each snapshot (those received since that refresh was asked for).
// A snapshot older than one already applied (an earlier refresh answering last) is ignored.
//
// The list shows the newest download first. `created_at` counts whole seconds, so downloads added
// within one second are told apart by the order the backend registered them in: its snapshot lists
// them latest first, and a download the page first hears of by event was registered after every one
// it already knows (an earlier one would have been in the snapshot). The store keeps that order as a
// rank per download.

export const DEFAULT_SETTINGS = Object.freeze({
  max_connections: 4, max_speed_kbps: 0, interface: null, resume_on_start: false, max_auto_resume: 3,
});

export class Store {
  downloads = new Map();
  proxy = null;
  settings = { ...DEFAULT_SETTINGS };
  defaultDir = '';
  interfaces = [];

  #listeners = new Set();
  #pending = 0;
  #asked = 0; // refreshes asked for so far
  #applied = 0; // the newest refresh whose snapshot was applied
  #held = []; // events received while a refresh was pending, with the refresh count at arrival
  // Downloads the user removed, or that a snapshot no longer had: the backend never brings an id back,
  // so a late event for one (sent before the removal, or held during the re-read) is dropped.
  #removed = new Set();
  #rank = new Map(); // id → rank among downloads of the same second: higher is registered later
  #lastRank = 0;

  // fn(change) with change one of:
  //   { type: 'snapshot' }                     everything may have changed
  //   { type: 'record', record, prev }         one download was added or replaced (prev: undefined if new)
  //   { type: 'removed', id }                  one download left
  //   { type: 'proxy' } | { type: 'settings' } | { type: 'interfaces' }
  subscribe(fn) {
    this.#listeners.add(fn);
    return () => this.#listeners.delete(fn);
  }

  #notify(change) {
    for (const fn of Array.from(this.#listeners)) fn(change);
  }

  get refreshing() { return this.#pending > 0; }

  // Orders records newest first: by `created_at`, then by registration. A bound function, for sort().
  newestFirst = (a, b) => (Number(b.created_at) || 0) - (Number(a.created_at) || 0)
    || (this.#rank.get(b.id) || 0) - (this.#rank.get(a.id) || 0);

  // Asks `load` for a snapshot and applies it; held events are replayed on top. A rejection of `load`
  // goes to the caller, after the held events were applied (nothing else would apply them).
  async refresh(load) {
    const seq = ++this.#asked;
    this.#pending++;
    let snapshot;
    try {
      snapshot = await load();
    } catch (e) {
      this.#pending--;
      if (this.#pending === 0) this.#replay(0);
      throw e;
    }
    this.#pending--;
    if (seq > this.#applied) {
      this.#applied = seq;
      this.#applySnapshot(snapshot);
      this.#replay(seq);
    } else if (this.#pending === 0) {
      this.#replay(0);
    }
    return snapshot;
  }

  // The state the page was served with: drawn at once, as older than any refresh (the first refresh's
  // answer replaces it whenever it comes). Ignored once a refresh has been applied.
  seed(snapshot) {
    if (this.#applied === 0) this.#applySnapshot(snapshot);
  }

  #applySnapshot(snapshot) {
    const snap = snapshot && typeof snapshot === 'object' ? snapshot : {};
    const list = Array.isArray(snap.downloads) ? snap.downloads : [];
    const before = this.downloads;
    this.downloads = new Map();
    for (const d of list) if (isRecord(d) && !this.#removed.has(d.id)) this.downloads.set(d.id, d);
    for (const id of before.keys()) if (!this.downloads.has(id)) { this.#removed.add(id); this.#rank.delete(id); }
    // The snapshot's order is the backend's word on registration: ranked again from its last entry up.
    for (let i = list.length - 1; i >= 0; i--) {
      const d = list[i];
      if (isRecord(d) && this.downloads.has(d.id)) this.#rank.set(d.id, ++this.#lastRank);
    }
    this.proxy = snap.proxy ? snap.proxy : null;
    if (snap.settings && typeof snap.settings === 'object') this.settings = snap.settings;
    this.defaultDir = snap.default_dir ? String(snap.default_dir) : '';
    this.#notify({ type: 'snapshot' });
  }

  // Replays the held events that arrived after refresh `since` was asked for; forgets them all once
  // no refresh is pending.
  #replay(since) {
    const held = this.#held;
    if (this.#pending === 0) this.#held = [];
    for (const h of held) if (h.asked >= since) this.#apply(h.record);
  }

  // A "download-updated" payload: one whole DownloadInfo (a JSON text is parsed first).
  event(payload) {
    let d = payload;
    if (typeof d === 'string') {
      try { d = JSON.parse(d); } catch { return; }
    }
    if (!isRecord(d)) return;
    if (this.#pending > 0) {
      this.#held.push({ record: d, asked: this.#asked });
      return;
    }
    this.#apply(d);
  }

  #apply(d) {
    if (this.#removed.has(d.id)) return;
    const prev = this.downloads.get(d.id);
    if (!prev) this.#rank.set(d.id, ++this.#lastRank);
    this.downloads.set(d.id, d);
    this.#notify({ type: 'record', record: d, prev });
  }

  // A download the user removed: it leaves at once, without waiting for the next snapshot.
  forget(id) {
    this.#removed.add(id);
    this.#rank.delete(id);
    if (!this.downloads.delete(id)) return;
    this.#notify({ type: 'removed', id });
  }

  setProxy(config) {
    this.proxy = config || null;
    this.#notify({ type: 'proxy' });
  }

  setSettings(settings) {
    this.settings = settings;
    this.#notify({ type: 'settings' });
  }

  // The same list again changes nothing and redraws nothing (every card shows the interfaces).
  setInterfaces(list) {
    const next = Array.isArray(list) ? list.filter((i) => i && typeof i.name === 'string') : [];
    if (JSON.stringify(next) === JSON.stringify(this.interfaces)) return;
    this.interfaces = next;
    this.#notify({ type: 'interfaces' });
  }
}

function isRecord(d) {
  return !!d && typeof d === 'object' && d.id !== undefined && d.id !== null;
}
