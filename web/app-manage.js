// Configuration page (component tabs, configuration-file editor, PHP
// extension picker, administrator cards) and the Tomcat page, with the form
// readers that several pages share.
'use strict';

function cfgVal(sel) {
  const el = document.querySelector(sel);
  return el && el.value !== undefined && el.value !== null ? String(el.value) : '';
}

// parseInt reads the leading digits after an optional sign ("12px" is 12).
function cfgNum(sel) {
  const n = parseInt(cfgVal(sel), 10);
  return Number.isNaN(n) ? 0 : n;
}

// ---------------------------------------------------------------- configuration page

const configState = { section: 'nginx', cfg: null, jdk: [] };

const CONFIG_TABS = [
  ['nginx', 'Nginx'],
  ['php', 'PHP'],
  ['mysql', 'MySQL'],
  ['redis', 'Redis'],
  ['java', 'Java'],
  ['tomcat', 'Tomcat'],
  ['admin', '管理员'],
];

const CONFIG_FILES = { nginx: 'nginx.conf', php: 'php.ini', mysql: 'my.ini', redis: 'redis.conf', tomcat: 'server.xml' };

const REDIS_POLICIES = [
  'noeviction',
  'allkeys-lru',
  'allkeys-lfu',
  'volatile-lru',
  'volatile-lfu',
  'allkeys-random',
  'volatile-random',
  'volatile-ttl',
];

// Field kinds: number (read with cfgNum), text, password, bool (开启/关闭),
// choice (options), code (a wide line-numbered editor), jdk (below).
const CONFIG_FORMS = {
  nginx: {
    title: 'Nginx 配置',
    desc: '修改后自动生成 nginx.conf；Nginx 运行中会自动重载。',
    save: '保存并重载 Nginx',
    fields: [
      { label: '监听端口', id: 'c-nginx-port', key: 'port', kind: 'number' },
      { label: '最大请求体 (client_max_body_size)', id: 'c-nginx-body', key: 'clientMaxBodySize' },
      { label: 'Gzip 压缩', id: 'c-nginx-gzip', key: 'gzip', kind: 'bool' },
      { label: '附加配置片段', id: 'c-nginx-extra', key: 'extra', kind: 'code' },
    ],
  },
  php: {
    title: 'PHP 配置',
    desc: '写入 panel/config/php/php.ini；PHP 运行中会自动重启。',
    save: '保存 PHP 配置',
    fields: [
      { label: 'FastCGI 端口', id: 'c-php-port', key: 'port', kind: 'number' },
      { label: 'memory_limit', id: 'c-php-memory', key: 'memoryLimit' },
      { label: 'upload_max_filesize', id: 'c-php-upload', key: 'uploadMaxFilesize' },
      { label: 'post_max_size', id: 'c-php-post', key: 'postMaxSize' },
      { label: 'max_execution_time', id: 'c-php-time', key: 'maxExecutionTime', kind: 'number' },
      { label: '时区', id: 'c-php-tz', key: 'timezone' },
    ],
  },
  mysql: {
    title: 'MySQL 配置',
    desc: '写入 panel/config/mysql/my.ini；修改后需重启 MySQL 生效。',
    save: '保存 MySQL 配置',
    fields: [
      { label: '端口', id: 'c-my-port', key: 'port', kind: 'number' },
      { label: 'root 密码', id: 'c-my-pass', key: 'rootPassword', kind: 'password', placeholder: '初始化时自动设置' },
      { label: 'max_connections', id: 'c-my-maxconn', key: 'maxConnections', kind: 'number' },
      { label: 'innodb_buffer_pool_size', id: 'c-my-buffer', key: 'bufferPool' },
      { label: '附加配置', id: 'c-my-extra', key: 'extra', kind: 'code' },
    ],
  },
  redis: {
    title: 'Redis 配置',
    desc: '写入 panel/config/redis/redis.conf；修改后需重启 Redis 生效。',
    save: '保存 Redis 配置',
    fields: [
      { label: '端口', id: 'c-rd-port', key: 'port', kind: 'number' },
      { label: '访问密码', id: 'c-rd-pass', key: 'password', kind: 'password', placeholder: '留空表示无密码' },
      { label: 'maxmemory', id: 'c-rd-maxmem', key: 'maxMemory', placeholder: '例如 256mb，留空不限制' },
      { label: '淘汰策略', id: 'c-rd-policy', key: 'policy', kind: 'choice', options: REDIS_POLICIES },
      { label: '附加配置', id: 'c-rd-extra', key: 'extra', kind: 'code' },
    ],
  },
  java: {
    title: 'Java 配置',
    desc: 'JDK 仅从 service 目录内使用，不写系统环境变量；修改后重启 Tomcat 生效。',
    save: '保存 Java 配置',
    fields: [
      { label: 'JDK 目录（service 下）', id: 'c-java-jdk', key: 'jdkDir', kind: 'jdk' },
      { label: 'JVM 初始内存 -Xms', id: 'c-java-xms', key: 'xms' },
      { label: 'JVM 最大内存 -Xmx', id: 'c-java-xmx', key: 'xmx' },
      { label: '附加 JVM 参数', id: 'c-java-args', key: 'args', kind: 'code', placeholder: '例如 -Dfile.encoding=UTF-8' },
    ],
  },
  tomcat: {
    title: 'Tomcat 配置',
    desc: '修改 HTTP 端口会自动更新 java/conf/server.xml；修改后需重启 Tomcat 生效。',
    save: '保存 Tomcat 配置',
    fields: [{ label: 'HTTP 端口', id: 'c-tc-port', key: 'port', kind: 'number' }],
  },
};

