// Traffic statistics page: every site's counts of one day, the per-site
// counting switch, and two dialogs: a site's client kinds and its raw access
// log. It keeps no timer: each look at the table runs the server's counting
// pass.
'use strict';

function localDateStr() {
  const d = new Date();
  const two = (n) => String(n).padStart(2, '0');
  return String(d.getFullYear()).padStart(4, '0') + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate());
}

// The day shown, kept while the user moves between pages.
const statsState = { date: localDateStr() };

const CLIENT_NAMES = { pc: 'PC 电脑', android: 'Android', ios: 'iOS（苹果）', wechat: '微信', other: '其他' };
const CLIENT_ORDER = ['pc', 'android', 'ios', 'wechat', 'other'];
const STATS_LOG_SIZES = [20, 50, 100, 200];

function statsNum(value) {
  return '<td class="mono">' + esc(Number(value) || 0) + '</td>';
}

// A distinct count past its table's bound is the server's estimate: marked
// with ≈ and said under the table.
function statsDistinct(value, estimated) {
  if (!estimated) return statsNum(value);
  return '<td class="mono" data-estimated title="估算值">≈' + esc(Number(value) || 0) + '</td>';
}

function statsRow(s, prefix) {
  const on = !!s.statsEnabled;
  const name =
    '<b>' + esc(s.name) + '</b>' +
    (s.domain ? '<div class="muted mono" style="font-size:12px">' + esc(s.domain) + '</div>' : '');
  return (
    '<tr><td class="cell-cut" title="' + esc(s.domain || s.name) + '">' + name + '</td>' +
    statsNum(s.pv) + statsDistinct(s.uv, s.uvEstimated) + statsDistinct(s.ip, s.ipEstimated) +
    '<td class="mono">' + esc(fmtSize(s.bytes)) + '</td>' +
    '<td class="mono">' + esc(fmtSize(s.totalBytes)) + '</td>' +
    statsNum(s.reqs) + statsNum(s.totalReqs) + statsNum(s.spiders) +
    '<td><label><input type="checkbox" data-stats-switch="' + esc(s.id) + '"' + (on ? ' checked' : '') + '> ' +
    (on ? '<span class="badge green">统计中</span>' : '<span class="badge">已关闭</span>') + '</label></td>' +
    '<td><div class="row-actions"><button type="button" class="btn btn-sm" data-stats-clients="' + esc(s.id) + '" data-name="' + esc(s.name) + '">客户端详情</button> ' +
    '<button type="button" class="btn btn-sm" data-stats-logs="' + esc(s.id) + '" data-name="' + esc(s.name) + '">访问日志</button></div></td></tr>'
  );
}

async function toggleSiteStats(box) {
  const enabled = box.checked;
  box.disabled = true;
  try {
    const res = await api('PUT', '/api/sites/' + encodeURIComponent(box.getAttribute('data-stats-switch')) + '/stats', { enabled });
    toast(res.message || '统计开关已更新', 'ok');
    loadStatsOverview();
  } catch (e) {
    box.checked = !enabled;
    box.disabled = false;
    toast(e.message, 'err');
  }
}

