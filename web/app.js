// Page shell: state, request helper, dialogs, notifications, editors, page
// registry, login and restart, themes. Every page script shares this scope.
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

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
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

async function api(method, path, body) {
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
    data = text ? JSON.parse(text) : null;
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

// ---------------------------------------------------------------- notifications and dialogs

function toast(message, kind) {
  const stack = document.getElementById('toast');
  if (!stack) return;
  const item = document.createElement('div');
  item.className = 'toast-item' + (kind === 'err' ? ' err' : '') + (kind === 'ok' ? ' okish' : '');
  item.textContent = message === null || message === undefined ? '' : String(message);
  stack.appendChild(item);
  setTimeout(() => {
    item.style.transition = 'opacity .2s';
    item.style.opacity = '0';
    setTimeout(() => item.remove(), 220);
  }, 3600);
}

function openModal(title, bodyHtml, footHtml, wide) {
  const layer = document.getElementById('modal');
  const box = document.createElement('div');
  box.className = 'modal-box' + (wide ? ' wide' : '');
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

const PAGE_META = {
  overview: ['概览', '集成环境运行状态与服务控制'],
  sites: ['网站管理', '管理 Nginx 站点、独立配置与 SSL'],
  certs: ['域名证书管理', '站点域名 SSL 证书编辑、免费申请与自动续期'],
  secure: ['网站防护', 'SQL 注入 / XSS / 恶意爬虫 / CC 防护'],
  stats: ['网站访问统计', '按日期统计各网站 PV / UV / IP / 流量与客户端分布'],
  mysql: ['数据库管理', 'MySQL 数据库与 SQL 执行'],
  redis: ['Redis 数据', 'Redis 键值浏览与维护'],
  tomcat: ['Tomcat 管理', 'Java 应用部署与管理'],
  firewall: ['防火墙配置', '系统防火墙端口规则（Windows netsh，Linux firewalld / ufw / iptables）'],
  cron: ['定时任务', '定时执行脚本或访问网页，查看执行日志'],
  files: ['文件管理', '浏览、上传、编辑与预览服务器文件'],
  exec: ['命令行', '交互式终端：支持 su / vi / 长时间任务实时输出'],
  config: ['系统配置', '各组件参数与管理员设置'],
  logs: ['运行日志', '各服务日志实时查看'],
  audit: ['操作日志', '面板中的登录与操作审计记录'],
};

// Page scripts are looked up when called (typeof works for any global
// binding), so a page whose script is not loaded yet shows the error card
// instead of throwing.
function runPage(fn, name, ...args) {
  if (typeof fn !== 'function') return Promise.reject(new Error('页面脚本未加载：' + name));
  try {
    return Promise.resolve(fn(...args));
  } catch (e) {
    return Promise.reject(e);
  }
}

/* eslint-disable no-undef */
const pageLoaders = {
  overview: () => runPage(typeof renderOverview === 'function' && renderOverview, 'renderOverview'),
  sites: () => runPage(typeof renderSites === 'function' && renderSites, 'renderSites'),
  certs: () => runPage(typeof renderCerts === 'function' && renderCerts, 'renderCerts'),
  secure: () => runPage(typeof renderSecure === 'function' && renderSecure, 'renderSecure'),
  stats: () => runPage(typeof renderStats === 'function' && renderStats, 'renderStats'),
  mysql: () => runPage(typeof renderMySQL === 'function' && renderMySQL, 'renderMySQL'),
  redis: () => runPage(typeof renderRedis === 'function' && renderRedis, 'renderRedis'),
  tomcat: () => runPage(typeof renderTomcat === 'function' && renderTomcat, 'renderTomcat'),
  firewall: () => runPage(typeof renderFirewall === 'function' && renderFirewall, 'renderFirewall'),
  cron: () => runPage(typeof renderCron === 'function' && renderCron, 'renderCron'),
  files: () => {
    const target = state.filesTarget || '';
    state.filesTarget = null;
    return runPage(typeof renderFiles === 'function' && renderFiles, 'renderFiles', target);
  },
  exec: () => runPage(typeof renderExec === 'function' && renderExec, 'renderExec'),
  config: () => runPage(typeof renderConfig === 'function' && renderConfig, 'renderConfig'),
  logs: () => runPage(typeof renderLogs === 'function' && renderLogs, 'renderLogs'),
  audit: () => runPage(typeof renderAudit === 'function' && renderAudit, 'renderAudit'),
};

// Stop functions of pages that keep timers or server-side sessions.
function stopPageActivity() {
  const stoppers = [
    typeof stopLogTimer === 'function' && stopLogTimer,
    typeof stopSysTimer === 'function' && stopSysTimer,
    typeof stopTermSession === 'function' && stopTermSession,
  ];
  for (const stop of stoppers) {
    if (!stop) continue;
    try {
      stop();
    } catch (e) {
      console.warn(e);
    }
  }
}
/* eslint-enable no-undef */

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
    pending = loader ? loader() : Promise.reject(new Error('页面不存在：' + key));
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
    try {
      const res = await api('POST', '/api/login', {
        username: $('#login-user').value.trim(),
        password: $('#login-pass').value,
      });
      state.csrf = res.csrf || '';
      state.user = res.user || '';
      if (res.os) state.os = res.os;
      enterApp();
      goPage('overview');
    } catch (e) {
      errLine.textContent = e.message;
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
// process is listening.
async function waitForPanel(firstDelay) {
  await sleep(firstDelay);
  for (let i = 0; i < 50; i++) {
    try {
      await fetch('/api/session', { credentials: 'same-origin', cache: 'no-store' });
      location.reload();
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
  try {
    await api('POST', '/api/panel/restart');
  } catch (e) {
    toast(e.message, 'err');
    return;
  }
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

function gutterBlockText(block, lines) {
  const first = block * GUTTER_BLOCK + 1;
  const last = Math.min(lines, first + GUTTER_BLOCK - 1);
  let text = String(first);
  for (let i = first + 1; i <= last; i++) text += '\n' + i;
  return text;
}

function attachGutter(ta, gutter) {
  // The numbers sit in an inner box of fixed size, a layout boundary: a
  // change there never lays out the text area beside it again.
  const list = document.createElement('div');
  list.className = 'ln-lines';
  gutter.appendChild(list);
  let lines = 0;
  let queued = false;

  // Counting is cheap; the gutter changes only when the line count does.
  function rebuild() {
    const n = countLines(textareaValue.get.call(ta));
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
        el.textContent = gutterBlockText(b, n);
      }
      if (String(n).length !== String(lines).length) {
        gutter.style.width = 'calc(' + String(n).length + 'ch + 22px)';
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
      if (typeof configState !== 'undefined' && configState && configState.cfg && configState.cfg.panel) {
        configState.cfg.panel.theme = choice;
      }
      if (res.config) state.cfg = res.config;
      applyAppearance('', choice);
      toast('主体样式已保存', 'ok');
      closeModal();
      if (state.page === 'config' && typeof renderConfigBody === 'function') renderConfigBody();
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
  buttons.forEach((b) => {
    b.disabled = true;
  });
  if (clicked) clicked.classList.add('is-busy');
  const release = () => {
    buttons.forEach((b) => {
      b.disabled = false;
    });
    if (clicked) clicked.classList.remove('is-busy');
  };
  let res;
  try {
    res = await api('POST', '/api/services/' + encodeURIComponent(name) + '/' + encodeURIComponent(action));
  } catch (e) {
    release();
    const output = e.data && e.data.output ? String(e.data.output) : '';
    if (action === 'test' && output) nginxTestDialog(output);
    else toast(e.message, 'err');
    return;
  }
  release();
  if (action === 'test') {
    nginxTestDialog(res.output ? res.output : res.message);
    return;
  }
  toast(res.message || (SERVICE_ACTION_NAMES[action] || action) + '成功', 'ok');
  await goPage(state.page);
}

// ================================================================ websites page
// The sites table and its dialogs (create, edit, close or reopen, delete,
// the site's Nginx file). It talks to /api/sites only and renders itself
// anew after every change that went through.

function siteByID(id) {
  return (state.sites || []).find((s) => s && s.id === id) || null;
}

function sitePath(id, rest) {
  return '/api/sites/' + encodeURIComponent(id) + (rest || '');
}

function rerenderSites() {
  if (state.page === 'sites') return goPage('sites');
  return Promise.resolve();
}

function siteRow(s) {
  const id = esc(s.id);
  const ssl = s.ssl || {};
  let secure = ssl.enabled ? '<span class="badge green">SSL</span> ' : '';
  secure += s.defend ? '<span class="badge amber">防护</span>' : '<span class="badge">未防护</span>';
  if (s.confEdited) secure += ' <span class="badge blue">自定义配置</span>';
  let status;
  if (s.closed) status = '<span class="badge red">已关闭</span>';
  else if (s.exists) status = '<span class="badge green">运行中</span>';
  else status = '<span class="badge amber">目录缺失</span>';
  const toggle = s.closed
    ? '<button type="button" class="btn btn-sm btn-primary" data-site-toggle="' + id + '">启动</button>'
    : '<button type="button" class="btn btn-sm btn-warn" data-site-toggle="' + id + '">关闭</button>';
  return (
    '<tr data-site="' + id + '">' +
    '<td><b>' + esc(s.name) + '</b></td>' +
    '<td class="mono">' + (s.domain ? esc(s.domain) : '—') + '</td>' +
    '<td class="mono">' + esc(s.port || 80) + '</td>' +
    '<td>' + (s.php ? '<span class="badge blue">PHP</span>' : '<span class="badge">静态</span>') + '</td>' +
    '<td>' + secure + '</td>' +
    '<td><button type="button" class="fs-link" title="在文件管理中打开" data-site-root="' + id + '">' + esc(s.root) + '</button></td>' +
    '<td>' + status + '</td>' +
    '<td><div class="row-actions">' +
    '<button type="button" class="btn btn-sm" data-site-edit="' + id + '">编辑</button>' +
    '<button type="button" class="btn btn-sm" data-site-nginx="' + id + '">Nginx 配置</button>' +
    toggle +
    '<button type="button" class="btn btn-sm btn-danger" data-site-del="' + id + '">删除</button>' +
    '</div></td></tr>'
  );
}

async function renderSites() {
  const res = await api('GET', '/api/sites');
  state.sites = Array.isArray(res.sites) ? res.sites : [];
  const toolbar =
    '<div class="toolbar"><span class="muted">Nginx 监听端口 ' + esc(res.listenPort) + '，站点目录位于 www/</span>' +
    '<span class="spacer"></span><button type="button" id="site-new" class="btn btn-primary">新建站点</button></div>';
  const body = state.sites.length
    ? '<div class="card"><div class="table-wrap"><table><thead><tr><th>名称</th><th>域名</th><th>端口</th><th>类型</th>' +
      '<th>安全</th><th>目录</th><th>状态</th><th style="width:220px">操作</th></tr></thead><tbody>' +
      state.sites.map(siteRow).join('') + '</tbody></table></div></div>'
    : '<div class="card"><div class="empty">还没有站点，点击“新建站点”开始</div></div>';
  const root = contentEl();
  root.innerHTML = toolbar + body;
  $('#site-new', root).onclick = () => openCreateSite();
  const bind = (attr, fn) =>
    root.querySelectorAll('[' + attr + ']').forEach((btn) => {
      btn.onclick = () => fn(btn.getAttribute(attr));
    });
  bind('data-site-root', (id) => {
    const s = siteByID(id);
    /* eslint-disable-next-line no-undef */
    if (s) openFilesAt(s.root);
  });
  bind('data-site-edit', (id) => openEditSite(id));
  bind('data-site-nginx', (id) => previewSiteNginx(id));
  bind('data-site-toggle', (id) => {
    const s = siteByID(id);
    if (s) toggleSite(id, s.name, !!s.closed);
  });
  bind('data-site-del', (id) => {
    const s = siteByID(id);
    if (s) deleteSite(id, s.name);
  });
}

function siteTypeSelect(id, php) {
  return (
    '<select id="' + id + '"><option value="static"' + (php ? '' : ' selected') + '>静态 HTML</option>' +
    '<option value="php"' + (php ? ' selected' : '') + '>PHP（FastCGI）</option></select>'
  );
}

function openCreateSite() {
  const box = openModal(
    '新建站点',
    '<div class="form-grid">' +
      cfgField('站点名称（目录名）', '<input type="text" id="sc-name" placeholder="例如 blog">') +
      cfgField('绑定域名（可选）', '<input type="text" id="sc-domain" placeholder="例如 blog.example.com">') +
      cfgField('监听端口（默认 80）', '<input type="number" id="sc-port" min="1" max="65535" value="80">') +
      cfgField('站点类型', siteTypeSelect('sc-type', false)) +
      cfgField('备注', '<input type="text" id="sc-remark" placeholder="可选">', true) +
      '</div><div class="inline-note">站点目录会自动创建在 www/ 下，并重新生成并重载 Nginx 配置。</div>',
    '<button type="button" class="btn btn-ghost" data-close>取消</button>' +
      '<button type="button" id="sc-ok" class="btn btn-primary">创建</button>'
  );
  $('#sc-ok', box).onclick = async (ev) => {
    const name = cfgVal('#sc-name').trim();
    if (!name) {
      toast('请填写站点名称', 'err');
      return;
    }
    const body = {
      name,
      domain: cfgVal('#sc-domain').trim(),
      port: cfgNum('#sc-port') || 80,
      php: cfgVal('#sc-type') === 'php',
      remark: cfgVal('#sc-remark').trim(),
    };
    let res;
    await withBusy(ev.currentTarget, async () => {
      res = await requestOrToast('POST', '/api/sites', body);
    });
    if (!res) return;
    closeModal();
    toast(res.message || '站点已创建', 'ok');
    await rerenderSites();
  };
}

function toggleSite(id, name, isClosed) {
  const word = isClosed ? '启动' : '关闭';
  const box = openModal(
    word + '网站',
    '<div class="confirm-text">确定' + word + '站点 <b>' + esc(name) + '</b> 吗？</div>' +
      '<div class="desc">' + (isClosed ? '启动后网站恢复正常访问。' : '关闭后访问该网站将显示「维护中」页面。') + '</div>',
    '<button type="button" class="btn btn-ghost" data-close>取消</button>' +
      '<button type="button" id="st-ok" class="btn ' + (isClosed ? 'btn-primary' : 'btn-warn') + '">' + word + '</button>'
  );
  const btn = $('#st-ok', box);
  btn.onclick = async () => {
    btn.disabled = true;
    btn.textContent = word + '中…';
    let res;
    try {
      res = await api('PUT', sitePath(id, '/closed'), { closed: !isClosed });
    } catch (e) {
      toast(e.message, 'err');
      btn.disabled = false;
      btn.textContent = word;
      return;
    }
    closeModal();
    toast(res.message || '站点已' + word, 'ok');
    await rerenderSites();
  };
}

function deleteSite(id, name) {
  const box = openModal(
    '删除站点',
    '<div class="confirm-text">确定删除站点 <b>' + esc(name) + '</b> 吗？</div>' +
      '<label class="check-line" style="margin-top:12px"><input type="checkbox" id="sd-files">' +
      '<span>同时删除 www/' + esc(name) + ' 目录中的文件（移入回收站，可恢复）</span></label>',
    '<button type="button" class="btn btn-ghost" data-close>取消</button>' +
      '<button type="button" id="sd-ok" class="btn btn-danger">删除</button>'
  );
  $('#sd-ok', box).onclick = async (ev) => {
    const withFiles = $('#sd-files', box).checked;
    let res;
    await withBusy(ev.currentTarget, async () => {
      res = await requestOrToast('DELETE', sitePath(id, withFiles ? '?files=1' : ''));
    });
    if (!res) return;
    closeModal();
    toast(res.message || '站点已删除', 'ok');
    await rerenderSites();
  };
}

const SITE_EXTRA_PLACEHOLDER = 'location /api/ {\n    proxy_pass http://127.0.0.1:8080;\n}';

function openEditSite(id) {
  const s = siteByID(id);
  if (!s) {
    toast('站点信息已失效，请刷新列表', 'err');
    return;
  }
  const ssl = s.ssl || {};
  const name = String(s.name || '');
  const text = (sel, value, extra) => '<input type="text" id="' + sel + '" value="' + esc(value) + '"' + (extra || '') + '>';
  const box = openModal(
    '编辑站点 · ' + name,
    '<div class="form-grid">' +
      cfgField('站点名称（目录名，不可修改）', text('se-name', name, ' disabled')) +
      cfgField('绑定域名（多个用空格分隔）', text('se-domain', s.domain)) +
      cfgField('监听端口（默认 80）', '<input type="number" id="se-port" min="1" max="65535" value="' + esc(s.port || 80) + '">') +
      cfgField('站点类型', siteTypeSelect('se-type', !!s.php)) +
      cfgField('备注', text('se-remark', s.remark), true) +
      '</div>' +
      '<div class="sub-title">网站防护</div>' +
      '<label class="check-line"><input type="checkbox" id="se-defend"' + (s.defend ? ' checked' : '') + '>' +
      '<span>启用本站点防护（SQL 注入 / XSS / 恶意 UA / CC 限速）</span></label>' +
      '<div class="inline-note">站点防护规则来自“网站防护”页面的全局配置，此处仅控制是否对本站点生效。</div>' +
      '<div class="sub-title">SSL / HTTPS</div>' +
      '<label class="check-line"><input type="checkbox" id="se-ssl"' + (ssl.enabled ? ' checked' : '') + '><span>启用 HTTPS</span></label>' +
      '<div class="form-grid" style="margin-top:12px">' +
      cfgField('HTTPS 端口', '<input type="number" id="se-ssl-port" min="1" max="65535" value="' + esc(ssl.port > 0 ? ssl.port : 443) + '">') +
      cfgField(
        '强制跳转 HTTPS',
        '<select id="se-force"><option value="no"' + (ssl.forceHttps ? '' : ' selected') + '>否</option>' +
          '<option value="yes"' + (ssl.forceHttps ? ' selected' : '') + '>是，HTTP 301 跳转</option></select>'
      ) +
      cfgField('证书文件（相对根目录或绝对路径，支持 .pem/.crt）', text('se-cert', ssl.certFile, ' placeholder="例如 panel/certs/' + esc(name) + '.pem"'), true) +
      cfgField('私钥文件', text('se-key', ssl.keyFile, ' placeholder="例如 panel/certs/' + esc(name) + '.key"'), true) +
      cfgField('ZeroSSL EAB KID（自动续期用，仅 ZeroSSL 需要）', text('se-eab-kid', ssl.eabKid, ' placeholder="留空则使用全局证书设置中的 EAB"')) +
      cfgField('ZeroSSL EAB HMAC Key', '<input type="password" id="se-eab-hmac" value="" autocomplete="new-password">') +
      '</div>' +
      '<div class="inline-note warn">启用 HTTPS 前请确认证书与私钥文件已存在；路径相对于面板根目录。</div>' +
      '<div class="sub-title">站点专属 Nginx 配置</div>' +
      '<div class="field full"><label>自定义片段（插入到 server 块内，留空则不生效）</label>' +
      '<textarea id="se-extra" class="editor" spellcheck="false" style="min-height:150px" placeholder="' + esc(SITE_EXTRA_PLACEHOLDER) + '"></textarea></div>' +
      (s.confEdited
        ? ''
        : '<div class="inline-note">保存后会把以上 SSL 设置与自定义片段写入站点配置文件：<span class="mono">' + esc(s.confFile) + '</span>，并重载 Nginx。</div>'),
    '<button type="button" class="btn btn-ghost" data-close>取消</button>' +
      '<button type="button" id="se-ok" class="btn btn-primary">保存</button>',
    true
  );
  // Filled through .value: markup would drop a leading line feed.
  $('#se-extra', box).value = s.extra || '';
  $('#se-ok', box).onclick = async (ev) => {
    const body = {
      domain: cfgVal('#se-domain').trim(),
      port: cfgNum('#se-port') || 80,
      php: cfgVal('#se-type') === 'php',
      remark: cfgVal('#se-remark').trim(),
      defend: $('#se-defend', box).checked,
      extra: $('#se-extra', box).value,
      ssl: {
        enabled: $('#se-ssl', box).checked,
        certFile: cfgVal('#se-cert').trim(),
        keyFile: cfgVal('#se-key').trim(),
        port: cfgNum('#se-ssl-port') || 443,
        forceHttps: cfgVal('#se-force') === 'yes',
        eabKid: cfgVal('#se-eab-kid').trim(),
        eabHmac: cfgVal('#se-eab-hmac'),
      },
    };
    if (body.ssl.enabled && (!body.ssl.certFile || !body.ssl.keyFile)) {
      toast('启用 HTTPS 需要填写证书和私钥路径', 'err');
      return;
    }
    let res;
    await withBusy(ev.currentTarget, async () => {
      res = await requestOrToast('PUT', sitePath(id), body);
    });
    if (!res) return;
    closeModal();
    toast(res.message || '站点已更新', 'ok');
    await rerenderSites();
  };
}

async function previewSiteNginx(id) {
  const res = await requestOrToast('GET', sitePath(id, '/nginx'));
  if (!res) return;
  const s = siteByID(id);
  const box = openModal(
    '站点 Nginx 配置 · ' + (s ? s.name : id),
    '<div style="margin-bottom:10px">配置文件：<span class="mono">' + esc(res.path) + '</span>' +
      (res.edited ? ' <span class="badge blue">手动修改</span>' : '') + '</div>' +
      '<textarea id="sn-content" class="editor" spellcheck="false" style="min-height:52vh;width:100%"></textarea>' +
      '<div class="inline-note warn" style="margin:12px 0 0">保存时会先执行 nginx -t 校验，校验不通过会自动还原原文件。手动保存后，该站点配置将不再被自动生成覆盖。</div>' +
      '<pre id="sn-output" class="value-box hidden" style="margin-top:12px"></pre>',
    '<button type="button" class="btn btn-ghost" data-close>关闭</button>' +
      '<button type="button" id="sn-save" class="btn btn-primary">保存并重载</button>',
    true
  );
  const ta = $('#sn-content', box);
  ta.value = res.content === undefined || res.content === null ? '' : String(res.content);
  $('#sn-save', box).onclick = async (ev) => {
    const output = $('#sn-output', box);
    let saved = null;
    await withBusy(ev.currentTarget, async () => {
      try {
        saved = await api('PUT', sitePath(id, '/nginx'), { content: ta.value });
      } catch (e) {
        const text = e.data && e.data.output ? String(e.data.output) : '';
        if (text) {
          output.textContent = text;
          output.classList.remove('hidden');
        }
        toast(e.message, 'err');
      }
    });
    if (!saved) return;
    closeModal();
    toast(saved.message || '站点配置已保存', 'ok');
    await rerenderSites();
  };
}

// ================================================================ end of the websites page

// ---------------------------------------------------------------- start

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot);
else boot();
