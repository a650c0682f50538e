// Terminal page: one shell session on the server, shown in an xterm.js
// widget. The server edits the line itself (there is no pseudo-terminal),
// so the page only forwards keys, batched, and writes the output stream.
'use strict';

const TERM_THEME = {
  background: '#0d1117',
  foreground: '#d5dbe5',
  cursor: '#6ee7a0',
  selectionBackground: 'rgba(110,231,160,.28)',
  black: '#0d1117',
  red: '#f87171',
  green: '#6ee7a0',
  yellow: '#fbbf24',
  blue: '#60a5fa',
  magenta: '#c084fc',
  cyan: '#22d3ee',
  white: '#d5dbe5',
  brightBlack: '#6b7280',
  brightRed: '#fca5a5',
  brightGreen: '#a7f3d0',
  brightYellow: '#fde68a',
  brightBlue: '#93c5fd',
  brightMagenta: '#d8b4fe',
  brightCyan: '#67e8f9',
  brightWhite: '#ffffff',
};

const TERM_OPTIONS = {
  cursorBlink: true,
  fontFamily: 'JetBrains Mono, Consolas, Courier New, monospace',
  fontSize: 13,
  lineHeight: 1.35,
  scrollback: 5000,
  convertEol: false,
  theme: TERM_THEME,
};

const ESC = '\x1b';
const TERM_GREY = ESC + '[38;5;244m';
const TERM_RED = ESC + '[31m';
const TERM_RESET = ESC + '[0m';

// In memory for the whole document: the folder survives leaving the page.
const termState = {
  id: '',
  // The current session's output stream: { close() }.
  es: null,
  term: null,
  fit: null,
  cwd: '',
  pending: '',
  timer: null,
  flushing: false,
  alive: false,
  // A session that ended for the page (its end event, a broken stream)
  // and is still on the server: the next open or leaving closes it, so it
  // does not hold one of the server's few places.
  left: '',
  onResize: null,
  resizeTimer: null,
};

function setTermStatus(text, kind) {
  const el = document.getElementById('term-status');
  if (!el) return;
  el.textContent = text;
  el.className = 'term-status' + (kind ? ' ' + kind : '');
}

function termWrite(text) {
  if (termState.term) termState.term.write(text);
}

function termSize() {
  const t = termState.term;
  return t ? { cols: t.cols, rows: t.rows } : { cols: 100, rows: 30 };
}

function closeTermStream() {
  if (termState.es) termState.es.close();
  termState.es = null;
}

// Closes the current session on the server without waiting for it.
function closeTermSession() {
  closeTermStream();
  for (const id of new Set([termState.id, termState.left])) {
    if (id) api('POST', '/api/terminal/close', { id }).catch(() => {});
  }
  termState.id = '';
  termState.left = '';
  termState.alive = false;
}

// The session is over for the page; the server is told when it is left.
function leaveTermSession() {
  closeTermStream();
  termState.left = termState.id || termState.left;
  termState.id = '';
  termState.alive = false;
}

// The tabs of this browser share one output stream through a shared
// worker (see term-worker.js): a browser opens only six connections to the
// panel, and a stream per tab would hold them all. Without shared workers
// the page opens a stream of its own.
let termWorkerPort = null;
const termStreamHandlers = new Map();  // session id -> its stream's handlers

function termWorker() {
  if (termWorkerPort === null) {
    try {
      const worker = new SharedWorker('/assets/term-worker.js');
      worker.port.onmessage = (ev) => {
        const msg = ev.data || {};
        const h = termStreamHandlers.get(msg.id);
        if (!h) return;
        if (msg.type === 'channel') h.attach(msg.channel);
        else if (msg.type === 'event') h.message(msg.data);
        else if (msg.type === 'error') h.error();
      };
      worker.port.start();
      termWorkerPort = worker.port;
    } catch (e) {
      termWorkerPort = false;
    }
  }
  return termWorkerPort || null;
}

// Streams the session's events to message(text) and a failure to error().
function subscribeTermOutput(id, message, error) {
  const port = termWorker();
  if (!port) {
    const es = new EventSource('/api/terminal/stream/' + encodeURIComponent(id));
    es.onmessage = (ev) => message(ev.data);
    es.onerror = error;
    return { close: () => es.close() };
  }
  termStreamHandlers.set(id, {
    message,
    error,
    attach: (channel) => api('POST', '/api/terminal/attach', { id, channel }).catch(error),
  });
  port.postMessage({ type: 'attach', id });
  return {
    close: () => {
      termStreamHandlers.delete(id);
      port.postMessage({ type: 'detach', id });
    },
  };
}

function openTermStream() {
  closeTermStream();
  const id = termState.id;
  const es = {};
  termState.es = es;
  const onMessage = (text) => {
    if (termState.es !== es) return;
    let msg;
    try {
      msg = JSON.parse(text);
    } catch (e) {
      return;
    }
    if (msg && msg.exit) {
      leaveTermSession();
      setTermStatus('会话已结束', 'warn');
      termWrite('\r\n' + TERM_GREY + '[会话已结束，点击“重新连接”开启新终端]' + TERM_RESET + '\r\n');
      return;
    }
    if (msg && msg.data) termWrite(msg.data);
  };
  const onError = () => {
    if (termState.es !== es || !termState.alive) return;
    // No automatic reconnection; "重新连接" closes the session it leaves.
    leaveTermSession();
    setTermStatus('连接已断开', 'err');
    termWrite('\r\n' + TERM_RED + '[与服务器的连接已断开，点击“重新连接”]' + TERM_RESET + '\r\n');
  };
  es.close = subscribeTermOutput(id, onMessage, onError).close;
}

