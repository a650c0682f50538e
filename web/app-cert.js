// Websites and certificate pages of the websites subsystem.
'use strict';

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
    cutNameCell(s.name) +
    (s.domain ? cutCell(s.domain, 'mono') : '<td class="mono">—</td>') +
    '<td class="mono">' + esc(s.port || 80) + '</td>' +
    '<td>' + (s.php ? '<span class="badge blue">PHP</span>' : '<span class="badge">静态</span>') + '</td>' +
    '<td>' + secure + '</td>' +
    '<td class="cell-cut"><button type="button" class="fs-link" title="在文件管理中打开 ' + esc(s.root) + '" data-site-root="' + id + '">' + esc(s.root) + '</button></td>' +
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
    ? '<div class="card"><div class="table-wrap"><table class="one-line compact"><thead><tr><th>名称</th><th>域名</th><th>端口</th><th>类型</th>' +
      '<th>安全</th><th>目录</th><th>状态</th><th>操作</th></tr></thead><tbody>' +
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
    toastDone(res, '站点已创建');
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
      toastError(e);
      btn.disabled = false;
      btn.textContent = word;
      return;
    }
    closeModal();
    toastDone(res, '站点已' + word);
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
    toastDone(res, '站点已删除');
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
  let version = s.version || '';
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
    // The version of the site this dialog shows: a change made meanwhile
    // elsewhere (a certificate deployed, the defence switched) is not undone
    // without the user's choice.
    body.version = version;
    let res = null;
    let stale = null;
    await withBusy(ev.currentTarget, async () => {
      try {
        res = await api('PUT', sitePath(id), body);
      } catch (e) {
        if (isStaleSave(e)) stale = e;
        else toastError(e);
      }
    });
    if (stale) {
      const choice = await staleChoice($('.modal-body', box), stale.message);
      if (choice === 'overwrite') {
        version = stale.data.version;
        $('#se-ok', box).click();
      } else {
        await rerenderSites();
        openEditSite(id);
      }
      return;
    }
    if (!res) return;
    closeModal();
    toastDone(res, '站点已更新');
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
  // The version of the text shown: a save made meanwhile from another page
  // (or a certificate the panel wrote into the file) is not undone without
  // the user's choice.
  let version = res.version || '';
  $('#sn-save', box).onclick = async (ev) => {
    const output = $('#sn-output', box);
    let saved = null;
    let stale = null;
    await withBusy(ev.currentTarget, async () => {
      try {
        saved = await api('PUT', sitePath(id, '/nginx'), { content: ta.value, version });
      } catch (e) {
        if (isStaleSave(e)) {
          stale = e;
          return;
        }
        const text = e.data && e.data.output ? String(e.data.output) : '';
        if (text) {
          output.textContent = text;
          output.classList.remove('hidden');
        }
        toast(e.message, 'err');
      }
    });
    if (stale) {
      const choice = await staleChoice($('.modal-body', box), stale.message);
      if (choice === 'overwrite') {
        version = stale.data.version;
        $('#sn-save', box).click();
        return;
      }
      let fresh;
      try {
        fresh = await api('GET', sitePath(id, '/nginx'));
      } catch (e) {
        toastError(e);
        return;
      }
      ta.value = fresh.content === undefined || fresh.content === null ? '' : String(fresh.content);
      version = fresh.version || '';
      return;
    }
    if (!saved) return;
    closeModal();
    toastDone(saved, '站点配置已保存');
    await rerenderSites();
  };
}

// ================================================================ end of the websites page

// ================================================================ certificates page
// The domains that sites name, with their certificate and deployment state;
// per domain the editor, ACME issuance and deployment; for the whole store
// the settings, the history and the forced renewal check. Every change that
// went through draws the list page anew.

const certsState = { page: 1, size: 20, settings: {}, providers: [] };
const certRecState = { page: 1, size: 15 };
const beginCertRecordsLoad = loadSequence();
const CERT_REC_SIZES = [15, 30, 50, 100];
// Domains whose issuance is under way: a run takes minutes, and a second one
// for the same domain would race it for the challenge files.
const certIssuing = new Set();

