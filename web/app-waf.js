// Web protection page: the firewall's global settings with the IP whitelist,
// the per-site switches with their block counts, the attack log and the IP
// bans, in four tabs. The settings and the whitelist are saved through the
// configuration endpoint, which replaces the whole section and every site's
// switch, so each save sends all of them.
'use strict';

// Kept while the document lives: coming back to the page reopens the tab,
// the filters and the pages last shown.
let secureTab = 'global';
const atkState = { page: 1, size: 50, date: '', site: '' };
const banState = { page: 1, size: 20 };
let secureSitesCache = [];
let secureWafCache = {};
// The version of the settings and switches the global tab shows, sent with
// its save: a change made meanwhile in another page is not undone without
// the user's choice.
let secureWafVersion = '';

// Renders of the tab body: an answer that arrives after a newer render was
// asked for is dropped.
const beginSecureRender = loadSequence();

const SECURE_TABS = [
  ['global', '全局防护'],
  ['sites', '站点防护'],
  ['logs', '拦截日志'],
  ['bans', '封锁记录'],
];

const BAN_DURATIONS = [
  [10, '10 分钟'],
  [30, '30 分钟'],
  [60, '1 小时'],
  [360, '6 小时'],
  [1440, '1 天'],
  [4320, '3 天'],
  [10080, '7 天'],
  [43200, '30 天'],
  [0, '永久（手动解封）'],
];
const BAN_DEFAULT_DURATION = 1440;

const WAF_SWITCHES = [
  ['enabled', '总开关', '关闭后所有防护规则失效'],
  ['sqlInjection', 'SQL 注入拦截', '拦截常见 union/select 注入语句'],
  ['xss', 'XSS 拦截', '拦截 script、javascript 等危险内容'],
  ['badBots', '恶意爬虫拦截', '扫描器与批量采集 UA'],
  ['badUserAgent', '异常 User-Agent', '拦截 sqlmap、nikto 等扫描工具的 UA'],
  ['cc', 'CC 攻击限速', '单 IP 请求频率限制'],
];

// Block type -> badge colour and label; other types show plainly as sent.
const ATTACK_TYPE_BADGES = {
  GET: ['blue', 'GET'],
  POST: ['amber', 'POST'],
  UA: ['red', 'UA'],
  COOKIE: ['red', 'Cookie'],
  '-': ['', '其他'],
};

const ATTACK_PAGE_SIZES = [20, 50, 100, 200];

// The name Nginx logs a site's blocks under: its first domain, else its name.
function siteLogKey(site) {
  const first = String((site && site.domain) || '')
    .split(/[,;\s]+/)
    .find((t) => t);
  return first || String((site && site.name) || '');
}

// Days, hours and minutes, leaving out the parts that are 0: "2 小时 41 分钟".
function banDurationText(minutes) {
  const n = Math.round(Number(minutes) || 0);
  if (n <= 0) return '永久';
  const parts = [
    [Math.floor(n / 1440), ' 天'],
    [Math.floor((n % 1440) / 60), ' 小时'],
    [n % 60, ' 分钟'],
  ];
  return parts
    .filter(([v]) => v)
    .map(([v, unit]) => v + unit)
    .join(' ');
}

function secureBody() {
  return document.getElementById('secure-body');
}

function cardHead(title, desc, pill) {
  return (
    '<div class="service-head"><div><h3>' + esc(title) + '</h3><div class="desc">' + esc(desc) + '</div></div>' +
    pill + '</div>'
  );
}

function statePill(on, onText, offText) {
  return (
    '<span class="pill ' + (on ? 'on' : 'off') + '"><span class="dot"></span>' + esc(on ? onText : offText) + '</span>'
  );
}

// "全部站点" and one option per cached site; a chosen value that no site
// carries any more keeps an option of its own, so the choice shown is the
// one in force.
function siteOptionsHtml(selected) {
  const chosen = String(selected || '');
  const keys = secureSitesCache.map(siteLogKey);
  let html = '<option value="">全部站点</option>';
  html += secureSitesCache
    .map((s, i) => {
      const key = keys[i];
      const label = s.name + '（' + key + '）';
      return (
        '<option value="' + esc(key) + '"' + (key === chosen ? ' selected' : '') + ' title="' + esc(label) + '">' +
        esc(label) + '</option>'
      );
    })
    .join('');
  if (chosen && !keys.includes(chosen)) html += '<option value="' + esc(chosen) + '" selected>' + esc(chosen) + '</option>';
  return html;
}

