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

registerPage('sites', { title: '网站管理', desc: '管理 Nginx 站点、独立配置与 SSL', load: renderSites });
registerPage('certs', { title: '域名证书管理', desc: '站点域名 SSL 证书编辑、免费申请与自动续期' });