function cfgField(label, inputHtml, wide) {
  return '<div class="field' + (wide ? ' full' : '') + '"><label>' + esc(label) + '</label>' + inputHtml + '</div>';
}

function textOf(v) {
  return v === undefined || v === null ? '' : String(v);
}

function jdkInputHtml(f, stored) {
  const found = configState.jdk || [];
  if (!found.length) {
    return '<input type="text" id="' + f.id + '" value="' + esc(stored) + '">';
  }
  const known = found.some((j) => textOf(j.name) === stored);
  let options = known ? '' : '<option value="' + esc(stored) + '" selected>' + esc(stored) + '（未检测到）</option>';
  options += found
    .map(
      (j) =>
        '<option value="' + esc(j.name) + '"' + (known && textOf(j.name) === stored ? ' selected' : '') + '>' +
        esc(j.name) + '（' + esc(j.path) + '）</option>'
    )
    .join('');
  return '<select id="' + f.id + '">' + options + '</select>';
}

function fieldInputHtml(f, value) {
  const ph = f.placeholder ? ' placeholder="' + esc(f.placeholder) + '"' : '';
  switch (f.kind) {
    case 'number':
      return '<input type="number" id="' + f.id + '" value="' + esc(value) + '">';
    case 'password':
      return '<input type="password" id="' + f.id + '" value="' + esc(value) + '" autocomplete="new-password"' + ph + '>';
    case 'bool':
      return (
        '<select id="' + f.id + '"><option value="true"' + (value === true ? ' selected' : '') + '>开启</option>' +
        '<option value="false"' + (value === true ? '' : ' selected') + '>关闭</option></select>'
      );
    case 'choice':
      return (
        '<select id="' + f.id + '">' +
        f.options.map((o) => '<option value="' + esc(o) + '"' + (o === textOf(value) ? ' selected' : '') + '>' + esc(o) + '</option>').join('') +
        '</select>'
      );
    case 'code':
      // Filled through .value afterwards: markup would drop a leading line feed.
      return '<textarea id="' + f.id + '" class="editor cfg-code" spellcheck="false"' + ph + '></textarea>';
    case 'jdk':
      return jdkInputHtml(f, textOf(value));
    default:
      return '<input type="text" id="' + f.id + '" value="' + esc(value) + '"' + ph + '>';
  }
}

function readConfigField(f) {
  if (f.kind === 'number') return cfgNum('#' + f.id);
  if (f.kind === 'bool') return cfgVal('#' + f.id) === 'true';
  return cfgVal('#' + f.id);
}