function keepSites(sites) {
  secureSitesCache = Array.isArray(sites) ? sites : [];
}

function defendedSiteIds(sites) {
  return sites.filter((s) => s && s.defend).map((s) => s.id);
}

function cleanLines(list) {
  return (list || []).map((x) => String(x).trim()).filter((x) => x);
}

// The loader of one paged list of this page (the attack log, the bans): it
// drops an answer that a newer load has replaced, shows a failure in place
// of the list, and binds the pager and the rows' own buttons.
function pagedList(spec) {
  const beginLoad = loadSequence();
  const load = async () => {
    const newest = beginLoad();
    let res = null;
    let failure = null;
    try {
      res = await api('GET', spec.url());
    } catch (e) {
      failure = e;
    }
    const box = document.getElementById(spec.box);
    if (!newest() || !box) return;
    if (failure) {
      box.innerHTML = '<div class="inline-note warn">' + esc(failure.message) + '</div>';
      return;
    }
    spec.view.page = Number(res.page) || spec.view.page;
    if (spec.answered) spec.answered(res);
    const entries = Array.isArray(res.entries) ? res.entries : [];
    if (!entries.length) {
      box.innerHTML = '<div class="empty">' + esc(spec.empty) + '</div>';
      return;
    }
    box.innerHTML =
      '<div class="table-wrap"><table' + (spec.tableClass ? ' class="' + spec.tableClass + '"' : '') + '><thead><tr>' + spec.heads.map((h) => '<th>' + esc(h) + '</th>').join('') +
      '</tr></thead><tbody>' + entries.map(spec.row).join('') + '</tbody></table></div>' +
      certPagerHtml(spec.view.page, res.total || 0, spec.view.size, spec.attr, '条记录');
    bindPagerButtons(box, spec.attr, spec.view, load);
    spec.bind(box, entries);
  };
  return load;
}

// ---------------------------------------------------------------- page and tabs

const SECURE_TAB_RENDERS = {
  global: () => renderWafGlobal(),
  sites: () => renderWafSites(),
  logs: () => renderWafLogs(),
  bans: () => renderWafBans(),
};

function renderSecureTab() {
  return SECURE_TAB_RENDERS[secureTab]();
}

// A tab opened by a click or by a site's log button that fails to load
// leaves the body as it was; only the shell's first render shows an error.
function renderSecureQuietly(render) {
  Promise.resolve()
    .then(render)
    .catch(() => {});
}

async function renderSecure() {
  if (!SECURE_TAB_RENDERS[secureTab]) secureTab = 'global';
  const root = contentEl();
  root.innerHTML =
    '<div id="secure-tabs" class="tabs">' +
    SECURE_TABS.map(
      ([key, label]) =>
        '<button type="button" data-secure-tab="' + key + '"' + (key === secureTab ? ' class="active"' : '') + '>' +
        esc(label) + '</button>'
    ).join('') +
    '</div><div id="secure-body"><div class="loading">加载中...</div></div>';
  root.querySelectorAll('[data-secure-tab]').forEach((btn) => {
    btn.onclick = () => {
      const key = btn.getAttribute('data-secure-tab');
      if (key !== secureTab) openSecureTab(key);
    };
  });
  await renderSecureTab();
}

function openSecureTab(key) {
  secureTab = key;
  document.querySelectorAll('#secure-tabs [data-secure-tab]').forEach((b) => {
    b.classList.toggle('active', b.getAttribute('data-secure-tab') === key);
  });
  renderSecureQuietly(renderSecureTab);
}

// Whether the tab is the one on screen, so a change made from a dialog
// renders it again only there.
function secureShowing(tab) {
  return secureTab === tab && state.page === 'secure';
}

// The body of a tab render, or null when a newer render or another page has
// taken its place meanwhile.
function claimBody(newest) {
  return newest() && state.page === 'secure' ? secureBody() : null;
}

// ---------------------------------------------------------------- global tab

function wafSwitchHtml([key, label, desc]) {
  return (
    '<label class="check-line"><input type="checkbox" data-waf-switch="' + key + '"' +
    (secureWafCache[key] ? ' checked' : '') + '><span>' + esc(label) + '<small>' + esc(desc) + '</small></span></label>'
  );
}

