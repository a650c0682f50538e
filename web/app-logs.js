// Runtime log page: the newest lines of a component log, paging backwards by
// blocks, refreshed every 3 seconds while the newest block is shown.
'use strict';

const LOG_FILES = [
  ['nginx', 'Nginx 主日志'],
  ['nginx-access', 'Nginx 访问日志'],
  ['nginx-error', 'Nginx 错误日志'],
  ['php', 'PHP 日志'],
  ['mysql', 'MySQL 主日志'],
  ['mysql-error', 'MySQL 错误日志'],
  ['redis', 'Redis 日志'],
  ['tomcat', 'Tomcat 启动日志'],
  ['tomcat-catalina', 'Tomcat Catalina 日志'],
];
const LOG_SIZES = [100, 200, 500, 1000];

// Lives for the whole document: the chosen log, size and switch survive
// leaving the page; the page number is reset on every render.
const logState = { name: 'nginx', page: 1, size: 200, auto: true, timer: null, hasMore: false };

// An answer that arrives after a newer load was asked for is dropped, so a
// slow refresh of page 1 never replaces the older block the administrator
// has paged to meanwhile.
const beginLogLoad = loadSequence();
let logLoadBusy = false;

function stopLogTimer() {
  if (logState.timer) clearInterval(logState.timer);
  logState.timer = null;
}

function startLogTimer() {
  stopLogTimer();
  logState.timer = setInterval(() => {
    // Older pages keep the timer but are left alone; a refresh is skipped
    // while the previous load is still under way.
    if (logState.page !== 1 || logLoadBusy) return;
    loadLogBlock(false);
  }, 3000);
}

function setLogControls() {
  const older = document.getElementById('lg-older');
  const newer = document.getElementById('lg-newer');
  if (older) older.disabled = !logState.hasMore;
  if (newer) newer.disabled = logState.page <= 1;
}

async function loadLogBlock(scroll) {
  const view = document.getElementById('lg-view');
  if (!view) return;
  const newest = beginLogLoad();
  const page = logState.page;
  logLoadBusy = true;
  let res;
  try {
    res = await api(
      'GET',
      '/api/logs/' + encodeURIComponent(logState.name) + '?page=' + encodeURIComponent(page) + '&size=' + encodeURIComponent(logState.size)
    );
  } catch (e) {
    if (!newest()) return;
    logLoadBusy = false;
    // A lost session brings the login card back; refreshing on would pull
    // it up again every 3 seconds while the administrator types.
    if (e.status === 401) stopLogTimer();
    if (view.isConnected) view.textContent = '读取日志失败：' + e.message;
    return;
  }
  if (!newest()) return;
  logLoadBusy = false;
  if (!view.isConnected) return;
  const content = res.content === undefined || res.content === null ? '' : String(res.content);
  view.textContent = content === '' ? '（日志为空）' : content;
  logState.hasMore = !!res.hasMore;
  const pathEl = document.getElementById('lg-path');
  if (pathEl) pathEl.textContent = res.path === undefined || res.path === null ? '' : String(res.path);
  const pageEl = document.getElementById('lg-page');
  if (pageEl) pageEl.textContent = '第 ' + page + ' 页（1 为最新）';
  setLogControls();
  if (scroll) view.scrollTop = page === 1 ? view.scrollHeight : 0;
}

function logToolbarHtml() {
  const names = LOG_FILES.map(
    ([key, label]) => '<option value="' + esc(key) + '"' + (key === logState.name ? ' selected' : '') + '>' + esc(label) + '</option>'
  ).join('');
  const sizes = LOG_SIZES.map(
    (n) => '<option value="' + n + '"' + (n === logState.size ? ' selected' : '') + '>每页 ' + n + ' 行</option>'
  ).join('');
  return (
    '<div class="toolbar">' +
    '<select id="lg-name">' + names + '</select>' +
    '<select id="lg-size">' + sizes + '</select>' +
    '<button type="button" id="lg-older" class="btn btn-sm"' + (logState.hasMore ? '' : ' disabled') + '>更早</button>' +
    '<span id="lg-page" class="muted mono">第 1 页</span>' +
    '<button type="button" id="lg-newer" class="btn btn-sm" disabled>更新</button>' +
    '<button type="button" id="lg-latest" class="btn btn-sm">回到最新</button>' +
    '<label class="check-line lg-auto-line"><input type="checkbox" id="lg-auto"' + (logState.auto ? ' checked' : '') + '>自动刷新（3 秒）</label>' +
    '<span class="spacer"></span>' +
    '<span id="lg-path" class="mono lg-path"></span>' +
    '<button type="button" id="lg-refresh" class="btn btn-sm">刷新</button>' +
    '</div>'
  );
}

async function renderLogs() {
  logState.page = 1;
  logState.hasMore = false;
  logLoadBusy = false;
  contentEl().innerHTML = '<div class="card">' + logToolbarHtml() + '<pre id="lg-view" class="log-view">加载中...</pre></div>';

  const firstPage = () => {
    logState.page = 1;
    loadLogBlock(true);
  };
  $('#lg-name').onchange = (ev) => {
    logState.name = ev.target.value;
    firstPage();
  };
  $('#lg-size').onchange = (ev) => {
    logState.size = parseInt(ev.target.value, 10) || 200;
    firstPage();
  };
  $('#lg-older').onclick = () => {
    if (!logState.hasMore) return;
    logState.page++;
    loadLogBlock(true);
  };
  $('#lg-newer').onclick = () => {
    if (logState.page <= 1) return;
    logState.page--;
    loadLogBlock(true);
  };
  $('#lg-latest').onclick = firstPage;
  $('#lg-refresh').onclick = () => loadLogBlock(true);
  $('#lg-auto').onchange = (ev) => {
    logState.auto = ev.target.checked;
    if (logState.auto) startLogTimer();
    else stopLogTimer();
  };

  await loadLogBlock(true);
  if (logState.auto && document.getElementById('lg-view')) startLogTimer();
}

registerPage('logs', { title: '运行日志', desc: '各服务日志实时查看', load: renderLogs, stop: stopLogTimer });