async function loadStatsOverview() {
  if (!document.getElementById('stats-box')) return;
  let res;
  try {
    res = await api('GET', '/api/stats?date=' + encodeURIComponent(statsState.date));
  } catch (e) {
    const box = document.getElementById('stats-box');
    if (box) box.innerHTML = '<div class="inline-note warn">' + esc(e.message) + '</div>';
    return;
  }
  const box = document.getElementById('stats-box');
  if (!box) return;
  const prefix = res.today ? '今日' : String(res.date || '');
  const sites = res.sites || [];
  const warning = res.warning ? '<div class="inline-note warn">' + esc(res.warning) + '</div>' : '';
  if (!sites.length) {
    box.innerHTML = warning + '<div class="card"><div class="empty">还没有站点，请先在“网站管理”中创建</div></div>';
    return;
  }
  const heads = ['站点', prefix + 'PV', prefix + 'UV', prefix + 'IP', prefix + '流量', '总流量', prefix + '请求', '总请求', '蜘蛛']
    .map((h) => '<th>' + esc(h) + '</th>')
    .join('');
  box.innerHTML =
    warning +
    '<div class="card"><div class="table-wrap"><table class="one-line compact"><thead><tr>' + heads +
    '<th>状态</th><th>操作</th></tr></thead><tbody>' +
    sites.map((s) => statsRow(s, prefix)).join('') +
    '</tbody></table></div>' +
    '<div class="muted" style="margin-top:8px;font-size:12px">UV 按「IP + User-Agent」去重；PV 不含静态资源与失败请求；蜘蛛为常见爬虫 UA 请求数。' +
    (res.keptDays ? '<span id="stats-kept">总流量、总请求为保留的最近 ' + esc(res.keptDays) + ' 天之和，更早的日子不再保留。</span>' : '') +
    '</div>' +
    (sites.some((s) => s.uvEstimated || s.ipEstimated)
      ? '<div class="inline-note" id="stats-estimated">带 ≈ 的 UV / IP 为估算值：当日不同的访客或地址超过精确统计的上限后按概率算法估算，误差约 2%。</div>'
      : '') +
    '</div>';
  box.querySelectorAll('[data-stats-switch]').forEach((el) => {
    el.onchange = () => toggleSiteStats(el);
  });
  box.querySelectorAll('[data-stats-clients]').forEach((el) => {
    el.onclick = () => openClientsModal(el.getAttribute('data-stats-clients'), el.getAttribute('data-name'));
  });
  box.querySelectorAll('[data-stats-logs]').forEach((el) => {
    el.onclick = () => openStatsLogModal(el.getAttribute('data-stats-logs'), el.getAttribute('data-name'));
  });
}

async function openClientsModal(siteId, siteName) {
  const box = openModal(
    '客户端详情 · ' + siteName + ' · ' + statsState.date,
    '<div id="stats-clients"><div class="loading">加载中...</div></div>',
    '<button type="button" class="btn" data-close>关闭</button>'
  );
  const body = $('#stats-clients', box);
  let res;
  try {
    res = await api('GET', '/api/stats/clients?id=' + encodeURIComponent(siteId) + '&date=' + encodeURIComponent(statsState.date));
  } catch (e) {
    body.innerHTML = '<div class="inline-note warn">' + esc(e.message) + '</div>';
    return;
  }
  const clients = res.clients || {};
  const counts = CLIENT_ORDER.map((k) => Number(clients[k]) || 0);
  const total = counts.reduce((a, b) => a + b, 0);
  const rows = CLIENT_ORDER.map((k, i) => {
    const share = total ? Math.round((counts[i] * 1000) / total) / 10 : 0;
    return (
      '<tr><td>' + esc(CLIENT_NAMES[k]) + '</td><td class="mono">' + esc(counts[i]) + '</td>' +
      '<td style="width:45%"><div style="height:8px;border-radius:4px;background:var(--line)">' +
      '<div style="height:8px;border-radius:4px;background:var(--accent);width:' + share + '%"></div></div></td>' +
      '<td class="mono">' + esc(share) + '%</td></tr>'
    );
  }).join('');
  body.innerHTML =
    '<div class="table-wrap"><table><thead><tr><th>客户端</th><th>次数</th><th colspan="2">占比</th></tr></thead>' +
    '<tbody>' + rows + '</tbody></table></div>' +
    '<div class="muted" style="margin-top:8px;font-size:12px">按 User-Agent 识别；合计 ' + esc(total) + ' 次请求。</div>';
}

function statsCut(text, width) {
  return (
    '<div class="mono" style="max-width:' + width + 'px;overflow:hidden;text-overflow:ellipsis;white-space:nowrap" title="' +
    esc(text) + '">' + esc(text) + '</div>'
  );
}

function statsLogRow(e) {
  const status = String(e.status || '');
  const color = status < '400' ? 'green' : status < '500' ? 'amber' : 'red';
  return (
    '<tr><td class="mono">' + esc(e.time) + '</td>' +
    '<td class="mono">' + esc(e.ip) + '</td>' +
    '<td>' + (e.method ? esc(e.method) : '—') + '</td>' +
    '<td><span class="badge ' + color + '">' + esc(status) + '</span></td>' +
    '<td class="mono">' + (e.proto ? esc(e.proto) : '—') + '</td>' +
    cutCell(e.uri || '', 'mono') +
    '<td class="mono">' + esc(fmtSize(Number(e.bytes) || 0)) + '</td>' +
    (e.referer === '-' ? '<td>—</td>' : cutCell(e.referer || '', 'mono')) +
    (e.ua ? cutCell(e.ua, 'mono') : '<td>—</td>') + '</tr>'
  );
}