function allowListHtml(list) {
  if (!list.length) return '<div class="empty">暂无白名单 IP，白名单 IP 将绕过黑名单与自动封锁</div>';
  return (
    '<div class="table-wrap"><table><thead><tr><th>IP / CIDR</th><th style="width:100px">操作</th></tr></thead><tbody>' +
    list
      .map(
        (ip) =>
          '<tr><td class="mono">' + esc(ip) + '</td><td><button type="button" class="btn btn-sm btn-danger" data-allow-remove="' +
          esc(ip) + '">移除</button></td></tr>'
      )
      .join('') +
    '</tbody></table></div>'
  );
}

async function renderWafGlobal() {
  const newest = beginSecureRender();
  const res = await api('GET', '/api/waf');
  const body = claimBody(newest);
  if (!body) return;
  secureWafCache = res.waf || {};
  secureWafVersion = res.version || '';
  keepSites(res.sites);
  const w = secureWafCache;
  const allow = cleanLines(w.allowIps);
  body.innerHTML =
    '<div class="card">' +
    cardHead(
      '全局防护策略',
      '规则写入 Nginx 配置，仅对启用了防护的站点生效（站点开关见「站点防护」标签）。',
      statePill(!!res.nginxRunning, 'Nginx 运行中', 'Nginx 未运行')
    ) +
    '<div class="check-grid">' + WAF_SWITCHES.map(wafSwitchHtml).join('') + '</div>' +
    '<div class="form-grid" style="margin-top:16px">' +
    cfgField('CC 限速（每秒请求数）', '<input type="number" id="waf-cc-rate" min="1" max="500" value="' + esc(Number(w.ccRate) || 20) + '">') +
    cfgField('突发容量（burst）', '<input type="number" id="waf-cc-burst" min="1" max="2000" value="' + esc(Number(w.ccBurst) || 50) + '">') +
    cfgField('IP 黑名单（每行一个，支持 CIDR，例如 1.2.3.4 或 10.0.0.0/8）', '<textarea id="waf-deny" class="editor" spellcheck="false"></textarea>', true) +
    cfgField('附加 Nginx 片段（可选，插入到启用防护的站点 server 块）', '<textarea id="waf-extra" class="editor" spellcheck="false"></textarea>', true) +
    '</div><div class="form-actions">' +
    '<button type="button" id="waf-save" class="btn btn-primary">保存并应用</button>' +
    '<button type="button" id="waf-refresh" class="btn">刷新</button></div></div>' +
    '<div class="card" style="margin-top:16px"><h3>IP 白名单</h3>' +
    '<div class="desc">白名单内的 IP 将绕过黑名单与自动封锁，可在「封锁记录」中点击 IP 快速加入。</div>' +
    '<div class="toolbar"><input type="text" id="waf-allow-ip" class="mono" placeholder="例如 1.2.3.4 或 10.0.0.0/8" ' +
    'aria-label="添加白名单 IP / CIDR" title="添加白名单 IP / CIDR" style="max-width:320px">' +
    '<button type="button" id="waf-allow-add" class="btn btn-primary">添加</button></div>' +
    '<div id="waf-allow-list">' + allowListHtml(allow) + '</div></div>';
  $('#waf-deny', body).value = (Array.isArray(w.denyIps) ? w.denyIps : []).join('\n');
  $('#waf-extra', body).value = w.extra === undefined || w.extra === null ? '' : String(w.extra);
  $('#waf-save', body).onclick = (ev) => saveWAF(ev.currentTarget);
  $('#waf-refresh', body).onclick = () => renderSecureQuietly(renderWafGlobal);
  const input = $('#waf-allow-ip', body);
  const addBtn = $('#waf-allow-add', body);
  addBtn.onclick = () => {
    const ip = input.value.trim();
    if (ip) withBusy(addBtn, () => addAllowIP(ip));
  };
  input.onkeydown = (ev) => {
    if (ev.key === 'Enter') addBtn.click();
  };
  body.querySelectorAll('[data-allow-remove]').forEach((btn) => {
    btn.onclick = () => removeAllowIP(btn.getAttribute('data-allow-remove'));
  });
}