const CERT_STATUS = {
  valid: ['有效', 'green'],
  expiring: ['即将到期', 'amber'],
  expired: ['已过期', 'red'],
  invalid: ['内容异常', 'red'],
  none: ['未上传', ''],
};
const CERT_ACTION_LABEL = { issue: '申请', renew: '续期', deploy: '部署', manual: '手动保存' };
// The server's own table, for an answer that carried none.
const CERT_DEFAULT_PROVIDERS = [
  { value: 'letsencrypt', label: "Let's Encrypt", requiresEab: false },
  { value: 'zerossl', label: 'ZeroSSL', requiresEab: true },
];

function certProviders() {
  return certsState.providers && certsState.providers.length ? certsState.providers : CERT_DEFAULT_PROVIDERS;
}

function certBadge(status) {
  const [label, colour] = CERT_STATUS[status] || CERT_STATUS.none;
  return '<span class="badge' + (colour ? ' ' + colour : '') + '">' + esc(label) + '</span>';
}

function certDeployBadge(item) {
  if (item.deployed) return '<span class="badge green">已部署</span>';
  if (item.sslEnabled) return '<span class="badge amber">已启用未指向</span>';
  return '<span class="badge">未启用</span>';
}

function certDaysLeft(item) {
  if (!item.hasCert) return '—';
  const days = Number(item.daysLeft) || 0;
  if (days < 0) return '<span class="cert-expired">已过期 ' + esc(-days) + ' 天</span>';
  return esc(days) + ' 天';
}

function certRow(item, index) {
  return (
    '<tr data-cert-row="' + index + '">' +
    cutCell(item.domain, 'mono') +
    cutCell(item.siteName) +
    '<td>' + certBadge(item.status) + '</td>' +
    '<td>' + (item.providerCn ? esc(item.providerCn) : '—') + '</td>' +
    '<td class="mono">' + (item.expiresAt ? esc(item.expiresAt) : '—') + '</td>' +
    '<td>' + certDaysLeft(item) + '</td>' +
    '<td>' + certDeployBadge(item) + '</td>' +
    '<td><div class="row-actions">' +
    '<button type="button" class="btn btn-sm" data-cert-edit="' + index + '">编辑证书</button>' +
    '<button type="button" class="btn btn-sm btn-primary" data-cert-issue="' + index + '" data-cert-name="' + esc(item.domain) + '"' +
    (certIssuing.has(item.domain) ? ' disabled>申请中…' : '>申请证书') + '</button>' +
    '<button type="button" class="btn btn-sm" data-cert-deploy="' + index + '"' + (item.hasCert ? '' : ' disabled') + '>部署到站点</button>' +
    '</div></td></tr>'
  );
}

function certRenewBadge(settings) {
  if (!settings.autoRenew) return '<span class="badge">自动续期未开启</span>';
  const days = settings.daysBefore ? settings.daysBefore : 30;
  return '<span class="badge green">自动续期已开启</span> 提前 ' + esc(days) + ' 天';
}

