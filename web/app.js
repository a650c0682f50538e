// Page shell: state, request helpers, pager and busy buttons, dialogs,
// notifications, editors, page registry, login and restart, themes. Every
// page script shares this scope.
'use strict';

const state = {
  csrf: '',
  user: '',
  os: '',
  page: 'overview',
  cfg: null,
  overview: null,
  sites: [],
  title: '',
  theme: 'indigo',
  bound: false,
  filesTarget: null,
  sysTimer: null,
  sysPrev: null,
  phpExt: null,
};

// ---------------------------------------------------------------- helpers

function $(sel, scope) {
  return (scope || document).querySelector(sel);
}

function contentEl() {
  return document.getElementById('content');
}

function esc(value) {
  if (value === null || value === undefined) return '';
  return String(value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

function fmtSize(bytes) {
  const n = Number(bytes) || 0;
  if (n < 1024) return n + ' B';
  if (n < 1024 * 1024) return (n / 1024).toFixed(1) + ' KB';
  if (n < 1024 * 1024 * 1024) return (n / (1024 * 1024)).toFixed(1) + ' MB';
  return (n / (1024 * 1024 * 1024)).toFixed(2) + ' GB';
}

// A table cell of free text in a list kept to one line per row: it takes the
// room the other columns leave and ends in an ellipsis, the whole text in its
// tooltip (see table.one-line).
function cutCell(text, cls) {
  return '<td class="cell-cut' + (cls ? ' ' + cls : '') + '" title="' + esc(text) + '">' + esc(text) + '</td>';
}

// A name that may be long enough to push the row past its box: cut, in bold,
// the whole name as its tooltip.
function cutNameCell(name) {
  return '<td class="cell-cut" title="' + esc(name) + '"><b>' + esc(name) + '</b></td>';
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Pager markup for a list shown in pages; it binds nothing: the caller binds
// every element carrying "data-" + attr, which holds the target page. A list
// that is alone on its page may name its previous and next buttons
// idPrefix + "-prev" and idPrefix + "-next".
function certPagerHtml(page, total, size, attr, unit, idPrefix) {
  const per = Number(size) > 0 ? Number(size) : 1;
  const count = Math.max(1, Math.ceil((Number(total) || 0) / per));
  if (count <= 1) return '';
  const cur = Number(page) || 1;
  const name = 'data-' + attr;
  const btn = (target, label, extra, disabled, id) =>
    '<button type="button"' + (id ? ' id="' + esc(id) + '"' : '') + ' class="btn btn-sm' + (extra ? ' ' + extra : '') + '" ' +
    name + '="' + target + '"' + (disabled ? ' disabled' : '') + '>' + esc(label) + '</button>';
  let html =
    '<div class="pager">' +
    '<span class="pager-info muted mono">共 ' + esc(total) + ' ' + esc(unit || '个域名') + ' / ' + count + ' 页</span>';
  html += btn(cur - 1, '上一页', '', cur <= 1, idPrefix && idPrefix + '-prev');
  for (let p = Math.max(1, cur - 2); p <= Math.min(count, cur + 2); p++) {
    html += btn(p, String(p), p === cur ? 'btn-primary' : '', false);
  }
  html += btn(cur + 1, '下一页', '', cur >= count, idPrefix && idPrefix + '-next');
  return html + '</div>';
}

// Binds the buttons of certPagerHtml: a page other than view.page becomes
// view.page and load runs.
function bindPagerButtons(scope, attr, view, load) {
  scope.querySelectorAll('[data-' + attr + ']').forEach((btn) => {
    btn.onclick = () => {
      const p = parseInt(btn.getAttribute('data-' + attr), 10);
      if (!(p > 0) || p === view.page) return;
      view.page = p;
      load();
    };
  });
}

// Two loads of one list in a row (a size change, then a page click) send two
// requests whose answers may arrive in either order. Each load calls the
// function returned here as it sends; the check it gets back tells, once its
// answer or failure is in, whether it is still the newest load, and only
// the newest one may show anything.
function loadSequence() {
  let sent = 0;
  return () => {
    const mine = ++sent;
    return () => mine === sent;
  };
}

// ---------------------------------------------------------------- requests

// Page changes do not cancel renders that still wait for data. Requests sent
// while a render is pending belong to it; when their answer arrives after a
// newer page change, they never settle, so the stale render stops quietly
// instead of writing over the page now shown.
let pageSeq = 0;
let pendingRenderSeq = 0;
// Counts the sessions the page has entered. A 401 answers for the session
// its request was sent under; one sent before the current login (an earlier
// page's request, or one sent while logged out) must not close the
// application that login has just opened.
let sessionSeq = 0;

function apiError(message, status, data) {
  const err = new Error(message);
  err.status = status;
  err.data = data;
  return err;
}

// JSON.parse that keeps every number whose value a double would write
// otherwise (a BIGINT of 9007199254740993, a DOUBLE of 1e+20) as the text
// the server sent: the browser hands the reviver each number's source, or,
// where it cannot, such numbers are put in quotes before the parse.
const JSON_KEEPS_SOURCE = (() => {
  try {
    return JSON.parse('1', (k, v, context) => typeof context === 'object' && context !== null && context.source === '1');
  } catch (e) {
    return false;
  }
})();

function quoteInexactNumbers(text) {
  let out = '';
  let from = 0;
  for (let i = 0; i < text.length; ) {
    const ch = text.charCodeAt(i);
    if (ch === 34) {
      // A string: skipped whole, escapes included.
      for (i++; i < text.length && text.charCodeAt(i) !== 34; ) i += text.charCodeAt(i) === 92 ? 2 : 1;
      i++;
    } else if (ch === 45 || (ch >= 48 && ch <= 57)) {
      let j = i + 1;
      while (j < text.length && /[0-9.eE+-]/.test(text[j])) j++;
      const token = text.slice(i, j);
      if (String(Number(token)) !== token) {
        out += text.slice(from, i) + '"' + token + '"';
        from = j;
      }
      i = j;
    } else {
      i++;
    }
  }
  return out + text.slice(from);
}

function parseJSONExact(text) {
  if (!JSON_KEEPS_SOURCE) return JSON.parse(quoteInexactNumbers(text));
  return JSON.parse(text, (k, v, context) =>
    typeof v === 'number' && context && typeof context.source === 'string' && String(v) !== context.source ? context.source : v
  );
}

// options.exactNumbers: numbers that a double cannot hold exactly arrive as
// their text (see parseJSONExact).
async function api(method, path, body, options) {
  const m = String(method || 'GET').toUpperCase();
  const reading = m === 'GET' || m === 'HEAD';
  const hasBody = !reading && body !== undefined && body !== null;
  const isForm = typeof FormData !== 'undefined' && body instanceof FormData;
  const headers = {};
  if (!reading) {
    headers['X-CSRF-Token'] = state.csrf || '';
    if (hasBody && !isForm) headers['Content-Type'] = 'application/json';
  }
  const opts = { method: m, headers, credentials: 'same-origin' };
  if (hasBody) opts.body = isForm ? body : JSON.stringify(body);

  const tag = pendingRenderSeq;
  const stale = () => tag !== 0 && tag !== pageSeq;
  const session = sessionSeq;

  let res;
  try {
    res = await fetch(path, opts);
  } catch (e) {
    if (stale()) return new Promise(() => {});
    throw apiError('无法连接面板服务', 0, null);
  }
  let data = null;
  try {
    const text = await res.text();
    data = text ? (options && options.exactNumbers ? parseJSONExact(text) : JSON.parse(text)) : null;
  } catch (e) {
    data = null;
  }
  if (data !== null && (typeof data !== 'object' || Array.isArray(data))) data = null;
  const failed = !res.ok || (data && data.ok === false);
  if (failed && res.status === 401 && session === sessionSeq) showLogin();
  if (stale()) return new Promise(() => {});
  if (failed) {
    const msg = data && data.error ? String(data.error) : '请求失败 (' + res.status + ')';
    throw apiError(msg, res.status, data);
  }
  return data || {};
}

// The answer of one request, or null once its failure has been shown.
async function requestOrToast(method, url, body) {
  try {
    return await api(method, url, body);
  } catch (e) {
    toastError(e);
    return null;
  }
}

// Long requests (a PHP restart takes about 15 seconds, an upload minutes)
// keep their button disabled and marked busy until the answer arrives, and
// the buttons in others (the rest of a service card) disabled with it.
async function withBusy(btn, fn, busyText, others) {
  const all = (others || []).filter((b) => b !== btn);
  if (btn) all.push(btn);
  const label = btn ? btn.textContent : '';
  all.forEach((b) => {
    b.disabled = true;
  });
  if (btn) {
    btn.classList.add('is-busy');
    if (busyText) btn.textContent = busyText;
  }
  try {
    return await fn();
  } finally {
    all.forEach((b) => {
      b.disabled = false;
    });
    if (btn) {
      btn.classList.remove('is-busy');
      if (busyText) btn.textContent = label;
    }
  }
}

// ---------------------------------------------------------------- notifications and dialogs

// output: Nginx's answer to a refused save, or to one kept that Nginx
// cannot load yet; it names the file and the line, so it stays until it is
// clicked away.
function toast(message, kind, output) {
  const stack = document.getElementById('toast');
  if (!stack) return;
  const item = document.createElement('div');
  item.className = 'toast-item' + (kind === 'err' ? ' err' : '') + (kind === 'ok' ? ' okish' : '') +
    (kind === 'warn' ? ' warnish' : '');
  item.textContent = message === null || message === undefined ? '' : String(message);
  const hide = () => {
    item.style.transition = 'opacity .2s';
    item.style.opacity = '0';
    setTimeout(() => item.remove(), 220);
  };
  if (output) {
    const pre = document.createElement('pre');
    pre.className = 'toast-output';
    pre.textContent = String(output);
    item.appendChild(pre);
    item.title = '点击关闭';
    item.onclick = hide;
    stack.appendChild(item);
    return;
  }
  stack.appendChild(item);
  setTimeout(hide, 3600);
}

// The notice of a save's answer: a warning with Nginx's output when the
// change was kept but Nginx cannot load it yet.
function toastDone(res, fallback) {
  toast((res && res.message) || fallback, res && res.output ? 'warn' : 'ok', res && res.output);
}

// The notice of a failed request, with Nginx's output when it answered one.
function toastError(e) {
  toast(e.message, 'err', e.data && e.data.output);
}

// wide: true for a wide dialog, or the name of a size ('wider' for the lists
// of many columns).
function openModal(title, bodyHtml, footHtml, wide) {
  const layer = document.getElementById('modal');
  const box = document.createElement('div');
  const size = typeof wide === 'string' ? wide : wide ? 'wide' : '';
  box.className = 'modal-box' + (size ? ' ' + size : '');
  box.innerHTML =
    '<div class="modal-head"><h3>' + esc(title) + '</h3>' +
    '<button type="button" class="modal-close" data-close>×</button></div>' +
    '<div class="modal-body">' + (bodyHtml || '') + '</div>' +
    (footHtml ? '<div class="modal-foot">' + footHtml + '</div>' : '');
  layer.innerHTML = '';
  layer.appendChild(box);
  layer.classList.remove('hidden');
  box.querySelectorAll('[data-close]').forEach((el) => {
    el.onclick = () => closeModal();
  });
  return box;
}

function closeModal() {
  const layer = document.getElementById('modal');
  layer.classList.add('hidden');
  layer.innerHTML = '';
}

// Resolves only through its two buttons: a dialog closed any other way leaves
// the waiting action pending, so nothing happens.
function confirmDialog(title, message) {
  return new Promise((resolve) => {
    const box = openModal(
      title,
      '<div class="confirm-text">' + esc(message) + '</div>',
      '<button type="button" id="cf-no" class="btn btn-ghost">取消</button>' +
        '<button type="button" id="cf-yes" class="btn btn-danger">确定</button>'
    );
    $('#cf-no', box).onclick = () => {
      closeModal();
      resolve(false);
    };
    $('#cf-yes', box).onclick = () => {
      closeModal();
      resolve(true);
    };
  });
}

// A save the panel answered with 409 "conflict": the page did not show what
// stands now, and saving it would undo another's change. The choice is
// offered inside holder (a dialog's body or a card), so that the page's
// edits stay on screen; resolves 'reload' (load what stands now, dropping
// this page's edits) or 'overwrite' (save this page's edits over it).
function staleChoice(holder, message) {
  return new Promise((resolve) => {
    const old = holder.querySelector('.stale-choice');
    if (old) old.remove();
    const bar = document.createElement('div');
    bar.className = 'inline-note warn stale-choice';
    bar.innerHTML =
      '<div>' + esc(message) + '。</div>' +
      '<div class="form-actions" style="margin-top:8px">' +
      '<button type="button" class="btn" data-stale="reload">载入最新内容（放弃本页的修改）</button>' +
      '<button type="button" class="btn btn-danger" data-stale="overwrite">仍然保存（覆盖其他页面的修改）</button></div>';
    holder.prepend(bar);
    bar.querySelectorAll('[data-stale]').forEach((btn) => {
      btn.onclick = () => {
        bar.remove();
        resolve(btn.getAttribute('data-stale'));
      };
    });
  });
}

// Whether a failed request is the panel's 409 for a save from a stale page.
function isStaleSave(e) {
  return !!(e && e.status === 409 && e.data && e.data.conflict);
}

function showLoading() {
  contentEl().innerHTML = '<div class="loading">加载中...</div>';
}

function errorCard(err) {
  const msg = err && err.message !== undefined ? err.message : err;
  return (
    '<div class="card error-card"><div class="inline-note warn" style="margin:0">' + esc(msg) + '</div>' +
    '<div class="form-actions"><button type="button" class="btn" onclick="goPage(state.page)">重试</button></div></div>'
  );
}

// ---------------------------------------------------------------- page registry

// Each page script registers its pages: the header's title and description,
// the loader that renders the page and returns a promise (a rejection shows
// the error card), and, for a page that keeps a timer or a server-side
// session, a stop function. Every stop function runs on every page change.
const PAGE_META = {};
const pageLoaders = {};
const pageStops = [];

function registerPage(key, page) {
  PAGE_META[key] = [page.title, page.desc || ''];
  if (page.load) pageLoaders[key] = page.load;
  if (page.stop) pageStops.push(page.stop);
}

// The loader's answer for a page whose render function is not there.
function missingPage(key) {
  return Promise.reject(new Error('页面脚本未加载：' + key));
}

function stopPageActivity() {
  for (const stop of pageStops) {
    try {
      stop();
    } catch (e) {
      console.warn(e);
    }
  }
}

async function goPage(key) {
  state.page = key;
  const meta = PAGE_META[key];
  $('#page-title').textContent = meta ? meta[0] : key;
  $('#page-desc').textContent = meta ? meta[1] : '';
  document.querySelectorAll('#nav [data-page]').forEach((btn) => {
    btn.classList.toggle('active', btn.getAttribute('data-page') === key);
  });
  stopPageActivity();
  const seq = ++pageSeq;
  showLoading();
  const loader = pageLoaders[key];
  pendingRenderSeq = seq;
  let pending;
  try {
    if (loader) pending = Promise.resolve(loader());
    else if (meta) pending = missingPage(key);
    else pending = Promise.reject(new Error('页面不存在：' + key));
  } catch (e) {
    pending = Promise.reject(e);
  }
  try {
    await pending;
  } catch (e) {
    if (seq === pageSeq) contentEl().innerHTML = errorCard(e);
  } finally {
    if (pendingRenderSeq === seq) pendingRenderSeq = 0;
  }
}

// ---------------------------------------------------------------- login and lifecycle

function showLogin() {
  // A failed login answers 401 too; the card is already there, and moving the
  // focus back to the name field would take it from someone typing.
  if (!$('#login').classList.contains('hidden') && $('#app').classList.contains('hidden')) return;
  $('#app').classList.add('hidden');
  $('#login').classList.remove('hidden');
  $('#login-error').textContent = '';
  setTimeout(() => {
    const user = $('#login-user');
    if (user) user.focus();
  }, 50);
}

function enterApp() {
  sessionSeq++;
  $('#login').classList.add('hidden');
  $('#app').classList.remove('hidden');
  const name = state.user || '';
  $('#uname').textContent = name || 'admin';
  $('#avatar').textContent = name ? name.charAt(0).toUpperCase() : 'A';
}

function bindGlobal() {
  if (state.bound) return;
  state.bound = true;

  $('#login-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const errLine = $('#login-error');
    const btn = $('#login-form button[type=submit]');
    errLine.textContent = '';
    btn.disabled = true;
    const codeField = $('#login-code-field');
    const codeInput = $('#login-code');
    const body = { username: $('#login-user').value.trim(), password: $('#login-pass').value };
    const code = codeField.classList.contains('hidden') ? '' : codeInput.value.trim();
    if (code) body.code = code;
    try {
      const res = await api('POST', '/api/login', body);
      codeInput.value = '';
      codeField.classList.add('hidden');
      state.csrf = res.csrf || '';
      state.user = res.user || '';
      if (res.os) state.os = res.os;
      enterApp();
      goPage('overview');
    } catch (e) {
      errLine.textContent = e.message;
      // A code is used up by the login that brought it, right or wrong.
      if (code) codeInput.value = '';
      // The throttle refused the attempt: the console's one-time code lets
      // the next one be checked whatever others are guessing.
      if (e.data && e.data.loginCode && codeField.classList.contains('hidden')) {
        codeField.classList.remove('hidden');
        codeInput.focus();
      }
    } finally {
      btn.disabled = false;
    }
  });

  $('#logout').addEventListener('click', async () => {
    try {
      await api('POST', '/api/logout');
    } catch (e) {
      // The page logs out locally whatever the server says.
    }
    state.csrf = '';
    state.user = '';
    showLogin();
  });

  $('#nav').addEventListener('click', (ev) => {
    const btn = ev.target.closest('[data-page]');
    if (btn && $('#nav').contains(btn)) goPage(btn.getAttribute('data-page'));
  });
  $('#refresh').addEventListener('click', () => goPage(state.page));
  $('#restart-panel').addEventListener('click', () => restartPanel());
  $('#theme-picker').addEventListener('click', () => openThemePicker());

  const layer = $('#modal');
  layer.addEventListener('click', (ev) => {
    if (ev.target !== layer) return;
    const box = $('.modal-box', layer);
    if (box && typeof box.onDismiss === 'function') box.onDismiss();
    else closeModal();
  });
}

// Polls with plain requests: any answer, whatever its status, means the new
// process is listening. The page then loads itself again, or target (the
// panel on another port, whose answers stay opaque to this page: that one
// came is all that counts). A try that hangs is given up after a while.
async function waitForPanel(firstDelay, target) {
  await sleep(firstDelay);
  const probe = new URL('api/session', new URL(target || '/', location.href));
  for (let i = 0; i < 50; i++) {
    try {
      await fetch(probe, { mode: 'no-cors', credentials: 'same-origin', cache: 'no-store', signal: AbortSignal.timeout(5000) });
      if (target) location.href = target;
      else location.reload();
      return true;
    } catch (e) {
      await sleep(1000);
    }
  }
  toast('面板重启超时，请手动启动面板程序', 'err');
  return false;
}

async function restartPanel() {
  const ok = await confirmDialog('重启面板', '重启后面板进程会重新加载，当前登录会话将失效，需要重新登录。确定继续？');
  if (!ok) return;
  if (!(await requestOrToast('POST', '/api/panel/restart'))) return;
  toast('面板正在重启，请稍候...');
  await waitForPanel(2000);
}

async function boot() {
  bindGlobal();
  startEditorObserver();
  let res;
  try {
    res = await api('GET', '/api/session');
  } catch (e) {
    showLogin();
    return;
  }
  applyAppearance(res.title, res.theme);
  if (res.logged) {
    state.csrf = res.csrf || '';
    state.user = res.user || '';
    if (res.os) state.os = res.os;
    enterApp();
    goPage(state.page);
    return;
  }
  showLogin();
}

// ---------------------------------------------------------------- line-numbered editors

const textareaValue = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value');

function countLines(text) {
  let n = 1;
  let i = -1;
  while ((i = text.indexOf('\n', i + 1)) !== -1) n++;
  return n;
}

// The gutter holds its numbers in blocks of this many lines, so a change of
// the line count lays out only the last blocks, not every number of a file
// with hundreds of thousands of lines.
const GUTTER_BLOCK = 1000;

// start is the number of the first line: a page of a longer text (the
// data-first-line of its text area) goes on from the pages before it.
function gutterBlockText(block, lines, start) {
  const first = block * GUTTER_BLOCK + 1;
  const last = Math.min(lines, first + GUTTER_BLOCK - 1);
  const shift = start - 1;
  let text = String(first + shift);
  for (let i = first + 1; i <= last; i++) text += '\n' + (i + shift);
  return text;
}

function attachGutter(ta, gutter) {
  // The numbers sit in an inner box of fixed size, a layout boundary: a
  // change there never lays out the text area beside it again.
  const list = document.createElement('div');
  list.className = 'ln-lines';
  gutter.appendChild(list);
  let lines = 0;
  let start = 1;
  let queued = false;

  // Counting is cheap; the gutter changes only when the line count (or
  // the first number) does.
  function rebuild() {
    const n = countLines(textareaValue.get.call(ta));
    const first = parseInt(ta.dataset.firstLine, 10) || 1;
    if (first !== start) {
      list.textContent = '';
      lines = 0;
      start = first;
    }
    if (n !== lines) {
      const blocks = Math.ceil(n / GUTTER_BLOCK);
      const from = lines ? Math.floor((Math.min(lines, n) - 1) / GUTTER_BLOCK) : 0;
      while (list.children.length > blocks) list.lastChild.remove();
      for (let b = from; b < blocks; b++) {
        let el = list.children[b];
        if (!el) {
          el = document.createElement('div');
          list.appendChild(el);
        }
        el.textContent = gutterBlockText(b, n, start);
      }
      const widest = String(n + start - 1).length;
      if (!lines || widest !== String(lines + start - 1).length) {
        gutter.style.width = 'calc(' + widest + 'ch + 22px)';
      }
      lines = n;
    }
    list.scrollTop = ta.scrollTop;
  }
  function schedule() {
    if (queued) return;
    queued = true;
    requestAnimationFrame(() => {
      queued = false;
      rebuild();
    });
  }

  ta.addEventListener('input', rebuild);
  ta.addEventListener('scroll', () => {
    list.scrollTop = ta.scrollTop;
  });
  // Pages fill editors by assigning the value, which fires no input event.
  Object.defineProperty(ta, 'value', {
    configurable: true,
    get() {
      return textareaValue.get.call(ta);
    },
    set(v) {
      textareaValue.set.call(ta, v);
      rebuild();
    },
  });
  if (typeof ResizeObserver === 'function') new ResizeObserver(schedule).observe(ta);
  rebuild();
}

function mountEditors(scope) {
  (scope || document).querySelectorAll('textarea.editor').forEach((ta) => {
    if (ta.closest('.ln-editor')) return;
    const wrap = document.createElement('div');
    wrap.className = 'ln-editor';
    const gutter = document.createElement('div');
    gutter.className = 'ln-gutter';
    gutter.setAttribute('aria-hidden', 'true');
    ta.parentNode.insertBefore(wrap, ta);
    wrap.appendChild(gutter);
    wrap.appendChild(ta);
    attachGutter(ta, gutter);
  });
}

let editorObserverStarted = false;

function startEditorObserver() {
  if (editorObserverStarted) return;
  editorObserverStarted = true;
  let queued = false;
  new MutationObserver(() => {
    if (queued) return;
    queued = true;
    requestAnimationFrame(() => {
      queued = false;
      mountEditors();
    });
  }).observe(document.body, { childList: true, subtree: true });
  mountEditors();
}

// ---------------------------------------------------------------- themes

const THEMES = ['indigo', 'midnight', 'forest', 'sunset', 'ocean', 'rose'];
const THEME_NAMES = {
  indigo: '靛蓝',
  midnight: '暗夜',
  forest: '森林',
  sunset: '日落',
  ocean: '海洋',
  rose: '玫瑰',
};
const THEME_ALIAS = { dark: 'indigo', light: 'indigo', blue: 'ocean', red: 'rose', orange: 'sunset' };

function normalizeTheme(name) {
  const key = name === null || name === undefined ? '' : String(name);
  if (THEMES.includes(key)) return key;
  if (Object.prototype.hasOwnProperty.call(THEME_ALIAS, key)) return THEME_ALIAS[key];
  return 'indigo';
}

function themeCardsHtml(current) {
  const active = normalizeTheme(current);
  return THEMES.map(
    (key) =>
      '<div class="theme-card' + (key === active ? ' active' : '') + '" data-theme-key="' + key + '">' +
      '<div class="theme-thumb t-' + key + '"><i></i><b></b></div>' +
      '<div class="theme-name">' + esc(THEME_NAMES[key]) + '</div>' +
      '<span class="theme-check">✓</span></div>'
  ).join('');
}

function applyAppearance(title, theme) {
  if (theme) {
    const key = normalizeTheme(theme);
    document.documentElement.setAttribute('data-theme', key);
    state.theme = key;
  }
  if (title) {
    state.title = String(title);
    document.title = state.title + ' · 本地集成环境管理面板';
    $('#login-title').textContent = state.title;
    $('#brand-title').textContent = state.title;
  }
}

function openThemePicker() {
  const previous = state.theme;
  let choice = normalizeTheme(previous);
  const box = openModal(
    '主体样式',
    '<div class="desc">点击样式即时预览，保存后下次登录依然保持。</div>' +
      '<div class="theme-picker">' + themeCardsHtml(state.theme) + '</div>',
    '<button type="button" id="theme-cancel" class="btn btn-ghost">取消</button>' +
      '<button type="button" id="theme-save" class="btn btn-primary">保存</button>',
    true
  );
  const dismiss = () => {
    applyAppearance('', previous);
    closeModal();
  };
  box.onDismiss = dismiss;
  box.querySelectorAll('[data-close]').forEach((el) => {
    el.onclick = dismiss;
  });
  $('#theme-cancel', box).onclick = dismiss;
  box.querySelectorAll('.theme-card').forEach((card) => {
    card.onclick = () => {
      box.querySelectorAll('.theme-card').forEach((c) => c.classList.toggle('active', c === card));
      choice = card.getAttribute('data-theme-key');
      applyAppearance('', choice);
    };
  });
  const saveBtn = $('#theme-save', box);
  saveBtn.onclick = async () => {
    saveBtn.disabled = true;
    try {
      const res = await api('PUT', '/api/config/theme', { theme: choice });
      if (configState.cfg && configState.cfg.panel) configState.cfg.panel.theme = choice;
      if (res.config) state.cfg = res.config;
      applyAppearance('', choice);
      toast('主体样式已保存', 'ok');
      closeModal();
      if (state.page === 'config') renderConfigBody();
    } catch (e) {
      toast(e.message, 'err');
    } finally {
      saveBtn.disabled = false;
    }
  };
}

// ---------------------------------------------------------------- service cards

const SERVICE_ACTION_NAMES = { start: '启动', stop: '停止', restart: '重启', reload: '重载', test: '配置检测' };

function serviceCard(s) {
  const info = s || {};
  const pid = Number(info.pid) || 0;
  let meta = (info.version ? esc(info.version) : '版本未知') + ' · 端口 ' + esc(info.port);
  if (pid !== 0) meta += ' · PID ' + esc(info.pid);
  let pill;
  if (!info.installed) pill = '<span class="pill warn"><span class="dot"></span>未部署</span>';
  else if (info.running) pill = '<span class="pill on"><span class="dot"></span>运行中</span>';
  else pill = '<span class="pill off"><span class="dot"></span>已停止</span>';
  const key = esc(info.name);
  const btn = (cls, act, label) =>
    '<button type="button" class="btn btn-sm' + (cls ? ' ' + cls : '') + '" data-service="' + key + '" data-act="' + act + '">' + label + '</button>';
  let actions;
  if (info.installed) {
    actions = info.running ? btn('btn-danger', 'stop', '停止') : btn('btn-success', 'start', '启动');
    actions += btn('', 'restart', '重启');
    if (info.name === 'nginx') actions += btn('', 'reload', '重载配置') + btn('', 'test', '配置检测');
  } else {
    actions = '<button type="button" class="btn btn-sm" disabled>请先部署程序</button>';
  }
  return (
    '<div class="card service-card" data-card="' + key + '">' +
    '<div class="service-head"><div><h3>' + esc(info.title) + '</h3><div class="meta">' + meta + '</div></div>' + pill + '</div>' +
    (info.note ? '<div class="inline-note warn" style="margin:0">' + esc(info.note) + '</div>' : '') +
    '<div class="mono-wrap">' + (info.path ? esc(info.path) : '未找到程序文件') + '</div>' +
    '<div class="service-actions">' + actions + '</div></div>'
  );
}

function nginxTestDialog(output) {
  openModal(
    'Nginx 配置检测',
    '<pre class="value-box">' + esc(output) + '</pre>',
    '<button type="button" class="btn" data-close>关闭</button>'
  );
}

// A start or restart can take many seconds (PHP's restart about 15): the
// card's buttons stay disabled and the clicked one shows that it runs.
async function doServiceAction(name, action) {
  if (action === 'restart') {
    const known = state.overview && (state.overview.services || []).find((x) => x.name === name);
    const title = known && known.title ? known.title : name;
    if (!(await confirmDialog('重启服务', '确定重启 ' + title + ' 吗？'))) return;
  }
  const sel = (v) => String(v).replace(/["\\]/g, '\\$&');
  const buttons = Array.from(document.querySelectorAll('[data-service="' + sel(name) + '"]'));
  const clicked = buttons.find((b) => b.getAttribute('data-act') === action);
  let res;
  let failure = null;
  await withBusy(
    clicked,
    async () => {
      try {
        res = await api('POST', '/api/services/' + encodeURIComponent(name) + '/' + encodeURIComponent(action));
      } catch (e) {
        failure = e;
      }
    },
    '',
    buttons
  );
  if (failure) {
    const output = failure.data && failure.data.output ? String(failure.data.output) : '';
    if (action === 'test' && output) nginxTestDialog(output);
    else toast(failure.message, 'err');
    return;
  }
  if (action === 'test') {
    nginxTestDialog(res.output ? res.output : res.message);
    return;
  }
  toast(res.message || (SERVICE_ACTION_NAMES[action] || action) + '成功', 'ok');
  await goPage(state.page);
}

// ---------------------------------------------------------------- start

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot);
else boot();