async function saveWAF(btn) {
  const body = {};
  for (const [key] of WAF_SWITCHES) {
    const box = document.querySelector('[data-waf-switch="' + key + '"]');
    body[key] = !!(box && box.checked);
  }
  Object.assign(body, {
    ccRate: cfgNum('#waf-cc-rate') || 20,
    ccBurst: cfgNum('#waf-cc-burst') || 50,
    denyIps: cleanLines(cfgVal('#waf-deny').split('\n')),
    allowIps: cleanLines(secureWafCache.allowIps),
    extra: cfgVal('#waf-extra'),
    defendSites: defendedSiteIds(secureSitesCache),
    version: secureWafVersion,
  });
  let res = null;
  let stale = null;
  await withBusy(btn, async () => {
    try {
      res = await api('PUT', '/api/config/waf', body);
    } catch (e) {
      if (isStaleSave(e)) stale = e;
      else toastError(e);
    }
  });
  if (stale) {
    const choice = await staleChoice(btn.closest('.card'), stale.message);
    if (choice === 'overwrite') {
      secureWafVersion = stale.data.version;
      saveWAF(btn);
    } else {
      renderSecureQuietly(renderWafGlobal);
    }
    return;
  }
  if (!res) return;
  if (res.version) secureWafVersion = res.version;
  toastDone(res, '网站防护已保存');
  if (res.config && Array.isArray(res.config.sites)) state.sites = res.config.sites;
  if (secureShowing('global')) renderSecureQuietly(renderWafGlobal);
}

// ---------------------------------------------------------------- whitelist

// The section and the switches are read from the server just before the
// save: the page's copies may be older than a change made elsewhere (or
// missing when the global tab failed to load), and the save replaces both.
async function saveAllowIPs(change, done) {
  let current;
  try {
    current = await api('GET', '/api/waf');
  } catch (e) {
    toast(e.message, 'err');
    return false;
  }
  const w = current.waf || {};
  const sites = Array.isArray(current.sites) ? current.sites : [];
  const list = change(cleanLines(w.allowIps));
  if (!list) return true;
  const body = {};
  for (const [key] of WAF_SWITCHES) body[key] = !!w[key];
  Object.assign(body, {
    ccRate: Number(w.ccRate) || 20,
    ccBurst: Number(w.ccBurst) || 50,
    denyIps: cleanLines(w.denyIps),
    allowIps: list,
    extra: w.extra === undefined || w.extra === null ? '' : String(w.extra),
    defendSites: defendedSiteIds(sites),
    version: current.version || '',
  });
  let res;
  try {
    res = await api('PUT', '/api/config/waf', body);
  } catch (e) {
    toastError(e);
    return false;
  }
  secureWafCache = (res.config && res.config.waf) || Object.assign({}, w, { allowIps: list });
  if (res.version) secureWafVersion = res.version;
  keepSites(sites);
  toastDone(res, done);
  if (secureShowing('global')) renderSecureQuietly(renderWafGlobal);
  return true;
}

// Resolves false when a call failed (the error has been shown).
function addAllowIP(raw) {
  const ip = String(raw || '').trim();
  if (!ip) return Promise.resolve(true);
  return saveAllowIPs((list) => {
    if (list.includes(ip)) {
      toast('该 IP 已在白名单中');
      return null;
    }
    return list.concat([ip]);
  }, '已加入白名单');
}

async function removeAllowIP(ip) {
  if (!(await confirmDialog('移除白名单', '确定从白名单移除 ' + ip + ' 吗？'))) return false;
  return saveAllowIPs((list) => list.filter((x) => x !== ip), '已移除白名单');
}

function openAllowModal(ip) {
  const box = openModal(
    '加入白名单',
    cfgField('IP / CIDR 地址', '<input type="text" id="allow-ip" class="mono" placeholder="例如 1.2.3.4 或 10.0.0.0/8" value="' + esc(ip) + '">') +
      '<div class="inline-note">白名单 IP 将绕过 IP 黑名单与自动封锁，可正常访问所有站点。</div>',
    '<button type="button" class="btn btn-ghost" data-close>取消</button>' +
      '<button type="button" id="allow-ok" class="btn btn-primary">加入白名单</button>'
  );
  const ok = $('#allow-ok', box);
  ok.onclick = async () => {
    const value = $('#allow-ip', box).value.trim();
    if (!value) {
      toast('请填写 IP 地址', 'err');
      return;
    }
    let done = false;
    await withBusy(ok, async () => {
      done = await addAllowIP(value);
    });
    if (done && box.isConnected) closeModal();
  };
}