async function renderCerts(page) {
  const asked = Number(page) > 0 ? Number(page) : certsState.page;
  showLoading();
  let res;
  try {
    res = await api('GET', '/api/certs?page=' + encodeURIComponent(asked) + '&size=' + certsState.size);
  } catch (e) {
    if (state.page !== 'certs') return;
    toast(e.message, 'err');
    contentEl().innerHTML = '<div class="card"><div class="empty">' + esc(e.message) + '</div></div>';
    return;
  }
  // A change's redraw may answer after the user went to another page.
  if (state.page !== 'certs') return;
  certsState.page = Number(res.page) > 0 ? Number(res.page) : asked;
  certsState.settings = res.settings || {};
  certsState.providers = Array.isArray(res.providers) ? res.providers : [];
  const items = Array.isArray(res.items) ? res.items : [];
  const total = Number(res.total) || 0;
  const toolbar =
    '<div class="toolbar">' +
    '<button type="button" class="btn" data-cert-tool="refresh">🔄 刷新</button>' +
    '<button type="button" class="btn" data-cert-tool="settings">⚙ 证书设置</button>' +
    '<button type="button" class="btn" data-cert-tool="records">📋 申请记录</button>' +
    '<button type="button" class="btn" data-cert-tool="check">🔁 立即检查续期</button>' +
    '<span class="spacer"></span><span id="cert-renew">' + certRenewBadge(certsState.settings) + '</span></div>';
  const body = total
    ? '<div class="table-wrap"><table class="one-line compact"><thead><tr><th>域名</th><th>所属站点</th><th>证书状态</th><th>签发机构</th>' +
      '<th>到期时间</th><th>剩余</th><th>SSL 部署</th><th>操作</th></tr></thead><tbody>' +
      items.map(certRow).join('') + '</tbody></table></div>'
    : '<div class="empty">暂无已绑定域名的站点，请先在「网站管理」中为站点绑定域名</div>';
  const root = contentEl();
  root.innerHTML =
    '<div class="card">' + toolbar + body +
    certPagerHtml(certsState.page, total, certsState.size, 'cert-page', '个域名') +
    '<div class="inline-note">申请免费证书要求：域名已解析到本机，且 80 端口可被外网访问（HTTP-01 校验）；' +
    'ZeroSSL 需在「证书设置」中填写 EAB KID 与 HMAC Key。</div></div>';
  const tools = {
    refresh: () => renderCerts(certsState.page),
    settings: () => openCertSettings(),
    records: () => openCertRecords(1),
    check: () => runCertCheck(),
  };
  const bind = (attr, fn) =>
    root.querySelectorAll('[' + attr + ']').forEach((btn) => {
      btn.onclick = () => fn(btn.getAttribute(attr));
    });
  bind('data-cert-tool', (name) => tools[name]());
  bind('data-cert-page', (p) => renderCerts(parseInt(p, 10)));
  const rowOf = (i) => items[Number(i)];
  bind('data-cert-edit', (i) => openCertEditor(rowOf(i).domain));
  bind('data-cert-issue', (i) => openCertIssue(rowOf(i).domain));
  bind('data-cert-deploy', (i) => openCertDeploy(rowOf(i).domain, rowOf(i).sslPort || 443));
}

function rerenderCerts() {
  return renderCerts(certsState.page);
}

// Sends a dialog's change with its button disabled under the busy text.
// Success closes the dialog and redraws the list; a failure keeps the
// dialog with its button restored. Answers the failure's text, or null.
// settled, when given, runs once the answer is in, before the redraw.
async function certSubmit(btn, busyText, method, url, body, fallback, settled) {
  const label = btn.textContent;
  btn.disabled = true;
  if (busyText) btn.textContent = busyText;
  let res;
  try {
    res = await api(method, url, body);
  } catch (e) {
    toastError(e);
    return e.message;
  } finally {
    btn.disabled = false;
    btn.textContent = label;
    if (settled) settled();
  }
  // A dialog closed while its request ran leaves whatever opened since.
  if (btn.isConnected) closeModal();
  toastDone(res, fallback);
  await rerenderCerts();
  return null;
}