async function renderConfig() {
  const res = await api('GET', '/api/config');
  configState.cfg = res.config || null;
  state.cfg = configState.cfg;
  configState.jdk = Array.isArray(res.jdkCandidates) ? res.jdkCandidates : [];
  if (!CONFIG_TABS.some(([key]) => key === configState.section)) configState.section = 'nginx';
  contentEl().innerHTML =
    '<div id="cfg-tabs" class="tabs">' +
    CONFIG_TABS.map(
      ([key, label]) =>
        '<button type="button" data-tab="' + key + '"' + (key === configState.section ? ' class="active"' : '') + '>' + esc(label) + '</button>'
    ).join('') +
    '</div><div id="cfg-body"></div>';
  contentEl()
    .querySelectorAll('#cfg-tabs [data-tab]')
    .forEach((btn) => {
      btn.onclick = () => {
        configState.section = btn.getAttribute('data-tab');
        contentEl()
          .querySelectorAll('#cfg-tabs [data-tab]')
          .forEach((b) => b.classList.toggle('active', b === btn));
        renderConfigBody();
      };
    });
  renderConfigBody();
}

function renderConfigBody() {
  const body = document.getElementById('cfg-body');
  if (!body) return;
  if (!configState.cfg) {
    body.innerHTML = '<div class="empty">配置未加载</div>';
    return;
  }
  const section = configState.section;
  if (section === 'admin') {
    body.innerHTML = adminTabHtml();
    bindAdminTab(body);
    return;
  }
  const form = CONFIG_FORMS[section];
  if (!form) {
    body.innerHTML = '<div class="empty">配置未加载</div>';
    return;
  }
  const values = configState.cfg[section] || {};
  const file = CONFIG_FILES[section];
  let html =
    '<div class="card"><h3>' + esc(form.title) + '</h3><div class="desc">' + esc(form.desc) + '</div>' +
    '<div class="form-grid">' +
    form.fields.map((f) => cfgField(f.label, fieldInputHtml(f, values[f.key]), f.kind === 'code')).join('') +
    '</div><div class="form-actions">' +
    '<button type="button" id="cfg-save" class="btn btn-primary">' + esc(form.save) + '</button>' +
    (file ? '<button type="button" class="btn btn-ghost" data-open-file="' + esc(section) + '">编辑 ' + esc(file) + '</button>' : '') +
    '</div></div>';
  if (section === 'php') {
    html +=
      '<div class="card" style="margin-top:16px"><div class="ext-head"><h3>PHP 扩展选择</h3>' +
      '<div class="desc">勾选需要的常用扩展（数据库连接、图像处理、文件处理等），保存后自动写入 php.ini 并重启 PHP。</div></div>' +
      '<div id="php-ext-body"><div class="loading">正在检测扩展...</div></div></div>';
  }
  body.innerHTML = html;
  form.fields.forEach((f) => {
    if (f.kind === 'code') document.getElementById(f.id).value = textOf(values[f.key]);
  });
  $('#cfg-save', body).onclick = (ev) => saveConfigSection(section, ev.currentTarget);
  body.querySelectorAll('[data-open-file]').forEach((btn) => {
    btn.onclick = () => openConfigFile(btn.getAttribute('data-open-file'));
  });
  if (section === 'php') loadPhpExtensions();
}

async function saveConfigSection(section, btn) {
  const form = CONFIG_FORMS[section];
  const payload = {};
  form.fields.forEach((f) => {
    payload[f.key] = readConfigField(f);
  });
  await withBusy(btn, async () => {
    const res = await requestOrToast('PUT', '/api/config/' + encodeURIComponent(section), payload);
    if (!res) return;
    if (res.config) {
      configState.cfg = res.config;
      state.cfg = res.config;
    }
    toastDone(res, '配置已保存');
    if (configState.section === section) renderConfigBody();
  });
}

// ---------------------------------------------------------------- configuration-file editor

async function openConfigFile(name) {
  const res = await requestOrToast('GET', '/api/config/file?name=' + encodeURIComponent(name));
  if (!res) return;
  const editable = !!res.editable;
  const box = openModal(
    '配置文件 · ' + name,
    '<div class="mono-wrap" style="margin-bottom:10px">' + esc(res.path) + '</div>' +
      '<textarea id="file-content" class="editor" spellcheck="false" style="min-height:52vh"></textarea>' +
      (editable ? '' : '<div class="inline-note warn" style="margin:12px 0 0">该文件由面板自动生成，只读。请通过“系统配置”表单修改。</div>'),
    editable
      ? '<button type="button" class="btn btn-ghost" data-close>取消</button>' +
          '<button type="button" id="file-save" class="btn btn-primary">保存</button>'
      : '<button type="button" class="btn" data-close>关闭</button>',
    true
  );
  const ta = $('#file-content', box);
  ta.value = textOf(res.content);
  if (!editable) return;
  $('#file-save', box).onclick = async (ev) => {
    const content = ta.value;
    if (!content.trim()) {
      toast('内容不能为空', 'err');
      return;
    }
    // Saving php.ini or server.xml restarts a running component.
    await withBusy(ev.currentTarget, async () => {
      const r = await requestOrToast('PUT', '/api/config/file?name=' + encodeURIComponent(name), { content });
      if (!r) return;
      closeModal();
      toast(r.message || '已保存', 'ok');
    });
  };
}