// ---------------------------------------------------------------- site tab

function siteDefendRow(s) {
  const id = esc(s.id);
  const num = (v) => '<td class="mono">' + esc(Number(v) || 0) + '</td>';
  return (
    '<tr data-site="' + id + '">' + cutNameCell(s.name) +
    (s.domain ? cutCell(s.domain, 'mono') : '<td class="mono">—</td>') +
    num(s.get) + num(s.post) + num(s.ua) + num(s.cookie) +
    '<td class="mono"><b>' + esc(Number(s.total) || 0) + '</b></td>' +
    '<td><label><input type="checkbox" data-waf-defend="' + id + '"' + (s.defend ? ' checked' : '') + '> ' +
    (s.defend ? '<span class="badge green">防护中</span>' : '<span class="badge">未防护</span>') + '</label></td>' +
    '<td><button type="button" class="btn btn-sm" data-waf-log="' + id + '">日志</button></td></tr>'
  );
}

async function renderWafSites() {
  const newest = beginSecureRender();
  const res = await api('GET', '/api/waf/sitestats');
  const body = claimBody(newest);
  if (!body) return;
  keepSites(res.sites);
  const sites = secureSitesCache;
  const table = sites.length
    ? '<div class="table-wrap"><table class="one-line compact"><thead><tr><th>站点</th><th>域名</th><th>GET</th><th>POST</th><th>UA</th><th>Cookie</th>' +
      '<th>合计</th><th>防火墙状态</th><th>日志</th></tr></thead><tbody>' + sites.map(siteDefendRow).join('') +
      '</tbody></table></div>'
    : '<div class="empty">还没有站点，请先在“网站管理”中创建</div>';
  body.innerHTML =
    '<div class="card">' +
    cardHead(
      '站点防护',
      '各站点攻击拦截次数统计（取自攻击拦截日志），防火墙开关即时生效。',
      statePill(!!res.wafEnabled, '全局防护已开启', '全局防护已关闭')
    ) +
    table + '</div>';
  body.querySelectorAll('[data-waf-defend]').forEach((box) => {
    box.onchange = () => toggleSiteDefend(box);
  });
  body.querySelectorAll('[data-waf-log]').forEach((btn) => {
    btn.onclick = () => {
      const site = sites.find((s) => s.id === btn.getAttribute('data-waf-log'));
      if (!site) return;
      atkState.site = siteLogKey(site);
      atkState.page = 1;
      openSecureTab('logs');
    };
  });
}

async function toggleSiteDefend(box) {
  const defend = box.checked;
  box.disabled = true;
  let res;
  try {
    res = await api('PUT', '/api/waf/defend', { id: box.getAttribute('data-waf-defend'), defend });
  } catch (e) {
    box.checked = !defend;
    box.disabled = false;
    toastError(e);
    return;
  }
  toastDone(res, '站点防护已更新');
  if (secureShowing('sites')) renderSecureQuietly(renderWafSites);
}

// ---------------------------------------------------------------- attack log tab

function attackTypeBadge(type) {
  const t = String(type || '');
  const known = Object.prototype.hasOwnProperty.call(ATTACK_TYPE_BADGES, t) ? ATTACK_TYPE_BADGES[t] : ['', t];
  return '<span class="badge' + (known[0] ? ' ' + known[0] : '') + '">' + esc(known[1]) + '</span>';
}

function attackRow(e, i) {
  return (
    '<tr><td class="mono">' + esc(e.time) + '</td>' +
    '<td class="mono">' + esc(e.ip) + '</td>' +
    (e.site ? cutCell(e.site, 'mono') : '<td>—</td>') +
    '<td>' + attackTypeBadge(e.type) + '</td>' +
    '<td>' + statsCut(e.request || '', 220) + '</td>' +
    '<td><span class="badge red">' + esc(e.status) + '</span></td>' +
    '<td>' + (e.ua ? statsCut(e.ua, 200) : '—') + '</td>' +
    '<td><button type="button" class="btn btn-sm btn-danger" data-atk-ban="' + i + '">封锁</button></td></tr>'
  );
}