async function openCertEditor(domain) {
  const res = await requestOrToast('GET', '/api/certs/domain?domain=' + encodeURIComponent(domain));
  if (!res) return;
  const info = res.info;
  const head = info
    ? '当前证书：' + esc(info.subject) + ' · 签发者 ' + esc(info.issuer) + ' · 到期 ' + esc(info.notAfter) +
      '（剩余 ' + esc(info.daysLeft) + ' 天）'
    : '当前还没有可用的证书文件，请粘贴 PEM 格式的证书与私钥。';
  const box = openModal(
    '编辑证书内容 · ' + res.domain,
    '<div class="inline-note" id="ce-info">' + head + '</div>' +
      cfgField('证书内容（PEM，包含证书链）', '<textarea id="ce-cert" class="mono" spellcheck="false" style="min-height:200px;width:100%"></textarea>', true) +
      cfgField('私钥内容（PEM）', '<textarea id="ce-key" class="mono" spellcheck="false" style="min-height:160px;width:100%"></textarea>', true) +
      '<div class="inline-note">证书保存路径：<span class="mono">' + esc(res.certFile) + '</span><br>' +
      '私钥保存路径：<span class="mono">' + esc(res.keyFile) + '</span></div>',
    '<button type="button" class="btn btn-ghost" data-close>取消</button>' +
      '<button type="button" id="ce-save" class="btn btn-primary">保存证书</button>',
    true
  );
  // Filled through .value: markup would drop a leading line feed.
  $('#ce-cert', box).value = res.cert || '';
  $('#ce-save', box).onclick = async (ev) => {
    const cert = $('#ce-cert', box).value;
    const key = $('#ce-key', box).value;
    if (!cert.trim() || !key.trim()) {
      toast('证书内容与私钥内容都不能为空', 'err');
      return;
    }
    await certSubmit(ev.currentTarget, '保存中…', 'PUT', '/api/certs/domain', { domain: res.domain, cert, key }, '证书已保存');
  };
}

function certProviderSelect(id, current) {
  const chosen = current || 'letsencrypt';
  return (
    '<select id="' + id + '">' +
    certProviders()
      .map((p) => '<option value="' + esc(p.value) + '"' + (p.value === chosen ? ' selected' : '') + '>' + esc(p.label) + '</option>')
      .join('') +
    '</select>'
  );
}

function certEabFields(prefix, kid) {
  return (
    '<div id="' + prefix + '-eab" class="form-grid">' +
    cfgField('ZeroSSL EAB KID', '<input type="text" id="' + prefix + '-kid" value="' + esc(kid) + '">') +
    cfgField('ZeroSSL EAB HMAC Key', '<input type="password" id="' + prefix + '-hmac" value="" autocomplete="new-password">') +
    '</div>'
  );
}

// The EAB fields show only while the chosen authority asks for them; hiding
// them keeps what was typed.
function bindEabToggle(box, prefix) {
  const select = $('#' + prefix + '-provider', box);
  const fields = $('#' + prefix + '-eab', box);
  const sync = () => {
    const p = certProviders().find((x) => x.value === select.value);
    fields.classList.toggle('hidden', !(p && p.requiresEab));
  };
  select.onchange = sync;
  sync();
}

// The list's issue button of a domain follows its run, also while its
// dialog is closed.
function syncIssueButtons(domain) {
  const running = certIssuing.has(domain);
  contentEl()
    .querySelectorAll('[data-cert-issue]')
    .forEach((btn) => {
      if (btn.getAttribute('data-cert-name') !== domain) return;
      btn.disabled = running;
      btn.textContent = running ? '申请中…' : '申请证书';
    });
}

function openCertIssue(domain) {
  if (certIssuing.has(domain)) {
    toast('该域名的证书正在申请中，请稍候', 'err');
    return;
  }
  const st = certsState.settings || {};
  const box = openModal(
    '申请免费证书 · ' + domain,
    '<div class="form-grid">' +
      cfgField('证书机构', certProviderSelect('ci-provider', st.provider)) +
      cfgField('ACME 账户邮箱', '<input type="text" id="ci-email" placeholder="用于接收证书到期提醒，可留空" value="' + esc(st.email) + '">') +
      '</div>' +
      certEabFields('ci', st.eabKid) +
      '<div id="ci-progress"></div>' +
      '<div class="inline-note warn">申请前请确认：域名已解析到本机公网 IP，且 80 端口可被外网访问。' +
      '校验文件会写入站点根目录 <span class="mono">.well-known/acme-challenge/</span>，申请完成后自动清理。' +
      '整个申请过程可能需要 1-3 分钟。</div>',
    '<button type="button" class="btn btn-ghost" data-close>取消</button>' +
      '<button type="button" id="ci-ok" class="btn btn-primary">开始申请</button>'
  );
  bindEabToggle(box, 'ci');
  const btn = $('#ci-ok', box);
  btn.onclick = async () => {
    let line = $('#ci-line', box);
    if (!line) {
      line = document.createElement('div');
      line.id = 'ci-line';
      line.className = 'inline-note';
      $('#ci-progress', box).appendChild(line);
    }
    line.textContent = '正在与证书机构通信，请勿关闭窗口…';
    const body = {
      domain,
      provider: $('#ci-provider', box).value,
      email: $('#ci-email', box).value.trim(),
      eabKid: $('#ci-kid', box).value.trim(),
      eabHmac: $('#ci-hmac', box).value.trim(),
    };
    certIssuing.add(domain);
    syncIssueButtons(domain);
    const failure = await certSubmit(btn, '申请中…', 'POST', '/api/certs/issue', body, '证书申请成功', () => {
      certIssuing.delete(domain);
      syncIssueButtons(domain);
    });
    if (failure === null) return;
    line.textContent = '申请失败：' + failure;
    btn.textContent = '重新申请';
  };
}