// ---------------------------------------------------------------- PHP extension picker

const PHP_EXT_GROUP_ORDER = ['图像处理', '文件处理', '网络通信', '数据库连接', '字符编码', '数学与数据', '性能与其他', '其他扩展'];

// A detection overtaken by a newer one (a reload, a save) shows nothing.
const beginPhpExtLoad = loadSequence();

function phpExtGroups(list) {
  const groups = new Map();
  list.forEach((x) => {
    const g = textOf(x.group);
    if (!groups.has(g)) groups.set(g, []);
    groups.get(g).push(x);
  });
  const known = PHP_EXT_GROUP_ORDER.filter((g) => groups.has(g));
  const others = Array.from(groups.keys()).filter((g) => !PHP_EXT_GROUP_ORDER.includes(g));
  return known.concat(others).map((g) => [g, groups.get(g)]);
}

// Missing on Windows: a DLL the panel can download; elsewhere: a package of
// the system not installed.
function phpExtItemHtml(x, canDownload) {
  let badge = '';
  let disabled = false;
  if (x.builtin) {
    badge = '<span class="badge green">内置</span>';
    disabled = true;
  } else if (!x.available) {
    badge = '<span class="badge amber">' + (canDownload ? '未下载' : '未安装') + '</span>';
    disabled = true;
  } else if (x.enabled) {
    badge = '<span class="badge blue">已启用</span>';
  }
  return (
    '<label class="ext-item' + (disabled ? ' disabled' : '') + '">' +
    '<input type="checkbox" data-ext="' + esc(x.name) + '"' + (x.enabled ? ' checked' : '') + (disabled ? ' disabled' : '') + '>' +
    '<span class="ext-text"><span class="mono ext-name">' + esc(x.name) + '</span>' +
    '<span class="ext-title">' + esc(x.title) + (badge ? ' ' + badge : '') + '</span></span></label>'
  );
}

function phpExtHtml(res) {
  const list = Array.isArray(res.extensions) ? res.extensions : [];
  let html = res.note ? '<div class="inline-note" style="margin-bottom:12px">' + esc(res.note) + '</div>' : '';
  html +=
    '<div class="inline-note">PHP 版本：' + (res.phpVersion ? esc(res.phpVersion) : '未知') + '<br>' +
    '扩展目录：<span class="mono">' + esc(res.extDir) + '</span></div>';
  html += phpExtGroups(list)
    .map(
      ([group, items]) =>
        '<div class="ext-group"><div class="ext-group-title"><span>' + esc(group) + '</span><span class="muted">' + items.length + ' 项</span></div>' +
        '<div class="ext-grid">' + items.map((x) => phpExtItemHtml(x, !!res.canDownload)).join('') + '</div></div>'
    )
    .join('');
  html +=
    '<div class="form-actions"><button type="button" id="php-ext-save" class="btn btn-primary">保存扩展设置</button>' +
    '<button type="button" id="php-ext-reload" class="btn">重新检测</button>' +
    (res.canDownload ? '<button type="button" id="php-ext-download" class="btn btn-ghost">下载缺失扩展</button>' : '') +
    '</div>';
  return html;
}

async function loadPhpExtensions() {
  let box = document.getElementById('php-ext-body');
  if (!box) return;
  const newest = beginPhpExtLoad();
  box.innerHTML = '<div class="loading">正在检测扩展...</div>';
  let res;
  try {
    res = await api('GET', '/api/php/extensions');
  } catch (e) {
    box = document.getElementById('php-ext-body');
    if (box && newest()) box.innerHTML = '<div class="inline-note warn">' + esc(e.message) + '</div>';
    return;
  }
  box = document.getElementById('php-ext-body');
  if (!box || !newest()) return;
  state.phpExt = res;
  box.innerHTML = phpExtHtml(res);
  $('#php-ext-save', box).onclick = (ev) => savePhpExtensions(ev.currentTarget);
  $('#php-ext-reload', box).onclick = () => loadPhpExtensions();
  const dl = $('#php-ext-download', box);
  if (dl) dl.onclick = (ev) => downloadPhpExtensions(ev.currentTarget);
}