async function openTermSession() {
  closeTermSession();
  termWrite('\r\n' + TERM_GREY + '正在连接服务器终端...' + TERM_RESET + '\r\n');
  setTermStatus('连接中...', 'warn');
  const size = termSize();
  let res;
  try {
    res = await api('POST', '/api/terminal/open', { cwd: termState.cwd, cols: size.cols, rows: size.rows });
  } catch (e) {
    termState.alive = false;
    setTermStatus('连接失败：' + e.message, 'err');
    termWrite(TERM_RED + e.message + TERM_RESET + '\r\n');
    return;
  }
  termState.id = res.id || '';
  termState.alive = true;
  termWrite(ESC + '[2J' + ESC + '[H');
  setTermStatus('已连接', 'ok');
  openTermStream();
  if (termState.term) termState.term.focus();
}

// Keys leave in batches, one request at a time, in the order typed.
function queueTermKeys(data) {
  termState.pending += data;
  if (!termState.timer) termState.timer = setTimeout(flushTermKeys, 15);
}

async function flushTermKeys() {
  termState.timer = null;
  if (termState.flushing) {
    termState.timer = setTimeout(flushTermKeys, 25);
    return;
  }
  const data = termState.pending;
  termState.pending = '';
  if (!data || !termState.id) return;
  termState.flushing = true;
  try {
    await api('POST', '/api/terminal/input', { id: termState.id, data });
  } catch (e) {
    setTermStatus('输入失败：' + e.message, 'err');
  } finally {
    termState.flushing = false;
    if (termState.pending && !termState.timer) flushTermKeys();
  }
}

function sendTermResize() {
  const t = termState.term;
  if (!t || !termState.id) return;
  api('POST', '/api/terminal/resize', { id: termState.id, cols: t.cols, rows: t.rows }).catch(() => {});
}

function fitTerm() {
  try {
    termState.fit.fit();
    return true;
  } catch (e) {
    return false;  // the box may have no size yet
  }
}

function stopTermSession() {
  if (termState.onResize) window.removeEventListener('resize', termState.onResize);
  termState.onResize = null;
  if (termState.resizeTimer) clearTimeout(termState.resizeTimer);
  termState.resizeTimer = null;
  if (termState.timer) clearTimeout(termState.timer);
  termState.timer = null;
  termState.pending = '';
  if (termState.term) {
    try {
      termState.term.dispose();
    } catch (e) {
      // a widget that failed half-way is dropped all the same
    }
  }
  termState.term = null;
  termState.fit = null;
  closeTermSession();
}

function normalTermCwd(value) {
  return String(value || '').trim().replace(/\\/g, '/').replace(/^\/+|\/+$/g, '');
}

function renderExec() {
  contentEl().innerHTML =
    '<div class="card">' +
    '<div class="section-title"><h3>命令行终端</h3></div>' +
    '<p class="muted">服务器上的交互式终端，可在其中运行长时间程序并实时查看日志。切换页面会自动关闭会话。</p>' +
    '<div class="toolbar">' +
    '<label for="term-cwd">工作目录</label>' +
    '<input type="text" id="term-cwd" placeholder="留空为面板根目录" value="' + esc(termState.cwd) + '">' +
    '<button type="button" id="term-reconnect" class="btn btn-sm btn-primary">重新连接</button>' +
    '<button type="button" id="term-clear" class="btn btn-sm">清屏</button>' +
    '<span id="term-status" class="term-status">未连接</span>' +
    '</div>' +
    '<div id="term-box" class="term-box"></div>' +
    '</div>';

  const box = document.getElementById('term-box');
  const term = new Terminal(TERM_OPTIONS);
  const fit = new FitAddon.FitAddon();
  term.loadAddon(fit);
  term.open(box);
  termState.term = term;
  termState.fit = fit;
  fitTerm();

  term.onData((data) => queueTermKeys(data));
  term.onResize(() => {
    if (termState.id && termState.term) sendTermResize();
  });
  box.addEventListener('click', () => term.focus());
  termState.onResize = () => {
    if (termState.resizeTimer) clearTimeout(termState.resizeTimer);
    termState.resizeTimer = setTimeout(() => {
      termState.resizeTimer = null;
      if (!termState.term || !fitTerm()) return;
      sendTermResize();
    }, 120);
  };
  window.addEventListener('resize', termState.onResize);

  document.getElementById('term-reconnect').onclick = () => openTermSession();
  document.getElementById('term-clear').onclick = () => {
    termWrite(ESC + '[2J' + ESC + '[H');
    if (termState.alive && termState.term) termState.term.focus();
  };
  const field = document.getElementById('term-cwd');
  field.onchange = () => {
    termState.cwd = normalTermCwd(field.value);
    openTermSession();
  };
  field.onkeydown = (ev) => {
    if (ev.key === 'Enter') {
      ev.preventDefault();
      field.blur();
    }
  };

  term.focus();
  openTermSession();
}

// A tab closed (or the panel left) on the terminal page ends its session at
// once: it would otherwise hold one of the server's few places until the
// sweeper. A request that outlives the page, with the headers of api().
window.addEventListener('pagehide', () => {
  for (const id of new Set([termState.id, termState.left])) {
    if (!id) continue;
    fetch('/api/terminal/close', {
      method: 'POST',
      keepalive: true,
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': state.csrf || '' },
      body: JSON.stringify({ id }),
    }).catch(() => {});
  }
  closeTermStream();
  termState.id = '';
  termState.left = '';
  termState.alive = false;
});

// Back from the browser's page cache: the session closed above is replaced.
window.addEventListener('pageshow', (ev) => {
  if (ev.persisted && termState.term) openTermSession();
});

registerPage('exec', {
  title: '命令行',
  desc: '交互式终端：运行长时间程序并实时查看日志',
  load: renderExec,
  stop: stopTermSession,
});