function openCertDeploy(domain, port) {
  const box = openModal(
    '部署证书到站点 · ' + domain,
    '<div class="form-grid">' +
      cfgField('HTTPS 监听端口', '<input type="number" id="cd-port" min="1" max="65535" value="' + esc(port) + '">') +
      '</div>' +
      '<label class="check-line" style="margin-top:12px"><input type="checkbox" id="cd-force">' +
      '<span>强制 HTTPS 跳转（HTTP 自动跳转到 HTTPS）</span></label>' +
      '<div class="inline-note">部署会为该站点启用 SSL 并重载 Nginx。请确保证书域名与站点域名一致。</div>',
    '<button type="button" class="btn btn-ghost" data-close>取消</button>' +
      '<button type="button" id="cd-ok" class="btn btn-primary">立即部署</button>'
  );
  $('#cd-ok', box).onclick = async (ev) => {
    const n = parseInt($('#cd-port', box).value, 10);
    const body = { domain, sslPort: Number.isNaN(n) ? 443 : n, forceHttps: $('#cd-force', box).checked };
    await certSubmit(ev.currentTarget, '部署中…', 'POST', '/api/certs/deploy', body, '证书已部署');
  };
}

function openCertSettings() {
  const st = certsState.settings || {};
  const box = openModal(
    '证书设置',
    '<label class="check-line"><input type="checkbox" id="cs-auto"' + (st.autoRenew ? ' checked' : '') + '>' +
      '<span>开启定时申请/续期（每 6 小时检查一次）</span></label>' +
      '<div class="form-grid" style="margin-top:12px">' +
      cfgField('默认证书机构', certProviderSelect('cs-provider', st.provider)) +
      cfgField('提前续期天数', '<input type="number" id="cs-days" min="1" max="120" value="' + esc(st.daysBefore ? st.daysBefore : 30) + '">') +
      cfgField('ACME 账户邮箱', '<input type="text" id="cs-email" value="' + esc(st.email) + '">', true) +
      '</div>' +
      certEabFields('cs', st.eabKid) +
      (st.lastCheck ? '<div class="inline-note">上次自动检查：' + esc(st.lastCheck) + '</div>' : ''),
    '<button type="button" class="btn btn-ghost" data-close>取消</button>' +
      '<button type="button" id="cs-ok" class="btn btn-primary">保存设置</button>'
  );
  bindEabToggle(box, 'cs');
  $('#cs-ok', box).onclick = async (ev) => {
    const days = parseInt($('#cs-days', box).value, 10);
    const body = {
      autoRenew: $('#cs-auto', box).checked,
      provider: $('#cs-provider', box).value,
      daysBefore: Number.isNaN(days) ? 30 : days,
      email: $('#cs-email', box).value.trim(),
      eabKid: $('#cs-kid', box).value.trim(),
      eabHmac: $('#cs-hmac', box).value.trim(),
    };
    await certSubmit(ev.currentTarget, '', 'PUT', '/api/certs/settings', body, '设置已保存');
  };
}