async function savePhpExtensions(btn) {
  const box = document.getElementById('php-ext-body');
  if (!box) return;
  // Disabled boxes count too, so the compiled-in extensions are always listed.
  const enable = Array.from(box.querySelectorAll('input[data-ext]'))
    .filter((c) => c.checked)
    .map((c) => c.getAttribute('data-ext'));
  await withBusy(btn, async () => {
    const res = await requestOrToast('POST', '/api/php/extensions', { enable });
    if (!res) return;
    toast(res.message || 'PHP 扩展设置已保存', 'ok');
    loadPhpExtensions();
  });
}

async function downloadPhpExtensions(btn) {
  const list = state.phpExt && Array.isArray(state.phpExt.extensions) ? state.phpExt.extensions : [];
  const names = list.filter((x) => !x.available && !x.builtin).map((x) => textOf(x.name));
  if (!names.length) {
    toast('没有缺失的扩展需要下载', 'err');
    return;
  }
  const ok = await confirmDialog(
    '下载 PHP 扩展',
    '将从 PHP 官方 Windows 下载站下载与当前 PHP 版本匹配的扩展包，并解压到 php/ext：\n' + names.join('、') + '\n\n下载需要服务器可访问外网，确定继续？'
  );
  if (!ok) return;
  toast('正在下载扩展，请稍候...');
  await withBusy(btn, async () => {
    const res = await requestOrToast('POST', '/api/php/extensions/download', { names });
    if (!res) return;
    toast(res.message || '扩展下载完成', 'ok');
    loadPhpExtensions();
  });
}

// ---------------------------------------------------------------- administrator cards

function adminTabHtml() {
  const cfg = configState.cfg || {};
  const panel = cfg.panel || {};
  const admin = cfg.admin || {};
  const account =
    '<div class="card"><h3>超级管理员账号</h3>' +
    '<div class="desc">修改账号或密码后，所有已登录会话将失效，需要用新账号重新登录。<br>' +
    '账号密码保存在 <span class="mono">panel/config/pwd.conf</span>（密码为 MD5）。忘记密码时删除该文件并重启面板，即可恢复默认账号 admin 与初始密码。</div>' +
    cfgField('账号', '<input type="text" id="a-user" value="' + esc(admin.username) + '" autocomplete="username">') +
    cfgField('当前密码', '<input type="password" id="a-oldpass" autocomplete="current-password">') +
    cfgField('新密码（留空则不修改）', '<input type="password" id="a-newpass" autocomplete="new-password">') +
    '<div class="form-actions"><button type="button" id="a-save-account" class="btn btn-primary">保存账号信息</button></div></div>';
  const look =
    '<div class="card"><h3>面板标题与主体样式</h3>' +
    '<div class="desc">标题会应用到登录页与主页左上角；点击样式立即预览，保存后下次登录依然保持。</div>' +
    cfgField('面板标题', '<input type="text" id="a-title" maxlength="40" value="' + esc(panel.title) + '">') +
    cfgField('主体样式', '<div class="theme-picker">' + themeCardsHtml(panel.theme) + '</div>') +
    '<div class="form-actions"><button type="button" id="a-save-look" class="btn btn-primary">保存标题与样式</button></div></div>';
  const access =
    '<div class="card admin-access" style="margin-top:16px"><h3>访问地址与开机启动</h3>' +
    '<div class="desc">绑定 0.0.0.0 后局域网其他设备可访问面板；绑定到具体网卡 IP 时仅该地址可访问。</div>' +
    '<div class="form-grid">' +
    cfgField('监听地址', '<input type="text" id="a-bind" value="' + esc(panel.bind) + '" placeholder="127.0.0.1 / 0.0.0.0 / 本机 IP">') +
    cfgField('面板端口（1024-65535）', '<input type="number" id="a-port" value="' + esc(cfg.port) + '">') +
    '</div>' +
    cfgField('允许访问的域名', '<input type="text" id="a-hosts" value="' + esc(allowedHostsOf(panel).join(' ')) + '" placeholder="panel.example.com（多个用空格或逗号分隔）">') +
    '<div class="desc">通过 IP 地址或 localhost 访问面板时无需填写；用域名访问面板时，须先把该域名填在这里，否则面板拒绝该请求（防止其他网站借 DNS 重绑定操作面板）。</div>' +
    '<label class="check-line"><input type="checkbox" id="a-autostart"' + (panel.autoStart ? ' checked' : '') + '>' +
    '<span>开机自动启动面板，并自动拉起 Nginx / PHP / MySQL / Redis / Tomcat</span></label>' +
    '<div class="form-actions"><button type="button" id="a-save-access" class="btn btn-primary">保存绑定与开机启动</button>' +
    '<button type="button" id="a-save-port" class="btn">修改端口并重启</button></div></div>';
  return '<div class="grid grid-2" style="align-items:start">' + account + look + '</div>' + access + adminHostCardsHtml();
}