function openStatsLogModal(siteId, siteName) {
  const view = { page: 1, size: 50, date: statsState.date };
  const beginLoad = loadSequence();
  const options = STATS_LOG_SIZES.map(
    (n) => '<option value="' + n + '"' + (n === view.size ? ' selected' : '') + '>每页 ' + n + ' 条</option>'
  ).join('');
  const box = openModal(
    '访问日志 · ' + siteName,
    '<div class="toolbar"><input type="date" id="sl-date" value="' + esc(view.date) + '" style="max-width:170px">' +
      '<select id="sl-size">' + options + '</select>' +
      '<button type="button" id="sl-refresh" class="btn">刷新</button></div>' +
      '<div id="sl-box"><div class="loading">加载中...</div></div>',
    '<button type="button" class="btn" data-close>关闭</button>',
    'wider'
  );
  const logBox = $('#sl-box', box);
  const load = async () => {
    const newest = beginLoad();
    let res;
    try {
      res = await api(
        'GET',
        '/api/stats/logs?id=' + encodeURIComponent(siteId) + '&date=' + encodeURIComponent(view.date) +
          '&page=' + encodeURIComponent(view.page) + '&size=' + encodeURIComponent(view.size)
      );
    } catch (e) {
      if (!newest()) return;
      logBox.innerHTML = '<div class="inline-note warn">' + esc(e.message) + '</div>';
      return;
    }
    if (!newest()) return;
    view.page = Number(res.page) || view.page;
    const entries = res.entries || [];
    if (!entries.length) {
      logBox.innerHTML = '<div class="empty">该日期暂无访问记录</div>';
      return;
    }
    logBox.innerHTML =
      '<div class="table-wrap" style="max-height:56vh;overflow:auto;font-size:12.5px"><table class="one-line compact"><thead><tr>' +
      '<th>时间</th><th>IP</th><th>类型</th><th>HTTP状态</th><th>协议</th><th>URI</th><th>响应大小</th><th>来路</th><th>User-Agent</th>' +
      '</tr></thead><tbody>' + entries.map(statsLogRow).join('') + '</tbody></table></div>' +
      certPagerHtml(view.page, res.total || 0, view.size, 'sl-page', '条记录');
    bindPagerButtons(logBox, 'sl-page', view, load);
  };
  $('#sl-date', box).onchange = (ev) => {
    view.date = ev.target.value || '';
    view.page = 1;
    load();
  };
  $('#sl-size', box).onchange = (ev) => {
    view.size = parseInt(ev.target.value, 10) || 50;
    view.page = 1;
    load();
  };
  $('#sl-refresh', box).onclick = () => load();
  load();
}

async function renderStats() {
  contentEl().innerHTML =
    '<div class="toolbar"><input type="date" id="stats-date" value="' + esc(statsState.date) + '" style="max-width:170px">' +
    '<button type="button" id="stats-query" class="btn btn-primary">查询</button>' +
    '<span class="muted">按日期统计各站点 PV / UV / IP / 流量与请求数</span>' +
    '<span class="spacer"></span><button type="button" id="stats-refresh" class="btn">刷新</button></div>' +
    '<div id="stats-box"><div class="loading">加载中...</div></div>';
  $('#stats-date').onchange = (ev) => {
    if (ev.target.value) statsState.date = ev.target.value;
    else ev.target.value = statsState.date;
    loadStatsOverview();
  };
  $('#stats-query').onclick = () => loadStatsOverview();
  $('#stats-refresh').onclick = () => loadStatsOverview();
  await loadStatsOverview();
}

registerPage('stats', {
  title: '网站访问统计',
  desc: '按日期统计各网站 PV / UV / IP / 流量与客户端分布',
  load: renderStats,
});