async function renderWafLogs() {
  const newest = beginSecureRender();
  const res = await api('GET', '/api/waf');
  const body = claimBody(newest);
  if (!body) return;
  keepSites(res.sites);
  const sizes = ATTACK_PAGE_SIZES.map(
    (n) => '<option value="' + n + '"' + (n === atkState.size ? ' selected' : '') + '>每页 ' + n + ' 条</option>'
  ).join('');
  body.innerHTML =
    '<div class="card"><h3>攻击拦截日志</h3>' +
    '<div class="desc">记录被防护规则拦截的请求（HTTP 403），日志文件：<span id="atk-path" class="mono">加载中...</span></div>' +
    '<div class="toolbar"><input type="date" id="atk-date" title="按日期筛选" value="' + esc(atkState.date) + '" style="max-width:170px">' +
    '<select id="atk-site" class="site-filter">' + siteOptionsHtml(atkState.site) + '</select>' +
    '<select id="atk-size">' + sizes + '</select>' +
    '<button type="button" id="atk-refresh" class="btn">刷新</button>' +
    '<button type="button" id="atk-clear" class="btn btn-danger">清空日志</button></div>' +
    '<div id="atk-box"><div class="loading">加载中...</div></div></div>';
  const reload = (ev, apply) => {
    apply(ev.target.value);
    atkState.page = 1;
    loadAttackLog();
  };
  $('#atk-date', body).onchange = (ev) => reload(ev, (v) => (atkState.date = v || ''));
  $('#atk-site', body).onchange = (ev) => reload(ev, (v) => (atkState.site = v || ''));
  $('#atk-size', body).onchange = (ev) => reload(ev, (v) => (atkState.size = parseInt(v, 10) || 50));
  $('#atk-refresh', body).onclick = () => loadAttackLog();
  $('#atk-clear', body).onclick = () => clearAttackLog();
  await loadAttackLog();
}

const loadAttackLog = pagedList({
  box: 'atk-box',
  view: atkState,
  attr: 'atk-page',
  url: () => {
    let url = '/api/waf/log?page=' + encodeURIComponent(atkState.page) + '&size=' + encodeURIComponent(atkState.size);
    if (atkState.date) url += '&date=' + encodeURIComponent(atkState.date);
    if (atkState.site) url += '&site=' + encodeURIComponent(atkState.site);
    return url;
  },
  answered: (res) => {
    atkState.size = Number(res.size) || atkState.size;
    const pathEl = document.getElementById('atk-path');
    if (pathEl) pathEl.textContent = res.path === undefined || res.path === null ? '' : String(res.path);
  },
  empty: '暂无被拦截的记录',
  heads: ['时间', 'IP', '站点', '类型', '请求', '状态', 'User-Agent', '操作'],
  tableClass: 'one-line compact',
  row: attackRow,
  bind: (box, entries) => {
    box.querySelectorAll('[data-atk-ban]').forEach((btn) => {
      btn.onclick = () => {
        const e = entries[Number(btn.getAttribute('data-atk-ban'))] || {};
        openBanModal({ ip: e.ip, site: e.site, reason: '攻击拦截（' + (e.type || '-') + '）' });
      };
    });
  },
});

async function clearAttackLog() {
  if (!(await confirmDialog('清空攻击拦截日志', '确定清空 waf-attack.log 吗？该操作不可恢复。'))) return;
  const res = await requestOrToast('DELETE', '/api/waf/log');
  if (!res) return;
  toast(res.message || '攻击日志已清空', 'ok');
  loadAttackLog();
}

// ---------------------------------------------------------------- ban tab

function banRow(b) {
  const active = b.status === 'banned';
  return (
    '<tr><td class="mono">' + esc(b.startTime) + '</td>' +
    '<td><a class="ip-link mono" title="点击加入白名单" data-ban-allow="' + esc(b.ip) + '">' + esc(b.ip) + '</a></td>' +
    (b.site ? cutCell(b.site) : '<td>全部站点</td>') +
    (b.reason ? cutCell(b.reason) : '<td>—</td>') +
    '<td>' + esc(banDurationText(b.duration)) + '</td>' +
    '<td>' + (active ? '<span class="badge red">封锁中</span>' : '<span class="badge green">已解封</span>') + '</td>' +
    '<td class="mono">' + (b.endTime ? esc(b.endTime) : '—') + '</td>' +
    '<td>' + (active ? '<button type="button" class="btn btn-sm" data-ban-unban="' + esc(b.id) + '" data-ip="' + esc(b.ip) + '">解封</button>' : '') +
    '</td></tr>'
  );
}