// The host cards' fields and actions belong to the host tools (app-host.js);
// this tab only lays them out, as its last row, and binds what that script
// provides.
function adminHostCardsHtml() {
  return '<div class="grid grid-2" style="margin-top:16px;align-items:start">' + hostPasswordCardHtml() + hostTimeCardHtml() + '</div>';
}

function bindHostCards(scope) {
  const hooks = [
    ['#h-save-pass', saveHostPassword],
    ['#h-use-now', fillBrowserTime],
    ['#h-save-time', saveHostTime],
    ['#h-save-tz', saveHostTimezone],
  ];
  for (const [sel, fn] of hooks) {
    const btn = $(sel, scope);
    if (btn) btn.onclick = () => fn();
  }
  if ($('#h-cur', scope)) {
    loadHostInfo();
    loadHostTimezones();
  }
}

function bindAdminTab(scope) {
  $('#a-save-account', scope).onclick = (ev) => saveAdminAccount(ev.currentTarget);
  $('#a-save-look', scope).onclick = (ev) => savePanelLook(ev.currentTarget);
  $('#a-save-access', scope).onclick = (ev) => savePanelAccess(ev.currentTarget);
  $('#a-save-port', scope).onclick = (ev) => saveAdminPort(ev.currentTarget);
  const cards = scope.querySelectorAll('.theme-card');
  cards.forEach((card) => {
    card.onclick = () => {
      cards.forEach((c) => c.classList.toggle('active', c === card));
      applyAppearance(state.title, card.getAttribute('data-theme-key'));
    };
  });
  bindHostCards(scope);
}

function allowedHostsOf(panel) {
  return Array.isArray(panel && panel.allowedHosts) ? panel.allowedHosts.map(textOf) : [];
}

function panelPayload(fields) {
  const p = (configState.cfg && configState.cfg.panel) || {};
  return Object.assign(
    { bind: textOf(p.bind), title: textOf(p.title), theme: textOf(p.theme), autoStart: !!p.autoStart, allowedHosts: allowedHostsOf(p) },
    fields || {}
  );
}

function takeConfig(cfg) {
  if (!cfg) return;
  configState.cfg = cfg;
  state.cfg = cfg;
}

async function saveAdminAccount(btn) {
  const username = cfgVal('#a-user').trim();
  const oldPassword = cfgVal('#a-oldpass');
  const newPassword = cfgVal('#a-newpass');
  if (!username) {
    toast('账号不能为空', 'err');
    return;
  }
  if (!oldPassword) {
    toast('请输入当前密码', 'err');
    return;
  }
  await withBusy(btn, async () => {
    const res = await requestOrToast('POST', '/api/admin/account', { username, oldPassword, newPassword });
    if (!res) return;
    state.csrf = res.csrf || '';
    state.user = res.user || username;
    const uname = document.getElementById('uname');
    if (uname) uname.textContent = state.user;
    const avatar = document.getElementById('avatar');
    if (avatar) avatar.textContent = state.user.charAt(0).toUpperCase() || 'A';
    toast(res.message || '账号信息已更新，请使用新账号登录', 'ok');
    setTimeout(() => showLogin(), 1200);
  });
}

async function savePanelLook(btn) {
  const title = cfgVal('#a-title').trim();
  if (!title) {
    toast('面板标题不能为空', 'err');
    return;
  }
  const theme = normalizeTheme(state.theme);
  await withBusy(btn, async () => {
    const res = await requestOrToast('PUT', '/api/config/panel', panelPayload({ title, theme }));
    if (!res) return;
    takeConfig(res.config);
    const p = (res.config && res.config.panel) || { title, theme };
    applyAppearance(p.title, p.theme);
    toast(res.message || '标题与主题已保存', 'ok');
  });
}

