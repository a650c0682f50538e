// The core's own pages: the overview and the audit log.
'use strict';

function metric(label, value, small) {
  return (
    '<div class="metric"><div class="label">' + esc(label) + '</div>' +
    '<div class="value">' + esc(value) + (small ? '<small>' + esc(small) + '</small>' : '') + '</div></div>'
  );
}

// ---------------------------------------------------------------- overview

function overviewDirsHtml(ov) {
  const panel = ov.panel || {};
  const rows = (ov.dirs || []).map(
    (d) =>
      '<div class="kv"><span class="k">' + esc(d.name) + ' <span class="badge">' + esc(d.key) + '</span></span>' +
      '<span class="v">' + esc(d.path) + (d.exists === false ? ' <span class="badge red">缺失</span>' : '') + '</span></div>'
  );
  rows.push('<div class="kv"><span class="k">根目录</span><span class="v">' + esc(panel.root) + '</span></div>');
  rows.push(
    '<div class="kv"><span class="k">面板版本</span><span class="v">' + esc(panel.version) + ' · ' + esc(panel.os) + '</span></div>'
  );
  rows.push('<div class="kv"><span class="k">启动时间</span><span class="v">' + esc(panel.startedAt) + '</span></div>');
  return '<div class="card">' + rows.join('') + '</div>';
}

async function renderOverview() {
  const ov = await api('GET', '/api/overview');
  state.overview = ov;
  const panel = ov.panel || {};
  const cards = (ov.services || []).map((s) => serviceCard(s)).join('');
  contentEl().innerHTML =
    '<div class="grid grid-4">' +
    metric('面板端口', panel.port, panel.bind) +
    metric('管理站点', ov.siteCount || 0, 'www 目录') +
    metric('Java 应用', ov.tomcatAppCount || 0, 'java/webapps') +
    metric('MySQL 数据', ov.mysqlInitialized ? '已初始化' : '待初始化', 'data/mysql') +
    '</div>' +
    '<div class="section-title"><h3>系统运行情况</h3><span class="hint">CPU / 内存 / 磁盘 / 网络，每 3 秒自动刷新</span></div>' +
    '<div id="sys-info" class="sys-box"><div class="loading">加载中...</div></div>' +
    '<div class="section-title"><h3>服务控制</h3><span class="hint">组件仅在面板内启动，不装系统服务、不写环境变量</span></div>' +
    '<div id="service-grid" class="grid grid-3">' + cards + '</div>' +
    '<div class="section-title"><h3>目录结构</h3><span class="hint">panel / service / www / data / redis / java 同级</span></div>' +
    overviewDirsHtml(ov);
  contentEl()
    .querySelectorAll('[data-service]')
    .forEach((btn) => {
      btn.onclick = () => doServiceAction(btn.getAttribute('data-service'), btn.getAttribute('data-act'));
    });
  const bind = document.getElementById('bind');
  if (bind && panel.bind) bind.textContent = panel.bind;
  startSysTimer();
}

// ---------------------------------------------------------------- audit log

const auditState = { page: 1, size: 50 };
const AUDIT_SIZES = [20, 50, 100, 200];
const beginAuditLoad = loadSequence();

function auditRowHtml(e) {
  const status = Number(e.status) || 0;
  return (
    '<tr><td class="mono">' + esc(e.time) + '</td>' +
    '<td>' + (e.user ? esc(e.user) : '—') + '</td>' +
    '<td class="mono">' + (e.ip ? esc(e.ip) : '—') + '</td>' +
    '<td>' + (e.action ? esc(e.action) : '—') + '</td>' +
    '<td title="' + esc(e.detail) + '"><div class="audit-detail">' + esc(e.detail) + '</div></td>' +
    '<td><span class="badge ' + (status >= 400 ? 'red' : 'green') + '">' + esc(e.status) + '</span></td></tr>'
  );
}

async function loadAuditPage() {
  const box = document.getElementById('audit-box');
  if (!box) return;
  const newest = beginAuditLoad();
  let res;
  try {
    res = await api('GET', '/api/audit?page=' + encodeURIComponent(auditState.page) + '&size=' + encodeURIComponent(auditState.size));
  } catch (e) {
    if (!newest()) return;
    box.innerHTML = '<div class="inline-note warn">' + esc(e.message) + '</div>';
    return;
  }
  if (!newest() || !document.getElementById('audit-box')) return;
  if (res.page) auditState.page = Number(res.page) || auditState.page;
  if (res.size) auditState.size = Number(res.size) || auditState.size;
  const pathEl = document.getElementById('audit-path');
  if (pathEl) pathEl.textContent = res.path || '';
  const entries = res.entries || [];
  if (!entries.length) {
    box.innerHTML = '<div class="empty">暂无操作记录</div>';
    return;
  }
  box.innerHTML =
    '<div class="table-wrap"><table><thead><tr><th>时间</th><th>用户</th><th>IP</th><th>操作</th><th>详情</th><th>状态</th></tr></thead>' +
    '<tbody>' + entries.map(auditRowHtml).join('') + '</tbody></table></div>' +
    certPagerHtml(auditState.page, res.total || 0, auditState.size, 'audit-page', '条记录');
  bindPagerButtons(box, 'audit-page', auditState, loadAuditPage);
}

async function clearAudit() {
  const ok = await confirmDialog('清空操作日志', '确定清空 audit.log 吗？该操作不可恢复。');
  if (!ok) return;
  const res = await requestOrToast('DELETE', '/api/audit');
  if (!res) return;
  toast(res.message || '操作日志已清空', 'ok');
  loadAuditPage();
}

async function renderAudit() {
  auditState.page = 1;
  const options = AUDIT_SIZES.map(
    (n) => '<option value="' + n + '"' + (n === auditState.size ? ' selected' : '') + '>每页 ' + n + ' 条</option>'
  ).join('');
  contentEl().innerHTML =
    '<div class="card"><h3>操作审计记录</h3>' +
    '<div class="desc" style="margin-top:4px">记录面板中所有写操作（登录、配置修改、服务启停、文件操作等），日志文件：' +
    '<span id="audit-path" class="mono">加载中...</span></div>' +
    '<div id="audit-box"><div class="loading">加载中...</div></div>' +
    '<div class="form-actions"><select id="audit-size" class="btn">' + options + '</select>' +
    '<button type="button" id="audit-refresh" class="btn">刷新</button>' +
    '<button type="button" id="audit-clear" class="btn btn-danger">清空日志</button></div></div>';
  $('#audit-refresh').onclick = () => loadAuditPage();
  $('#audit-clear').onclick = () => clearAudit();
  $('#audit-size').onchange = (ev) => {
    auditState.size = parseInt(ev.target.value, 10) || 50;
    auditState.page = 1;
    loadAuditPage();
  };
  await loadAuditPage();
}

registerPage('overview', {
  title: '概览',
  desc: '集成环境运行状态与服务控制',
  load: renderOverview,
  stop: stopSysTimer,
});
registerPage('audit', { title: '操作日志', desc: '面板中的登录与操作审计记录', load: renderAudit });