async function renderWafBans() {
  const newest = beginSecureRender();
  const body = claimBody(newest);
  if (!body) return;
  body.innerHTML =
    '<div class="card"><div class="service-head"><div><h3>封锁记录</h3>' +
    '<div class="desc">被封锁的 IP 将写入 Nginx 黑名单，到期自动解封。</div></div>' +
    '<div class="row-actions"><button type="button" id="ban-new" class="btn btn-primary">手动封锁</button>' +
    '<button type="button" id="ban-refresh" class="btn">刷新</button></div></div>' +
    '<div id="ban-box"><div class="loading">加载中...</div></div></div>';
  $('#ban-new', body).onclick = () => openBanModal({});
  $('#ban-refresh', body).onclick = () => loadBanList();
  await loadBanList();
}

const loadBanList = pagedList({
  box: 'ban-box',
  view: banState,
  attr: 'ban-page',
  url: () => '/api/waf/bans?page=' + encodeURIComponent(banState.page) + '&size=' + encodeURIComponent(banState.size),
  empty: '暂无封锁记录',
  heads: ['开始时间', 'IP', '站点', '封锁原因', '封锁时长', '状态', '解封时间', '操作'],
  tableClass: 'one-line compact',
  row: banRow,
  bind: (box) => {
    box.querySelectorAll('[data-ban-allow]').forEach((link) => {
      link.onclick = () => openAllowModal(link.getAttribute('data-ban-allow'));
    });
    box.querySelectorAll('[data-ban-unban]').forEach((btn) => {
      btn.onclick = () => unbanIP(btn.getAttribute('data-ban-unban'), btn.getAttribute('data-ip'));
    });
  },
});

async function unbanIP(id, ip) {
  if (!(await confirmDialog('解封 IP', '确定解封 ' + ip + ' 吗？'))) return;
  const res = await requestOrToast('POST', '/api/waf/bans/' + encodeURIComponent(id) + '/unban');
  if (!res) return;
  toastDone(res, '已解封');
  loadBanList();
}

function openBanModal(prefill) {
  const p = prefill || {};
  const durations = BAN_DURATIONS.map(
    ([n, label]) => '<option value="' + n + '"' + (n === BAN_DEFAULT_DURATION ? ' selected' : '') + '>' + esc(label) + '</option>'
  ).join('');
  const box = openModal(
    '封锁 IP',
    '<div class="form-grid">' +
      cfgField('IP 地址', '<input type="text" id="ban-ip" class="mono" placeholder="例如 1.2.3.4" value="' + esc(p.ip || '') + '">') +
      cfgField('作用站点', '<select id="ban-site" class="site-filter">' + siteOptionsHtml(p.site) + '</select>') +
      cfgField('封锁时长', '<select id="ban-duration">' + durations + '</select>') +
      cfgField('封锁原因', '<input type="text" id="ban-reason" placeholder="例如 攻击拦截（GET）" value="' + esc(p.reason || '') + '">') +
      '</div><div class="inline-note">封锁期间该 IP 访问所有站点将被 Nginx 拒绝（403）；到期自动解封。</div>',
    '<button type="button" class="btn btn-ghost" data-close>取消</button>' +
      '<button type="button" id="ban-ok" class="btn btn-danger">封锁</button>'
  );
  const ok = $('#ban-ok', box);
  ok.onclick = async () => {
    const ip = $('#ban-ip', box).value.trim();
    if (!ip) {
      toast('请填写 IP 地址', 'err');
      return;
    }
    const body = {
      ip,
      site: $('#ban-site', box).value,
      reason: $('#ban-reason', box).value.trim(),
      duration: parseInt($('#ban-duration', box).value, 10) || 0,
    };
    let res;
    await withBusy(ok, async () => {
      res = await requestOrToast('POST', '/api/waf/bans', body);
    });
    if (!res) return;
    if (box.isConnected) closeModal();
    toastDone(res, '已封锁');
    if (secureShowing('bans')) loadBanList();
  };
}

registerPage('secure', { title: '网站防护', desc: 'SQL 注入 / XSS / 恶意爬虫 / CC 防护', load: renderSecure });