function certRecordRow(r) {
  const ok = r.status === 'success';
  return (
    '<tr><td class="mono">' + esc(r.time) + '</td>' + cutCell(r.domain, 'mono') +
    '<td>' + esc(CERT_ACTION_LABEL[r.action] || r.action) + '</td>' +
    '<td>' + (r.providerCn ? esc(r.providerCn) : '—') + '</td>' +
    '<td>' + (ok ? '<span class="badge green">成功</span>' : '<span class="badge red">失败</span>') + '</td>' +
    cutCell(r.message) + '</tr>'
  );
}

async function openCertRecords(page) {
  const newest = beginCertRecordsLoad();
  let res;
  try {
    res = await api('GET', '/api/certs/records?page=' + encodeURIComponent(page) + '&size=' + certRecState.size);
  } catch (e) {
    if (newest()) toast(e.message, 'err');
    return;
  }
  if (!newest()) return;
  certRecState.page = Number(res.page) > 0 ? Number(res.page) : page;
  const total = Number(res.total) || 0;
  const pages = Math.max(1, Math.ceil(total / certRecState.size));
  const items = Array.isArray(res.items) ? res.items : [];
  const sizes = CERT_REC_SIZES.map(
    (n) => '<option value="' + n + '"' + (n === certRecState.size ? ' selected' : '') + '>' + n + '</option>'
  ).join('');
  const table = items.length
    ? '<div class="table-wrap"><table class="one-line"><thead><tr><th>时间</th><th>域名</th><th>动作</th><th>机构</th><th>结果</th><th>说明</th></tr></thead>' +
      '<tbody>' + items.map(certRecordRow).join('') + '</tbody></table></div>'
    : '<div class="empty">暂无申请记录</div>';
  const box = openModal(
    '证书申请记录',
    '<div class="toolbar"><span id="cr-summary">共 ' + esc(total) + ' 条记录 / 第 ' + esc(certRecState.page) + ' / ' + pages + ' 页</span>' +
      '<span class="spacer"></span><span>每页</span><select id="cr-size">' + sizes + '</select><span>条</span></div>' +
      table + certPagerHtml(certRecState.page, total, certRecState.size, 'cert-rec-page', '条记录'),
    '<button type="button" id="cr-clear" class="btn btn-danger">清空记录</button>' +
      '<button type="button" class="btn btn-ghost" data-close>关闭</button>',
    'wider'
  );
  $('#cr-size', box).onchange = () => {
    certRecState.size = parseInt($('#cr-size', box).value, 10) || 15;
    openCertRecords(1);
  };
  box.querySelectorAll('[data-cert-rec-page]').forEach((btn) => {
    btn.onclick = () => openCertRecords(parseInt(btn.getAttribute('data-cert-rec-page'), 10));
  });
  $('#cr-clear', box).onclick = () => clearCertRecords(total);
}

async function clearCertRecords(total) {
  if (!total) {
    toast('暂无记录可清空');
    return;
  }
  const ok = await confirmDialog('清空申请记录', '确定清空全部 ' + total + ' 条证书申请记录吗？该操作不可恢复。');
  if (!ok) return;
  const res = await requestOrToast('DELETE', '/api/certs/records');
  if (!res) return;
  toast(res.message || '申请记录已清空', 'ok');
  await openCertRecords(1);
}

async function runCertCheck() {
  const ok = await confirmDialog('立即检查续期', '将对所有已保存证书检查有效期，并对即将过期的证书自动申请续期。是否继续？');
  if (!ok) return;
  toast('正在检查证书有效期…');
  const res = await requestOrToast('POST', '/api/certs/check', {});
  if (!res) return;
  toast(res.message || '检查完成', 'ok');
  await rerenderCerts();
}

// ================================================================ end of the certificates page

registerPage('sites', { title: '网站管理', desc: '管理 Nginx 站点、独立配置与 SSL', load: renderSites });
registerPage('certs', { title: '域名证书管理', desc: '站点域名 SSL 证书编辑、免费申请与自动续期', load: renderCerts });
