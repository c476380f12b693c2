// The page's one way to the backend: a transport of the shape of the shell's `window.quilvo`
// (invoke, listen, window.setProgress; see docs/ARCHITECTURE.md, "Page bridge"), wrapped in one
// function per command. The shell's transport and the demo's have the same shape, so nothing above
// this module asks where it runs.

// The shell's bridge when it is usable, else null.
export function shellTransport(bridge) {
  if (!bridge || typeof bridge.invoke !== 'function' || typeof bridge.listen !== 'function') return null;
  return bridge;
}

// The first state the shell served inside the document ({ state, interfaces }: the answers of
// get_state and list_interfaces), taken out of it; null when there is none or it does not read. The
// block is removed either way, so nothing else finds it later.
export function takeFirstState(doc) {
  const block = doc.getElementById('first-state');
  if (!block) return null;
  block.remove();
  try {
    const first = JSON.parse(block.textContent);
    return first && typeof first === 'object' && first.state && typeof first.state === 'object' ? first : null;
  } catch {
    return null;
  }
}

// A command that throws synchronously becomes a rejected promise.
function call(fn) { return new Promise((resolve) => resolve(fn())); }

export function createApi(transport) {
  const invoke = (cmd, args) => call(() => transport.invoke(cmd, args));
  const withId = (cmd) => (id) => invoke(cmd, { id });
  return {
    listen: (event, handler) => call(() => transport.listen(event, handler)),

    getState: () => invoke('get_state'),
    listInterfaces: () => invoke('list_interfaces'),
    takeAutoResumeNotice: () => invoke('take_auto_resume_notice'),
    startDownload: (meta) => invoke('start_download', { meta }),
    pauseDownload: withId('pause_download'),
    resumeDownload: withId('resume_download'),
    cancelDownload: withId('cancel_download'),
    removeDownload: withId('remove_download'),
    revealInFolder: withId('reveal_in_finder'),
    setDownloadInterfaces: (id, interfaces) => invoke('set_download_interfaces', { id, interfaces }),
    rehashDownload: withId('rehash_download'),
    clearFinished: () => invoke('clear_finished'),
    setSettings: (settings) => invoke('set_settings', { settings }),
    setProxy: (config) => invoke('set_proxy', { config }),
    compareFiles: (a, b) => invoke('compare_files', { a, b }),
    getHistory: () => invoke('get_history'),
    redownload: withId('redownload'),
    removeHistory: withId('remove_history'),

    // The shell's clipboard first; the web view's own when the shell refuses.
    clipboardWriteText: (text) => invoke('clipboard_write_text', { text })
      .catch(() => navigator.clipboard.writeText(text)),
    clipboardReadText: () => invoke('clipboard_read_text')
      .then((t) => (typeof t === 'string' ? t : navigator.clipboard.readText()),
        () => navigator.clipboard.readText()),
    // The chosen path, or null for anything that is not a path (cancelled).
    dialogOpen: (options) => invoke('dialog_open', { options })
      .then((p) => (typeof p === 'string' ? p : null)),

    // Never awaited by the page; a refusal is only logged.
    setWindowProgress: (state, percent) => call(() => {
      const w = transport.window;
      if (!w || typeof w.setProgress !== 'function') throw new Error('la ventana no ofrece barra de progreso');
      return w.setProgress(state, percent);
    }).catch((e) => console.warn('[dock progress]', e)),
  };
}