async function savePanelAccess(btn) {
  // The page never sends an empty address: empty means loopback only.
  const bind = cfgVal('#a-bind').trim() || '127.0.0.1';
  const autoStart = !!($('#a-autostart') && $('#a-autostart').checked);
  const allowedHosts = cfgVal('#a-hosts').split(/[\s,，]+/).filter(Boolean);
  const stored = configState.cfg && configState.cfg.panel ? textOf(configState.cfg.panel.bind) : '';
  const changed = bind !== stored;
  if (changed) {
    const ok = await confirmDialog(
      '修改监听地址',
      '面板将监听 ' + bind + ' 并自动重启，当前会话会失效，需要重新登录。若绑定到具体网卡 IP，请用该地址访问面板。确定继续？'
    );
    if (!ok) return;
  }
  let res;
  await withBusy(btn, async () => {
    res = await requestOrToast('PUT', '/api/config/panel', panelPayload({ bind, autoStart, allowedHosts }));
  });
  if (!res) return;
  takeConfig(res.config);
  const p = (res.config && res.config.panel) || {};
  applyAppearance(p.title, p.theme);
  toast(res.message || '设置已保存', 'ok');
  if (changed) await waitPanelRestart();
  else if (configState.section === 'admin') renderConfigBody();
}

async function waitPanelRestart() {
  toast('面板正在重启，请稍候...');
  await waitForPanel(1800);
}

async function saveAdminPort(btn) {
  const port = cfgNum('#a-port');
  if (port < 1024 || port > 65535) {
    toast('端口范围应为 1024-65535', 'err');
    return;
  }
  const ok = await confirmDialog(
    '修改面板端口',
    '面板将切换到端口 ' + port + ' 并自动重启，当前会话会失效，需要在新地址重新登录。确定继续？'
  );
  if (!ok) return;
  await withBusy(btn, async () => {
    const res = await requestOrToast('POST', '/api/admin/port', { port });
    if (!res) return;
    toast(res.message || '端口已修改，正在重启面板', 'ok');
    // The new process listens only once the old one has gone, later on a
    // busy machine: the page moves when the new address answers.
    await waitForPanel(1000, 'http://' + location.hostname + ':' + port + '/');
  });
}

// ---------------------------------------------------------------- Tomcat page

function tomcatKv(key, value) {
  return '<div class="kv"><span class="k">' + esc(key) + '</span><span class="v">' + esc(value) + '</span></div>';
}

function tomcatAppRowHtml(app, webappsRel) {
  const folder = app.kind === 'dir' ? app.relPath : webappsRel;
  return (
    '<tr><td class="mono">' + esc(app.name) + '</td>' +
    '<td><button type="button" class="fs-link" title="在文件管理中打开" data-open-fs="' + esc(folder) + '">' + esc(folder) + '</button></td>' +
    '<td>' + (app.kind === 'dir' ? '<span class="badge green">目录</span>' : '<span class="badge blue">WAR</span>') + '</td>' +
    '<td>' + esc(fmtSize(app.size)) + '</td>' +
    '<td class="mono">' + esc(app.modTime) + '</td>' +
    '<td><button type="button" class="btn btn-sm btn-danger" data-del-app="' + esc(app.name) + '">删除</button></td></tr>'
  );
}

async function renderTomcat() {
  const res = await api('GET', '/api/tomcat/apps');
  const apps = Array.isArray(res.apps) ? res.apps : [];
  const running = !!res.running;
  const javaDir = textOf(res.javaDir);
  const pill = running
    ? '<span class="pill on"><span class="dot"></span>运行中</span>'
    : '<span class="pill off"><span class="dot"></span>已停止</span>';
  const actions = running
    ? '<button type="button" id="tc-stop" class="btn btn-danger">停止</button><button type="button" id="tc-restart" class="btn">重启</button>'
    : '<button type="button" id="tc-start" class="btn btn-success">启动</button>';
  const status =
    '<div class="card"><div class="service-head" style="margin-bottom:14px"><div><h3>' + esc(textOf(res.title) || 'Tomcat') + '</h3>' +
    '<div class="meta">端口 ' + esc(res.port) + ' · ' + (res.version ? esc(res.version) : '版本未知') + '</div></div>' + pill + '</div>' +
    (res.installed === false
      ? '<div class="inline-note warn">未检测到 Tomcat 或 JDK，请将 Tomcat 解压到 service/windows/tomcat，JDK8 解压到 service/windows/jdk8。</div>'
      : '') +
    tomcatKv('CATALINA_BASE', javaDir) + tomcatKv('应用目录', javaDir + '/webapps') +
    '<div class="form-actions">' + actions + '<button type="button" id="tc-refresh" class="btn btn-ghost">刷新</button></div></div>';
  const deploy =
    '<div class="card" style="margin-top:16px"><h3>部署应用</h3>' +
    '<div class="desc">上传 .war / .zip 到 java/webapps；Tomcat 运行中会自动部署，否则启动后生效。</div>' +
    '<div class="toolbar"><input type="file" id="war-file" accept=".war,.zip">' +
    '<button type="button" id="war-upload" class="btn btn-primary">上传并部署</button></div></div>';
  const list =
    '<div class="card" style="margin-top:16px"><h3 style="font-size:15px;margin-bottom:14px">已部署应用</h3>' +
    (apps.length
      ? '<div class="table-wrap"><table><thead><tr><th>应用</th><th>目录</th><th>类型</th><th>大小</th><th>更新时间</th><th style="width:100px">操作</th></tr></thead>' +
        '<tbody>' + apps.map((a) => tomcatAppRowHtml(a, res.webappsRel)).join('') + '</tbody></table></div>'
      : '<div class="empty">java/webapps 下还没有应用</div>') +
    '</div>';
  const root = contentEl();
  root.innerHTML = status + deploy + list;

  [
    ['#tc-start', 'start'],
    ['#tc-stop', 'stop'],
    ['#tc-restart', 'restart'],
  ].forEach(([sel, act]) => {
    const btn = $(sel, root);
    if (btn) btn.onclick = () => tomcatAction(act, btn);
  });
  $('#tc-refresh', root).onclick = () => goPage('tomcat');
  $('#war-upload', root).onclick = (ev) => uploadTomcatApp(ev.currentTarget);
  root.querySelectorAll('[data-del-app]').forEach((btn) => {
    btn.onclick = () => deleteTomcatApp(btn.getAttribute('data-del-app'));
  });
  root.querySelectorAll('[data-open-fs]').forEach((btn) => {
    btn.onclick = () => openTomcatFolder(btn.getAttribute('data-open-fs'));
  });
}

function openTomcatFolder(folder) {
  return openFilesAt(folder);
}

// Renders the Tomcat page again only when it is still the page shown: a
// Tomcat start may outlast the administrator's stay on the page.
function rerenderTomcat() {
  if (state.page === 'tomcat') return goPage('tomcat');
  return Promise.resolve();
}

async function tomcatAction(action, btn) {
  if (action === 'restart' && !(await confirmDialog('重启服务', '确定重启 Tomcat 吗？'))) return;
  let res;
  await withBusy(btn, async () => {
    res = await requestOrToast('POST', '/api/services/tomcat/' + encodeURIComponent(action));
  });
  if (!res) return;
  toast(res.message || '操作成功', 'ok');
  await rerenderTomcat();
}

async function uploadTomcatApp(btn) {
  const input = document.getElementById('war-file');
  const file = input && input.files && input.files[0];
  if (!file) {
    toast('请选择 .war 或 .zip 文件', 'err');
    return;
  }
  const form = new FormData();
  form.append('file', file);
  let res;
  await withBusy(
    btn,
    async () => {
      res = await requestOrToast('POST', '/api/tomcat/deploy', form);
    },
    '上传中...'
  );
  if (!res) return;
  toast(res.message || '上传完成', 'ok');
  await rerenderTomcat();
}

async function deleteTomcatApp(name) {
  const ok = await confirmDialog('删除应用', '确定删除应用 ' + name + ' 吗？将移入回收站，可在回收站中恢复。');
  if (!ok) return;
  const res = await requestOrToast('DELETE', '/api/tomcat/apps/' + encodeURIComponent(name));
  if (!res) return;
  toast(res.message || '已删除', 'ok');
  await rerenderTomcat();
}

registerPage('config', { title: '系统配置', desc: '各组件参数与管理员设置', load: renderConfig });
registerPage('tomcat', { title: 'Tomcat 管理', desc: 'Java 应用部署与管理', load: renderTomcat });
