// Database pages (MySQL and Redis): filled in by the databases subsystem.
'use strict';

// ================================================================ MySQL page
//
// The server's state with its service and initialisation buttons, the
// database list, the objects of the selected database with their editors,
// and a free SQL console. Names from the server (databases, tables,
// columns, views, events, users) may hold any text: they reach markup only
// through esc(), ride in data-* attributes back to the handlers, and are
// URL-encoded into request paths. No name ever appears in inline script.

// Kept for the life of the document: coming back to the page selects the
// same database again.
const mysqlState = {
  status: null,
  databases: [],
  current: '',
  objTab: 'tables',
  objects: null,
  runId: '', // the console's run in progress, for its stop button
};

// The answer of an objects load for a database the administrator has
// already left is dropped.
const beginMySQLObjectsLoad = loadSequence();

const DB_OBJ_TABS = [
  ['tables', '表'],
  ['views', '视图'],
  ['events', '事件'],
  ['accounts', '账号'],
];

const COLUMN_TYPES = [
  'INT', 'BIGINT', 'SMALLINT', 'TINYINT', 'MEDIUMINT', 'FLOAT', 'DOUBLE', 'DECIMAL(10,2)', 'VARCHAR(255)',
  'CHAR(10)', 'TEXT', 'MEDIUMTEXT', 'LONGTEXT', 'JSON', 'DATE', 'TIME', 'DATETIME', 'TIMESTAMP', 'YEAR',
  'BLOB', 'MEDIUMBLOB', 'LONGBLOB', 'ENUM', 'SET', 'BOOLEAN',
];

// The two kinds of SQL-edited objects: path segment and words.
const MYSQL_DEFINITIONS = {
  view: { path: 'views', title: '视图：', dropTitle: '删除视图', dropText: '确定删除视图 ' },
  event: { path: 'events', title: '事件：', dropTitle: '删除事件', dropText: '确定删除事件 ' },
};

// /api/mysql/databases/{db}/... of the selected database, every segment
// URL-encoded.
function mysqlPath(...segments) {
  return ['/api/mysql/databases', mysqlState.current, ...segments]
    .map((s, i) => (i === 0 ? s : encodeURIComponent(s)))
    .join('/');
}

function mysqlNote(text) {
  return '<div class="inline-note warn">' + esc(text) + '</div>';
}

function mysqlBox(id) {
  return document.getElementById(id);
}

// ------------------------------------------------------------ large tables
//
// Only the rows near the view are in the document: a console result of
// 50 MB or a hash of 100,000 fields would otherwise take minutes to draw.
// The table scrolls in a box of its own; two spacers of their height stand
// in for the rows above and below it (as the file manager does for large
// folders). Cell texts are cut for drawing, so that every row is one line.

// Up to this many rows are drawn whole.
const DB_DRAW_ALL = 200;
// Rows drawn beyond each edge of the box.
const DB_OVERSCAN = 30;
// Characters of one cell that are drawn; the rest is said in words.
const DB_CELL_CHARS = 2000;

function dbCellText(v) {
  const text = String(v);
  if (text.length <= DB_CELL_CHARS) return esc(text);
  return esc(text.slice(0, DB_CELL_CHARS)) + '<span class="muted">…（共 ' + text.length + ' 字符）</span>';
}

// Fills box with a table of count rows; rowHtml(i) draws row i as <tr>.
function dbLargeTable(box, heads, count, rowHtml) {
  const cols = Math.max(1, heads.length);
  box.innerHTML =
    '<div class="table-wrap db-rows" style="max-height:65vh;overflow:auto"><table><thead><tr>' +
    heads.map((h) => '<th>' + esc(h) + '</th>').join('') +
    '</tr></thead><tbody></tbody></table></div>';
  const wrap = box.querySelector('.db-rows');
  const tbody = wrap.querySelector('tbody');
  const v = { rowH: 37, first: -1, last: -1, pending: false };
  const pad = (h) => (h > 0 ? '<tr class="db-pad" aria-hidden="true"><td colspan="' + cols + '" style="height:' + h + 'px;padding:0;border:0"></td></tr>' : '');
  const draw = (force, remeasured) => {
    let first = 0;
    let last = count;
    if (count > DB_DRAW_ALL) {
      const from = Math.max(0, Math.floor(wrap.scrollTop / v.rowH));
      const to = Math.min(count, Math.ceil((wrap.scrollTop + (wrap.clientHeight || window.innerHeight)) / v.rowH));
      if (!force && from >= v.first && to <= v.last) return;
      first = Math.max(0, Math.min(from, count) - DB_OVERSCAN);
      last = Math.min(count, Math.max(to, first) + DB_OVERSCAN);
    }
    v.first = first;
    v.last = last;
    const rows = [];
    for (let i = first; i < last; i++) rows.push(rowHtml(i));
    tbody.innerHTML = pad(first * v.rowH) + rows.join('') + pad((count - last) * v.rowH);
    if (count > DB_DRAW_ALL && last > first && !remeasured) {
      // Rows are as high as their styles make them: measured, and drawn
      // again when the estimate was off.
      const drawn = tbody.querySelectorAll('tr:not(.db-pad)');
      const h = (drawn[drawn.length - 1].getBoundingClientRect().bottom - drawn[0].getBoundingClientRect().top) / drawn.length;
      if (h > 0 && Math.abs(h - v.rowH) > 0.5) {
        v.rowH = h;
        draw(true, true);
      }
    }
  };
  wrap.addEventListener(
    'scroll',
    () => {
      if (v.pending) return;
      v.pending = true;
      requestAnimationFrame(() => {
        v.pending = false;
        draw(false);
      });
    },
    { passive: true }
  );
  draw(true);
}

// The rows of the rows view and the console: values as the server sent
// them (big integers come as their text, see api's exactNumbers).
function mysqlRowsTable(box, columns, rows) {
  const cell = (v) =>
    v === null || v === undefined ? '<span class="muted">NULL</span>' : dbCellText(typeof v === 'object' ? JSON.stringify(v) : v);
  const wide = rows.length > DB_DRAW_ALL ? ' style="white-space:nowrap"' : '';
  dbLargeTable(box, columns || [], rows.length, (i) => {
    const r = rows[i];
    return '<tr' + wide + '>' + (Array.isArray(r) ? r : []).map((v) => '<td class="mono">' + cell(v) + '</td>').join('') + '</tr>';
  });
}

// What is said of a cut result: which bound stopped it; empty when whole.
function mysqlCutWords(res, rowWords) {
  if (!res.truncated) return '';
  return res.sizeTruncated ? '结果超过 ' + fmtSize(res.sizeLimit) + '，已截断' : rowWords;
}

function mysqlStatusCard(st) {
  const pill = st.running
    ? '<span class="pill on"><span class="dot"></span>运行中</span>'
    : '<span class="pill off"><span class="dot"></span>已停止</span>';
  const notes = [];
  if (!st.installed) {
    notes.push('未找到 MySQL，请将 MySQL 5.7 解压到当前平台的 service 目录（Windows：service/windows/mysql，Linux：service/linux/mysql）。');
  }
  if (!st.initialized) {
    notes.push('数据目录尚未初始化，首次使用请点击“初始化数据目录”，面板会自动生成 data/mysql 并设置 root 密码。');
  }
  if (st.error) notes.push(st.error);
  const kv = (k, v) => '<div class="kv"><span class="k">' + esc(k) + '</span><span class="v">' + esc(v) + '</span></div>';
  let buttons = '';
  if (!st.initialized) buttons += '<button type="button" id="my-init" class="btn btn-primary">初始化数据目录</button>';
  buttons += st.running
    ? '<button type="button" class="btn btn-danger" data-my-service="stop">停止</button><button type="button" class="btn" data-my-service="restart">重启</button>'
    : '<button type="button" class="btn btn-success" data-my-service="start">启动</button>';
  buttons += '<button type="button" id="my-refresh" class="btn btn-ghost">刷新状态</button>';
  return (
    '<div class="card" id="my-status">' +
    '<div class="service-head"><div><h3>MySQL 5.7</h3><div class="meta">端口 ' + esc(st.port) + ' · ' + (st.version ? esc(st.version) : '版本未知') + '</div></div>' + pill + '</div>' +
    notes.map(mysqlNote).join('') +
    kv('数据目录', st.initialized ? '已初始化' : '未初始化') + kv('数据库数量', st.databaseCount === undefined ? 0 : st.databaseCount) + kv('程序路径', st.path || '未找到') +
    '<div class="service-actions">' + buttons + '</div></div>'
  );
}

async function renderMySQL() {
  const st = await api('GET', '/api/mysql/status');
  mysqlState.status = st;
  const root = contentEl();
  root.innerHTML =
    mysqlStatusCard(st) +
    '<div style="display:flex;gap:16px;align-items:flex-start;margin-top:16px">' +
    '<div class="card" style="width:240px;flex:none"><div class="toolbar"><h3 style="font-size:14px">数据库</h3><span class="spacer"></span>' +
    '<button type="button" id="my-new-db" class="btn btn-xs">新建</button></div>' +
    '<div id="my-dbs" class="db-list"><div class="loading">加载中...</div></div></div>' +
    '<div class="card" id="my-objects" style="flex:1;min-width:0"><div class="empty">请在左侧选择一个数据库</div></div></div>' +
    '<div class="card" style="margin-top:16px"><h3 style="font-size:15px;margin-bottom:8px">SQL 执行</h3>' +
    '<div class="inline-note">SELECT / SHOW / DESC / EXPLAIN 会以表格返回（最多 500 行），其它语句作为执行命令提交。</div>' +
    '<div class="field"><label>目标数据库</label><select id="my-q-db"><option value="">不指定（使用默认）</option></select></div>' +
    '<div class="field"><label>SQL 语句</label><textarea id="my-q-sql" class="editor" spellcheck="false" style="min-height:130px" placeholder="SELECT * FROM your_table LIMIT 100;"></textarea></div>' +
    '<div class="form-actions"><button type="button" id="my-q-run" class="btn btn-primary">执行 SQL</button>' +
    '<button type="button" id="my-q-stop" class="btn btn-danger hidden">停止执行</button>' +
    '<button type="button" id="my-q-clear" class="btn btn-ghost">清空结果</button></div>' +
    '<div id="my-q-result"></div></div>';

  root.querySelectorAll('[data-my-service]').forEach((btn) => {
    btn.onclick = () => mysqlServiceAction(btn, btn.getAttribute('data-my-service'));
  });
  const init = $('#my-init', root);
  if (init) init.onclick = () => mysqlInitialise(init);
  $('#my-refresh', root).onclick = () => renderMySQLAgain();
  $('#my-new-db', root).onclick = () => openMySQLNewDB();
  $('#my-q-run', root).onclick = () => runMySQLQuery($('#my-q-run', root));
  $('#my-q-stop', root).onclick = () => stopMySQLQuery($('#my-q-stop', root));
  $('#my-q-clear', root).onclick = () => {
    mysqlBox('my-q-result').innerHTML = '';
  };
  $('#my-dbs', root).onclick = (ev) => {
    const drop = ev.target.closest('[data-db-drop]');
    if (drop) {
      ev.stopPropagation();
      dropMySQLDB(drop.getAttribute('data-db-drop'));
      return;
    }
    const row = ev.target.closest('[data-db]');
    if (row) selectMySQLDB(row.getAttribute('data-db'));
  };
  $('#my-objects', root).onclick = (ev) => mysqlObjectsClick(ev);
  await loadMySQLDatabases();
}

// Draws the page again in place; a failure goes to the shell's error card.
function renderMySQLAgain() {
  return renderMySQL().catch((e) => {
    if (state.page === 'mysql') contentEl().innerHTML = errorCard(e);
  });
}

// How long the page waits, after a start or restart, for the server to take
// connections before it draws the status as it is.
const MYSQL_SETTLE_MS = 8000;
const MYSQL_SETTLE_POLL_MS = 250;

// A started server opens its port a moment after its process is up: until
// then the status would say "连接失败". Ask again until it connects, or its
// process has stopped, or the time is up.
async function mysqlSettled() {
  const until = Date.now() + MYSQL_SETTLE_MS;
  for (;;) {
    let st = null;
    try {
      st = await api('GET', '/api/mysql/status');
    } catch (e) {
      st = null;
    }
    if (st && (!st.running || !st.error)) return;
    if (Date.now() >= until || state.page !== 'mysql') return;
    await new Promise((resolve) => setTimeout(resolve, MYSQL_SETTLE_POLL_MS));
  }
}

async function mysqlServiceAction(btn, action) {
  const others = Array.from(document.querySelectorAll('#my-status .service-actions button'));
  const res = await withBusy(
    btn,
    async () => {
      const done = await requestOrToast('POST', '/api/services/mysql/' + action);
      if (done && action !== 'stop') await mysqlSettled();
      return done;
    },
    undefined,
    others
  );
  if (!res) return;
  toast(res.message || '操作成功', 'ok');
  if (state.page === 'mysql') renderMySQLAgain();
}

async function mysqlInitialise(btn) {
  btn.disabled = true;
  btn.textContent = '初始化中...';
  let res;
  try {
    res = await api('POST', '/api/mysql/init');
  } catch (e) {
    toast(e.message, 'err');
    btn.disabled = false;
    btn.textContent = '初始化数据目录';
    return;
  }
  toast(res.message || '初始化完成', 'ok');
  renderMySQLAgain();
}

async function loadMySQLDatabases() {
  const box = mysqlBox('my-dbs');
  let failed = false;
  try {
    const res = await api('GET', '/api/mysql/databases');
    mysqlState.databases = Array.isArray(res.databases) ? res.databases : [];
  } catch (e) {
    mysqlState.databases = [];
    failed = true;
    if (box) box.innerHTML = mysqlNote(e.message);
  }
  const dbs = mysqlState.databases;
  if (mysqlState.current) mysqlState.current = mysqlListedName(dbs, mysqlState.current);
  const choice = mysqlBox('my-q-db');
  if (choice) {
    const kept = choice.value;
    choice.innerHTML =
      '<option value="">不指定（使用默认）</option>' + dbs.map((d) => '<option value="' + esc(d.name) + '">' + esc(d.name) + '</option>').join('');
    choice.value = dbs.some((d) => d.name === kept) ? kept : '';
  }
  if (!box) return;
  if (!dbs.length) {
    if (!failed) box.innerHTML = '<div class="empty">暂无数据库</div>';
    return;
  }
  box.innerHTML = dbs
    .map(
      (d) =>
        '<div class="db-item' + (d.name === mysqlState.current ? ' active' : '') + '" data-db="' + esc(d.name) + '" style="display:flex;align-items:center;gap:6px">' +
        '<span class="mono db-item-name">' + esc(d.name) + '</span>' +
        (d.system
          ? '<span class="badge">系统</span>'
          : '<button type="button" class="btn btn-xs btn-ghost" title="删除数据库" data-db-drop="' + esc(d.name) + '">×</button>') +
        '</div>'
    )
    .join('');
  if (mysqlState.current && dbs.some((d) => d.name === mysqlState.current)) selectMySQLDB(mysqlState.current);
}

// The selected database as the server lists it: the same name, or the
// same but for letter case when the server folds names.
function mysqlListedName(dbs, name) {
  if (dbs.some((d) => d.name === name)) return name;
  const folded = dbs.find((d) => String(d.name).toLowerCase() === name.toLowerCase());
  return folded ? folded.name : name;
}

async function selectMySQLDB(name) {
  mysqlState.current = name;
  mysqlState.objects = null;
  mysqlState.objTab = 'tables';
  document.querySelectorAll('#my-dbs [data-db]').forEach((el) => {
    el.classList.toggle('active', el.getAttribute('data-db') === name);
  });
  const choice = mysqlBox('my-q-db');
  if (choice) choice.value = name;
  await loadMySQLObjects();
}

async function loadMySQLObjects() {
  const newest = beginMySQLObjectsLoad();
  const card = mysqlBox('my-objects');
  if (card) card.innerHTML = '<div class="loading">加载对象中...</div>';
  let res;
  try {
    res = await api('GET', mysqlPath('objects'));
  } catch (e) {
    if (!newest()) return;
    const box = mysqlBox('my-objects');
    if (box) box.innerHTML = mysqlNote(e.message);
    return;
  }
  if (!newest()) return;
  mysqlState.objects = res;
  drawMySQLObjects();
}

function mysqlList(key) {
  const o = mysqlState.objects || {};
  return Array.isArray(o[key]) ? o[key] : [];
}

function mysqlOps(buttons, name) {
  return (
    '<div class="row-actions">' +
    buttons.map(([act, label, cls]) => '<button type="button" class="btn btn-xs' + (cls ? ' ' + cls : '') + '" data-my-act="' + act + '" data-name="' + esc(name) + '">' + label + '</button>').join('') +
    '</div>'
  );
}

function mysqlTable(head, rows, empty) {
  if (!rows.length) return '<div class="empty">' + esc(empty) + '</div>';
  return '<div class="table-wrap"><table><thead><tr>' + head.map((h) => '<th>' + esc(h) + '</th>').join('') + '</tr></thead><tbody>' + rows.join('') + '</tbody></table></div>';
}

const MYSQL_TAB_VIEWS = {
  tables: () =>
    mysqlTable(
      ['表名', '行数', '大小', '操作'],
      mysqlList('tables').map(
        (t) =>
          '<tr><td class="mono">' + esc(t.name) + '</td><td>' + (t.rows === undefined ? '—' : esc(t.rows)) + '</td>' +
          '<td>' + (t.size === undefined ? '—' : esc(fmtSize(t.size))) + '</td>' +
          '<td>' + mysqlOps([['browse', '浏览'], ['columns', '字段'], ['ddl', '结构']], t.name) + '</td></tr>'
      ),
      '该数据库没有表'
    ),
  views: () =>
    mysqlTable(
      ['视图名', '操作'],
      mysqlList('views').map((v) => '<tr><td class="mono">' + esc(v.name) + '</td><td>' + mysqlOps([['view-edit', '编辑'], ['view-drop', '删除', 'btn-danger']], v.name) + '</td></tr>'),
      '该数据库没有视图'
    ),
  events: () =>
    mysqlTable(
      ['事件名', '状态', '类型', '间隔', '开始', '操作'],
      mysqlList('events').map(
        (e) =>
          '<tr><td class="mono">' + esc(e.name) + '</td>' +
          '<td>' + (e.status === 'ENABLED' ? '<span class="badge green">启用</span>' : '<span class="badge amber">禁用</span>') + '</td>' +
          '<td>' + esc(e.type) + '</td><td>' + esc(e.interval) + '</td><td>' + esc(e.starts) + '</td>' +
          '<td>' + mysqlOps([['event-edit', '编辑'], ['event-drop', '删除', 'btn-danger']], e.name) + '</td></tr>'
      ),
      '该数据库没有事件'
    ),
  accounts: () => {
    const accounts = mysqlList('accounts');
    return (
      '<div class="toolbar"><span class="muted">独立的数据库账号与授权 IP，账号仅拥有本库权限</span><span class="spacer"></span>' +
      '<button type="button" class="btn btn-sm btn-primary" data-my-act="account-new" data-name="">添加账号</button></div>' +
      (accounts.length
        ? mysqlTable(
            ['账号', '授权主机 / IP', '操作'],
            accounts.map(
              (a) =>
                '<tr' + (a.everyone ? ' data-my-everyone' : '') + '><td class="mono">' + (a.anonymous ? '（匿名账号）' : esc(a.user)) +
                (a.role && !a.everyone ? ' <span class="badge">角色</span>' : '') +
                // PUBLIC's grants and an anonymous account reach every account.
                (a.everyone ? ' <span class="badge red" title="此授权对所有账号有效">所有账号</span>' : '') +
                (a.access && !a.role ? ' <span class="badge amber" title="不是本面板创建的独立授权">其它授权</span>' : '') + '</td>' +
                '<td class="mono" style="white-space:pre-line">' + esc((a.hosts || []).join('\n')) +
                // Grants that are not the panel's own form: how the account reaches the database.
                (a.access ? '<div class="hint" data-my-access>' + esc(a.access.join('\n')) + '</div>' : '') + '</td>' +
                '<td>' + mysqlOps(a.role || a.anonymous ? [['account-drop', '移除', 'btn-danger']] : [['account-edit', '编辑'], ['account-drop', '移除', 'btn-danger']], a.user) + '</td></tr>'
            ),
            ''
          )
        : '<div class="empty">该数据库还没有独立账号（默认通过 root 访问）</div>')
    );
  },
};

function drawMySQLObjects() {
  const card = mysqlBox('my-objects');
  if (!card) return;
  const tabs = DB_OBJ_TABS.map(
    ([key, label]) =>
      '<button type="button" data-my-tab="' + key + '"' + (key === mysqlState.objTab ? ' class="active"' : '') + '>' + esc(label) + ' (' + mysqlList(key).length + ')</button>'
  ).join('');
  card.innerHTML =
    '<h3 style="font-size:15px;margin-bottom:10px" class="mono">' + esc(mysqlState.current) + '</h3>' +
    '<div class="tabs">' + tabs + '</div>' +
    '<div id="my-tab">' + MYSQL_TAB_VIEWS[mysqlState.objTab]() + '</div>';
}

// What the buttons of the objects card do, by their data-my-act; the
// object's name comes from data-name.
const MYSQL_ACTIONS = {
  browse: (name) => showMySQLRows(name),
  columns: (name) => showMySQLColumns(name),
  ddl: (name) => showMySQLTableDDL(name),
  'view-edit': (name) => openMySQLDefinition('view', name),
  'view-drop': (name) => dropMySQLDefinition('view', name),
  'event-edit': (name) => openMySQLDefinition('event', name),
  'event-drop': (name) => dropMySQLDefinition('event', name),
  'account-new': () => openMySQLAccount(null),
  'account-edit': (name) => openMySQLAccount(mysqlList('accounts').find((a) => a.user === name && !a.role) || null),
  'account-drop': (name) => dropMySQLAccount(name),
  back: () => drawMySQLObjects(),
  'column-new': (name, el) => openMySQLColumn(el.getAttribute('data-table'), null),
  'column-edit': (name, el) => openMySQLColumn(el.getAttribute('data-table'), name),
  'column-drop': (name, el) => dropMySQLColumn(el.getAttribute('data-table'), name),
};

function mysqlObjectsClick(ev) {
  const tab = ev.target.closest('[data-my-tab]');
  if (tab) {
    mysqlState.objTab = tab.getAttribute('data-my-tab');
    drawMySQLObjects();
    return;
  }
  const btn = ev.target.closest('[data-my-act]');
  if (!btn) return;
  const act = MYSQL_ACTIONS[btn.getAttribute('data-my-act')];
  if (act) act(btn.getAttribute('data-name') || '', btn);
}

function mysqlBackBar(text, extra) {
  return (
    '<div class="toolbar"><button type="button" class="btn btn-sm btn-ghost" data-my-act="back">← 返回 ' + esc(mysqlState.current) + '</button>' +
    '<span class="muted">' + esc(text) + '</span><span class="spacer"></span>' + (extra || '') + '</div>'
  );
}

// Columns of the table last shown, for the column editor's position choice.
let mysqlShownColumns = [];

// Shows the loading text in the objects card and asks the view's route; a
// failure is shown in the card, and the answer is then null.
async function mysqlCardRequest(loading, url, options) {
  const card = mysqlBox('my-objects');
  if (!card) return null;
  card.innerHTML = '<div class="loading">' + esc(loading) + '</div>';
  try {
    return await api('GET', url, undefined, options);
  } catch (e) {
    card.innerHTML = mysqlNote(e.message);
    return null;
  }
}

async function showMySQLColumns(table) {
  const res = await mysqlCardRequest('加载字段中...', mysqlPath('tables', table, 'columns'));
  const card = mysqlBox('my-objects');
  if (!res || !card) return;
  const cols = Array.isArray(res.columns) ? res.columns : [];
  mysqlShownColumns = cols;
  const ops = (c) =>
    '<div class="row-actions">' +
    '<button type="button" class="btn btn-xs" data-my-act="column-edit" data-table="' + esc(table) + '" data-name="' + esc(c.name) + '">修改</button>' +
    '<button type="button" class="btn btn-xs btn-danger" data-my-act="column-drop" data-table="' + esc(table) + '" data-name="' + esc(c.name) + '">删除</button></div>';
  card.innerHTML =
    mysqlBackBar(
      '表：' + table + ' · 共 ' + cols.length + ' 个字段',
      '<button type="button" class="btn btn-sm btn-primary" data-my-act="column-new" data-table="' + esc(table) + '" data-name="">新增字段</button>'
    ) +
    '<div class="table-wrap"><table><thead><tr>' +
    ['字段名', '类型', '允许NULL', '键', '默认值', '额外', '注释', '操作'].map((h) => '<th>' + h + '</th>').join('') +
    '</tr></thead><tbody>' +
    cols
      .map(
        (c) =>
          '<tr><td class="mono">' + esc(c.name) + '</td><td class="mono">' + esc(c.type) + '</td><td>' + (c.nullable ? '是' : '否') + '</td>' +
          '<td>' + (c.key === 'PRI' ? '<span class="badge green">PK</span>' : esc(c.key)) + '</td>' +
          '<td class="mono">' + (c.hasDefault ? esc(c.default) : '') + '</td><td>' + esc(c.extra) +
          (c.kept ? '<div class="hint mono" data-my-kept>' + esc(c.kept) + '</div>' : '') + '</td><td>' + esc(c.comment) + '</td>' +
          '<td>' + ops(c) + '</td></tr>'
      )
      .join('') +
    '</tbody></table></div>';
}

async function showMySQLRows(table) {
  const res = await mysqlCardRequest('加载数据中...', mysqlPath('tables', table, 'data'), { exactNumbers: true });
  const card = mysqlBox('my-objects');
  if (!res || !card) return;
  const rows = Array.isArray(res.rows) ? res.rows : [];
  card.innerHTML =
    mysqlBackBar('表：' + table + ' · 返回 ' + rows.length + ' 行' + (res.truncated ? '（' + mysqlCutWords(res, '已截断至 200 行') + '）' : '')) +
    (rows.length ? '<div id="my-rows"></div>' : '<div class="empty">表中没有数据</div>');
  if (rows.length) mysqlRowsTable(mysqlBox('my-rows'), res.columns, rows);
}

async function showMySQLTableDDL(table) {
  const res = await requestOrToast('GET', mysqlPath('tables', table, 'ddl'));
  if (!res) return;
  openModal(
    '表结构：' + table,
    '<pre class="value-box mono" style="white-space:pre-wrap;max-height:60vh;overflow:auto">' + esc(res.ddl) + '</pre>',
    '<button type="button" class="btn btn-ghost" data-close>关闭</button>',
    true
  );
}

function mysqlYesNo(id, yes, first) {
  const opts = first === 'yes' ? [['1', '是'], ['0', '否']] : [['0', '否'], ['1', '是']];
  return '<select id="' + id + '">' + opts.map(([v, l]) => '<option value="' + v + '"' + ((v === '1') === yes ? ' selected' : '') + '>' + l + '</option>').join('') + '</select>';
}

// How an existing column's default is offered again.
function mysqlDefaultKind(c) {
  if (!c) return 'none';
  // ON UPDATE alone is no default: the server keeps it through a change.
  if (/current_timestamp/i.test(c.hasDefault ? c.default || '' : '')) return 'curts';
  return c.hasDefault ? 'value' : 'none';
}

function openMySQLColumn(table, columnName) {
  const c = columnName === null ? null : mysqlShownColumns.find((x) => x.name === columnName) || null;
  const kind = mysqlDefaultKind(c);
  const kinds = [['none', '无默认值'], ['null', 'NULL'], ['value', '自定义值'], ['curts', 'CURRENT_TIMESTAMP']];
  const afterOptions =
    '<option value="">—</option>' + mysqlShownColumns.map((x) => '<option value="' + esc(x.name) + '">' + esc(x.name) + '</option>').join('');
  const body =
    '<div class="form-grid">' +
    '<div class="field"><label>字段名</label><input id="my-col-name"></div>' +
    '<div class="field"><label>类型</label><input id="my-col-type" list="my-col-types" placeholder="例如 VARCHAR(255)">' +
    '<datalist id="my-col-types">' + COLUMN_TYPES.map((t) => '<option value="' + t + '">').join('') + '</datalist></div>' +
    '<div class="field"><label>允许 NULL</label>' + mysqlYesNo('my-col-null', c ? !!c.nullable : true, 'yes') + '</div>' +
    '<div class="field"><label>UNSIGNED</label>' + mysqlYesNo('my-col-unsigned', !!c && /unsigned/i.test(c.type || '')) + '</div>' +
    '<div class="field"><label>默认值类型</label><select id="my-col-defkind">' +
    kinds.map(([v, l]) => '<option value="' + v + '"' + (v === kind ? ' selected' : '') + '>' + l + '</option>').join('') + '</select></div>' +
    '<div class="field"><label>默认值</label><input id="my-col-default"></div>' +
    '<div class="field"><label>AUTO_INCREMENT</label>' + mysqlYesNo('my-col-ai', !!c && /auto_increment/i.test(c.extra || '')) + '</div>' +
    '<div class="field"><label>主键</label>' + mysqlYesNo('my-col-pk', !!c && c.key === 'PRI') + '</div>' +
    '<div class="field"><label>位置</label><select id="my-col-pos"><option value="">末尾</option><option value="FIRST">最前 (FIRST)</option><option value="AFTER">指定列之后</option></select></div>' +
    '<div class="field hidden" id="my-col-after-field"><label>在…之后</label><select id="my-col-after">' + afterOptions + '</select></div>' +
    '<div class="field full"><label>注释</label><textarea id="my-col-comment" rows="2"></textarea></div>' +
    (c && c.kept ? '<div class="field full"><label>保留的属性</label><div class="hint mono" id="my-col-kept"></div></div>' : '') +
    '</div>';
  const foot =
    '<button type="button" class="btn btn-ghost" data-close>取消</button>' +
    '<button type="button" id="my-col-save" class="btn btn-primary">保存</button>';
  const box = openModal(c ? '修改字段：' + c.name : '新增字段', body, foot, true);
  // Values set as properties: names and texts never pass through markup.
  $('#my-col-name', box).value = c ? c.name : '';
  $('#my-col-type', box).value = c ? c.type : '';
  $('#my-col-default', box).value = c && c.hasDefault ? c.default : '';
  $('#my-col-comment', box).value = c ? c.comment || '' : '';
  // What the dialog has no field for; the server writes it back as it was.
  if (c && c.kept) $('#my-col-kept', box).textContent = c.kept + '（保存时原样保留）';
  const pos = $('#my-col-pos', box);
  pos.onchange = () => $('#my-col-after-field', box).classList.toggle('hidden', pos.value !== 'AFTER');
  $('#my-col-save', box).onclick = async () => {
    const name = $('#my-col-name', box).value.trim();
    const type = $('#my-col-type', box).value.trim();
    if (!name) return toast('请填写字段名', 'err');
    if (!type) return toast('请填写字段类型', 'err');
    const defKind = $('#my-col-defkind', box).value;
    const yes = (id) => $(id, box).value === '1';
    const req = {
      name,
      type,
      nullable: yes('#my-col-null'),
      unsigned: yes('#my-col-unsigned'),
      defaultNull: defKind === 'null',
      defaultCurTS: defKind === 'curts',
      default: defKind === 'value' ? $('#my-col-default', box).value : '',
      autoIncrement: yes('#my-col-ai'),
      primaryKey: yes('#my-col-pk'),
      comment: $('#my-col-comment', box).value,
      position: pos.value,
      after: $('#my-col-after', box).value,
    };
    const res = c
      ? await requestOrToast('PUT', mysqlPath('tables', table, 'columns', c.name), req)
      : await requestOrToast('POST', mysqlPath('tables', table, 'columns'), req);
    if (!res) return;
    closeModal();
    toast(res.message || '已保存', 'ok');
    showMySQLColumns(table);
  };
}

async function dropMySQLColumn(table, column) {
  if (!(await confirmDialog('删除字段', '确定删除表 ' + table + ' 的字段 ' + column + ' 吗？该字段的所有数据将丢失。'))) return;
  const res = await requestOrToast('DELETE', mysqlPath('tables', table, 'columns', column));
  if (!res) return;
  toast(res.message || '已删除', 'ok');
  showMySQLColumns(table);
}

async function openMySQLDefinition(kind, name) {
  const def = MYSQL_DEFINITIONS[kind];
  const res = await requestOrToast('GET', mysqlPath(def.path, name));
  if (!res) return;
  const box = openModal(
    def.title + name,
    '<div class="field"><label>SQL 定义</label><textarea id="my-def-sql" class="editor mono" spellcheck="false" style="min-height:300px"></textarea></div>',
    '<button type="button" class="btn btn-ghost" data-close>取消</button><button type="button" id="my-def-save" class="btn btn-primary">保存</button>',
    true
  );
  $('#my-def-sql', box).value = res.ddl || '';
  $('#my-def-save', box).onclick = async () => {
    const sql = $('#my-def-sql', box).value;
    if (!sql.trim()) return toast('SQL 不能为空', 'err');
    const saved = await requestOrToast('PUT', mysqlPath(def.path, name), { sql });
    if (!saved) return;
    closeModal();
    toast(saved.message || '已保存', 'ok');
    loadMySQLObjects();
  };
}

async function dropMySQLDefinition(kind, name) {
  const def = MYSQL_DEFINITIONS[kind];
  if (!(await confirmDialog(def.dropTitle, def.dropText + name + ' 吗？'))) return;
  const res = await requestOrToast('DELETE', mysqlPath(def.path, name));
  if (!res) return;
  toast(res.message || '已删除', 'ok');
  loadMySQLObjects();
}

function openMySQLAccount(account) {
  const editing = !!account;
  const former = editing ? account.hosts || [] : [];
  const body =
    '<div class="field"><label>账号名</label><input id="my-acc-user" placeholder="例如 shop_app" autocomplete="off"' + (editing ? ' readonly' : '') + '></div>' +
    '<div class="field"><label>密码' + (editing ? '（留空则不修改）' : '') + '</label><input id="my-acc-pw" type="password" autocomplete="new-password"></div>' +
    '<div class="field"><label>确认密码' + (editing ? '（与密码同时留空则不修改）' : '') + '</label><input id="my-acc-pw2" type="password" autocomplete="new-password"></div>' +
    '<div class="field"><label>授权主机 / IP（每行一个）</label><textarea id="my-acc-hosts" class="editor" spellcheck="false" style="min-height:110px" placeholder="localhost&#10;192.168.1.100&#10;192.168.1.%"></textarea></div>' +
    '<div class="inline-note">账号将获得该数据库的全部权限（仅限本库）。主机支持 localhost、具体 IP、网段通配（如 192.168.1.%）；填 % 表示允许任意主机连接，公网环境不建议。新增授权主机时需同时填写密码（会应用到该账号的所有主机）；保存后不在列表内的旧授权会被移除。</div>';
  const foot =
    '<button type="button" class="btn btn-ghost" data-close>取消</button><button type="button" id="my-acc-save" class="btn btn-primary">保存</button>';
  const box = openModal(editing ? '编辑账号：' + account.user : '添加数据库账号', body, foot);
  $('#my-acc-user', box).value = editing ? account.user : '';
  $('#my-acc-hosts', box).value = editing ? former.join('\n') : 'localhost';
  $('#my-acc-save', box).onclick = async () => {
    const user = $('#my-acc-user', box).value.trim();
    const hosts = $('#my-acc-hosts', box).value.split('\n').map((h) => h.trim()).filter((h) => h);
    const pw = $('#my-acc-pw', box).value;
    const pw2 = $('#my-acc-pw2', box).value;
    if (!user) return toast('请填写账号名', 'err');
    if (!hosts.length) return toast('请至少填写一个授权主机 / IP', 'err');
    if (pw || pw2) {
      if (pw !== pw2) return toast('两次输入的密码不一致', 'err');
      if (pw.length < 6) return toast('密码长度至少 6 位', 'err');
    }
    // The server keeps host names in lower case and compares them so.
    const held = former.map((h) => h.toLowerCase());
    if (!pw && hosts.some((h) => !held.includes(h.toLowerCase()))) {
      return toast('新增授权主机时必须设置密码（密码将应用到该账号的所有授权主机）', 'err');
    }
    const res = await requestOrToast('POST', mysqlPath('accounts'), { user, password: pw, hosts });
    if (!res) return;
    closeModal();
    toast(res.message || '已保存', 'ok');
    loadMySQLObjects();
  };
}

async function dropMySQLAccount(user) {
  const db = mysqlState.current;
  if (!(await confirmDialog('移除账号', '确定移除账号 ' + (user || '（匿名账号）') + ' 在数据库 ' + db + ' 的授权吗？若该账号没有其它数据库的权限，账号本身也会被删除。'))) return;
  // The anonymous accounts have no name to put in a path.
  const res = await requestOrToast('DELETE', user ? mysqlPath('accounts', user) : mysqlPath('anonymous-accounts'));
  if (!res) return;
  toast(res.message || '已移除', 'ok');
  loadMySQLObjects();
}

function openMySQLNewDB() {
  const box = openModal(
    '新建数据库',
    '<div class="field"><label>数据库名（字母、数字、下划线、连字符）</label><input id="my-db-name" placeholder="例如 shop"></div>' +
      '<div class="inline-note">将使用 utf8mb4 字符集创建。</div>',
    '<button type="button" class="btn btn-ghost" data-close>取消</button><button type="button" id="my-db-create" class="btn btn-primary">创建</button>'
  );
  const input = $('#my-db-name', box);
  input.focus();
  $('#my-db-create', box).onclick = async () => {
    const name = input.value.trim();
    if (!name) return toast('请填写数据库名', 'err');
    const res = await requestOrToast('POST', '/api/mysql/databases', { name });
    if (!res) return;
    closeModal();
    toast(res.message || '数据库已创建', 'ok');
    // Selected as the server lists it: a server that folds names keeps
    // Page_DB as page_db.
    mysqlState.current = name;
    await loadMySQLDatabases();
  };
}

async function dropMySQLDB(name) {
  if (!(await confirmDialog('删除数据库', '确定删除数据库 ' + name + ' 吗？该操作不可恢复，库内所有表都会被删除。'))) return;
  const res = await requestOrToast('DELETE', '/api/mysql/databases/' + encodeURIComponent(name));
  if (!res) return;
  toast(res.message || '数据库已删除', 'ok');
  if (name === mysqlState.current) {
    mysqlState.current = '';
    mysqlState.objects = null;
    // A load still under way for the dropped database is no longer the
    // newest one.
    beginMySQLObjectsLoad();
    const card = mysqlBox('my-objects');
    if (card) card.innerHTML = '<div class="empty">请在左侧选择一个数据库</div>';
  }
  await loadMySQLDatabases();
}

async function runMySQLQuery(btn) {
  const sql = mysqlBox('my-q-sql').value.trim();
  if (!sql) return toast('请输入 SQL 语句', 'err');
  const database = mysqlBox('my-q-db').value;
  // The run is named, so that the stop button can end its statement on the
  // server while it runs.
  const runId = 'q' + Date.now().toString(36) + Math.random().toString(36).slice(2, 10);
  const stop = mysqlBox('my-q-stop');
  mysqlState.runId = runId;
  if (stop) {
    stop.classList.remove('hidden');
    stop.disabled = false;
  }
  let res;
  try {
    res = await withBusy(btn, () => api('POST', '/api/mysql/query', { database, sql, runId }, { exactNumbers: true }));
  } catch (e) {
    const box = mysqlBox('my-q-result');
    if (box) box.innerHTML = mysqlNote(e.message);
    return;
  } finally {
    if (mysqlState.runId === runId) mysqlState.runId = '';
    if (stop) stop.classList.add('hidden');
  }
  const box = mysqlBox('my-q-result');
  if (!box) return;
  if (!res.isQuery) {
    box.innerHTML = '<div class="inline-note">执行成功 · 影响行数 ' + esc(res.affected) + ' · 耗时 ' + esc(res.durationMs) + ' ms</div>';
    return;
  }
  const rows = Array.isArray(res.rows) ? res.rows : [];
  const cut = res.truncated ? ' · ' + mysqlCutWords(res, '结果已截断') : '';
  box.innerHTML =
    '<div class="inline-note">返回 ' + rows.length + ' 行 · 耗时 ' + esc(res.durationMs) + ' ms' + esc(cut) + '</div>' +
    (rows.length ? '<div id="my-q-rows"></div>' : '<div class="empty">查询成功，没有返回数据</div>');
  if (rows.length) mysqlRowsTable(mysqlBox('my-q-rows'), res.columns, rows);
}

async function stopMySQLQuery(btn) {
  const runId = mysqlState.runId;
  if (!runId) return;
  const res = await withBusy(btn, () => requestOrToast('POST', '/api/mysql/query/stop', { runId }));
  if (res) toast(res.message || 'SQL 已停止', 'ok');
}

// ================================================================ end of the MySQL page

// ================================================================ Redis page
//
// Browses the keys of the local Redis server one scan batch at a time and
// shows the server's information beside them. Everything the server sends
// (keys, values, types, messages) may hold any text and goes through esc().
// Requests whose failure only needs telling go through requestOrToast.

// Kept for the life of the document: the database and pattern chosen earlier
// are shown again when the page is opened later.
const redisState = {
  db: 0,
  pattern: '*',
  cursor: '0',
  keys: [],
  info: null,
  complete: true,
};

// The answer of a key load overtaken by a newer one (another database, a
// new scan) is dropped instead of mixed in.
const beginRedisKeysLoad = loadSequence();

const REDIS_INFO_ROWS = [
  ['Redis 版本', (r) => redisSectionValue(r, 'Server', 'redis_version')],
  ['运行模式', (r) => redisSectionValue(r, 'Server', 'redis_mode')],
  ['端口', (r) => redisPlainValue(r.port)],
  ['已用内存', (r) => redisSectionValue(r, 'Memory', 'used_memory_human')],
  ['连接客户端', (r) => redisSectionValue(r, 'Clients', 'connected_clients')],
  ['总命令数', (r) => redisSectionValue(r, 'Stats', 'total_commands_processed')],
  ['当前库键数', (r) => redisPlainValue(r.dbsize)],
  ['运行时长(秒)', (r) => redisSectionValue(r, 'Server', 'uptime_in_seconds')],
];

function redisSectionValue(res, section, key) {
  const s = res && res.sections && res.sections[section];
  const v = s ? s[key] : undefined;
  return v === undefined || v === null || v === '' ? '—' : String(v);
}

function redisPlainValue(v) {
  return v === undefined || v === null ? '—' : String(v);
}

function renderRedis() {
  const options = [];
  for (let i = 0; i < 16; i++) {
    options.push('<option value="' + i + '"' + (i === redisState.db ? ' selected' : '') + '>DB ' + i + '</option>');
  }
  const root = contentEl();
  root.innerHTML =
    '<div class="card">' +
    '<div class="toolbar">' +
    '<select id="rd-db">' + options.join('') + '</select>' +
    '<input id="rd-pattern" placeholder="匹配模式，例如 user:*" value="' + esc(redisState.pattern) + '">' +
    '<button type="button" id="rd-scan" class="btn btn-primary">扫描键</button>' +
    '<button type="button" id="rd-new" class="btn">新建键</button>' +
    '<span class="spacer"></span>' +
    '<button type="button" id="rd-refresh" class="btn btn-ghost">刷新信息</button>' +
    '<button type="button" id="rd-flush" class="btn btn-danger">清空当前库</button>' +
    '</div>' +
    '<div class="inline-note">Redis 数据保存在 redis/ 目录；面板通过 127.0.0.1 连接，支持 string / hash / list / set / zset 的浏览与维护。</div>' +
    '<div class="inline-note" id="rd-connect"></div>' +
    '<div class="split">' +
    '<div><div id="rd-keys"><div class="loading">加载中...</div></div>' +
    '<div class="form-actions"><button type="button" id="rd-more" class="btn hidden">加载更多</button></div></div>' +
    '<div style="border:1px solid var(--line);border-radius:12px;padding:14px 16px;min-width:0">' +
    '<h3 style="font-size:14px;margin-bottom:10px">运行信息</h3>' +
    '<div id="rd-info"><div class="loading">加载中...</div></div></div>' +
    '</div></div>';

  $('#rd-db', root).onchange = (ev) => {
    redisState.db = parseInt(ev.target.value, 10) || 0;
    redisState.cursor = '0';
    loadRedisKeys(true);
  };
  const scan = () => {
    redisState.pattern = $('#rd-pattern', root).value.trim() || '*';
    loadRedisKeys(true);
  };
  $('#rd-pattern', root).onkeydown = (ev) => {
    if (ev.key === 'Enter') scan();
  };
  $('#rd-scan', root).onclick = scan;
  $('#rd-new', root).onclick = () => openRedisEdit('', '');
  $('#rd-refresh', root).onclick = () => {
    redisState.cursor = '0';
    loadRedisInfo();
    loadRedisKeys(true);
  };
  $('#rd-flush', root).onclick = () => flushRedisDB();
  $('#rd-more', root).onclick = () => loadRedisKeys(false);

  loadRedisInfo();
  loadRedisKeys(true);
  loadRedisConnect();
}

// What a site's settings need to reach Redis: its address and password.
async function loadRedisConnect() {
  let res;
  try {
    res = await api('GET', '/api/config');
  } catch (e) {
    return;
  }
  const box = document.getElementById('rd-connect');
  const redis = (res && res.config && res.config.redis) || {};
  if (!box) return;
  box.innerHTML =
    '站点连接 Redis：地址 <span class="mono">127.0.0.1:' + esc(String(redis.port || '')) + '</span>，密码 ' +
    (redis.password ? '<span class="mono" id="rd-password">' + esc(redis.password) + '</span>' : '（未设置）') +
    '（在站点程序的 Redis 配置中填写）';
}

async function loadRedisInfo() {
  let res;
  try {
    res = await api('GET', '/api/redis/info?db=' + redisState.db);
  } catch (e) {
    const box = document.getElementById('rd-info');
    if (box) box.innerHTML = '<div class="inline-note warn">' + esc(e.message) + '</div>';
    return;
  }
  redisState.info = res;
  const box = document.getElementById('rd-info');
  if (!box) return;
  box.innerHTML = REDIS_INFO_ROWS.map(
    ([label, value]) => '<div class="kv"><span class="k">' + esc(label) + '</span><span class="v">' + esc(value(res)) + '</span></div>'
  ).join('');
}

async function loadRedisKeys(reset) {
  const newest = beginRedisKeysLoad();
  const list = document.getElementById('rd-keys');
  if (reset) {
    redisState.cursor = '0';
    redisState.keys = [];
    redisState.complete = true;
    if (list) list.innerHTML = '<div class="loading">扫描中...</div>';
  }
  let res;
  try {
    res = await api(
      'GET',
      '/api/redis/keys?db=' + redisState.db +
        '&pattern=' + encodeURIComponent(redisState.pattern) +
        '&cursor=' + encodeURIComponent(redisState.cursor)
    );
  } catch (e) {
    if (!newest()) return;
    const area = document.getElementById('rd-keys');
    if (area) area.innerHTML = '<div class="inline-note warn">' + esc(e.message) + '</div>';
    redisShowMore(false);
    return;
  }
  if (!newest()) return;
  redisState.cursor = res.cursor ? String(res.cursor) : '0';
  redisState.complete = redisState.cursor === '0';
  if (Array.isArray(res.keys)) redisState.keys = redisState.keys.concat(res.keys);
  redisRenderKeys();
  redisShowMore(!redisState.complete);
}

function redisShowMore(show) {
  const more = document.getElementById('rd-more');
  if (!more) return;
  more.classList.toggle('hidden', !show);
  more.textContent = redisState.keys.length ? '加载更多' : '继续扫描';
}

// A key as the server names it: a byte that is not text comes as NUL and two
// hex digits (sent back so), and is shown as \xHH.
const redisKeyText = (k) => String(k === null || k === undefined ? '' : k).replace(/\0([0-9A-Fa-f]{2})/g, (m, h) => '\\x' + h.toUpperCase());

// The same as markup: a byte is drawn as a marked \xHH of its own, so that
// a key holding the byte 00 and one holding the text \x00 look different.
function redisKeyHtml(k) {
  const parts = String(k === null || k === undefined ? '' : k).split(/(\0[0-9A-Fa-f]{2})/);
  return parts
    .map((p, i) => (i % 2 ? '<span class="rd-byte" title="字节 0x' + p.slice(1).toUpperCase() + '">\\x' + esc(p.slice(1).toUpperCase()) + '</span>' : esc(p)))
    .join('');
}

// Strings longer than this are drawn cut: a value of tens of megabytes would
// take seconds to lay out.
const REDIS_DRAW_CHARS = 200000;

function redisRenderKeys() {
  const area = document.getElementById('rd-keys');
  if (!area) return;
  // A scan that has not reached its end has found nothing yet, which is not
  // the same as nothing.
  const partial = redisState.complete ? '' : '<div class="inline-note" id="rd-partial">尚未扫描完，可继续扫描查找更多匹配的键。</div>';
  if (!redisState.keys.length) {
    area.innerHTML = redisState.complete ? '<div class="empty">当前库没有匹配的键</div>' : '<div class="empty">尚未扫描完，暂未找到匹配的键</div>' + partial;
    return;
  }
  const rows = redisState.keys.map(
    (k, i) =>
      '<tr><td class="mono">' + redisKeyHtml(k && k.key) + '</td>' +
      '<td><span class="badge blue">' + esc(k && k.type) + '</span></td>' +
      '<td><div class="row-actions">' +
      '<button type="button" class="btn btn-xs" data-rd-view="' + i + '">查看</button>' +
      '<button type="button" class="btn btn-xs btn-danger" data-rd-del="' + i + '">删除</button>' +
      '</div></td></tr>'
  );
  area.innerHTML =
    '<div class="table-wrap"><table><thead><tr><th>键</th><th>类型</th><th style="width:140px">操作</th></tr></thead>' +
    '<tbody>' + rows.join('') + '</tbody></table></div>' + partial;
  const keyAt = (el, attr) => {
    const entry = redisState.keys[Number(el.getAttribute(attr))];
    return entry ? String(entry.key === null || entry.key === undefined ? '' : entry.key) : '';
  };
  area.querySelectorAll('[data-rd-view]').forEach((btn) => {
    btn.onclick = () => showRedisKey(keyAt(btn, 'data-rd-view'));
  });
  area.querySelectorAll('[data-rd-del]').forEach((btn) => {
    btn.onclick = () => deleteRedisKey(keyAt(btn, 'data-rd-del'));
  });
}

// Pairs of a flat list (field, value, ...); an odd last element is left out.
function redisPairs(list) {
  const pairs = [];
  for (let i = 0; i + 1 < list.length; i += 2) pairs.push([list[i], list[i + 1]]);
  return pairs;
}

// Fills box with the value of a key as its type shows it; large hashes,
// sets and their like draw only the rows near the view.
function redisDrawValue(box, type, value) {
  if (value === null || value === undefined) {
    box.innerHTML = '<span class="muted">（空）</span>';
    return;
  }
  if (type === 'string') {
    const text = String(value);
    const cut = text.length > REDIS_DRAW_CHARS;
    box.innerHTML =
      (cut ? mysqlNote('值较长，仅绘制前 ' + REDIS_DRAW_CHARS + ' 个字符。') : '') +
      '<div class="value-box">' + esc(cut ? text.slice(0, REDIS_DRAW_CHARS) : text) + '</div>';
    return;
  }
  const list = Array.isArray(value) ? value : [];
  if (!list.length) {
    box.innerHTML = '<div class="empty">' + esc(type === 'hash' ? '空 Hash' : '空 ' + type) + '</div>';
    return;
  }
  if (type === 'stream') {
    const fieldsText = (e) => redisPairs(Array.isArray(e && e.fields) ? e.fields : []).map(([f, v]) => f + ' = ' + v).join('\n');
    dbLargeTable(box, ['ID', 'fields'], list.length, (i) => '<tr><td class="mono">' + dbCellText(list[i] && list[i].id) + '</td><td class="mono" style="white-space:pre-wrap">' + dbCellText(fieldsText(list[i])) + '</td></tr>');
    return;
  }
  if (type === 'hash' || type === 'zset') {
    const pairs = redisPairs(list);
    const head = type === 'hash' ? ['field', 'value'] : ['member', 'score'];
    dbLargeTable(box, head, pairs.length, (i) => '<tr><td class="mono">' + dbCellText(pairs[i][0]) + '</td><td class="mono">' + dbCellText(pairs[i][1]) + '</td></tr>');
    return;
  }
  if (list.length <= DB_DRAW_ALL) {
    // Each element drawn up to a cell's length: a few elements of megabytes
    // would take the page seconds to lay out.
    box.innerHTML = '<div class="value-box">' + list.map((v) => dbCellText(v)).join('\n') + '</div>';
    return;
  }
  dbLargeTable(box, [type === 'set' ? 'member' : 'element'], list.length, (i) => '<tr><td class="mono">' + dbCellText(list[i]) + '</td></tr>');
}

function redisUTF8Bytes(text) {
  return new TextEncoder().encode(String(text || '')).length;
}

// Notes above the value: a first part only, or bytes the page cannot hold.
function redisValueNotes(res) {
  const notes = [];
  if (res.truncated && res.type === 'string') {
    notes.push('该值共 ' + res.size + ' 字节，过大无法全部显示，仅显示前 ' + redisUTF8Bytes(res.value) + ' 字节。');
  } else if (res.truncated) {
    const paired = res.type === 'hash' || res.type === 'zset';
    const shown = Array.isArray(res.value) ? (paired ? Math.floor(res.value.length / 2) : res.value.length) : 0;
    const unit = { hash: ' 个字段', list: ' 个元素', stream: ' 条消息' }[res.type] || ' 个成员';
    notes.push('该键共 ' + res.size + unit + '，过大无法全部显示，仅显示前 ' + shown + ' 个。');
    if (res.cutEntries > 0) notes.push('最后显示的一项过长（总显示量以 16 MB 为限），只显示其开头部分。');
  }
  if (res.type === 'string' && res.editable === false && !res.binary) {
    notes.push('该值过大，超过请求上限，无法在此编辑。');
  }
  if (res.binary) {
    notes.push('该值不是有效的 UTF-8 文本（可能是二进制数据），无法显示的字节以 � 代替；保存会改变原有字节，因此只读显示。');
  } else if (res.type === 'string' && redisLineBreaks(res.value) === 'mixed') {
    notes.push('该值含单独的回车符（CR）或混用的换行，文本框无法原样保留，因此只读显示。');
  }
  return notes.map(mysqlNote).join('');
}

function redisTTLText(ttl) {
  const n = Number(ttl);
  if (n > 0) return n + ' 秒';
  if (n === -1) return '永不过期';
  return '不存在';
}

async function showRedisKey(key) {
  const res = await requestOrToast('GET', '/api/redis/key?db=' + redisState.db + '&key=' + encodeURIComponent(key));
  if (!res) return;
  const kv = (k, v) => '<div class="kv"><span class="k">' + esc(k) + '</span><span class="v">' + esc(v) + '</span></div>';
  const body =
    '<div class="kv"><span class="k">键</span><span class="v mono">' + redisKeyHtml(res.key) + '</span></div>' + kv('类型', res.type) + kv('TTL', redisTTLText(res.ttl)) +
    '<div class="sub-title">值</div>' + redisValueNotes(res) + '<div id="rd-value"></div>';
  // A value the page cannot hold byte for byte is not offered for editing.
  const foot =
    (res.type === 'string' && !res.binary && res.editable !== false && redisLineBreaks(res.value) !== 'mixed'
      ? '<button type="button" id="rd-edit" class="btn">编辑</button>'
      : '') +
    '<button type="button" id="rd-view-del" class="btn btn-danger">删除</button>' +
    '<button type="button" class="btn btn-ghost" data-close>关闭</button>';
  const box = openModal('键详情', body, foot, true);
  redisDrawValue($('#rd-value', box), res.type, res.value);
  const edit = $('#rd-edit', box);
  if (edit) {
    edit.onclick = () => {
      closeModal();
      openRedisEdit(key, res.value === null || res.value === undefined ? '' : String(res.value));
    };
  }
  $('#rd-view-del', box).onclick = () => {
    closeModal();
    deleteRedisKey(key);
  };
}

async function deleteRedisKey(key) {
  if (!(await confirmDialog('删除键', '确定删除键 ' + redisKeyText(key) + ' 吗？'))) return;
  const res = await requestOrToast('DELETE', '/api/redis/key?db=' + redisState.db + '&key=' + encodeURIComponent(key));
  if (!res) return;
  toast(res.message || '已删除', 'ok');
  loadRedisKeys(true);
}

// How a string breaks its lines: 'lf' (or none), 'crlf' throughout, or
// 'mixed' (a lone CR, or both kinds). A textarea turns every CR LF and lone
// CR into LF, so only the first two can come back through it.
function redisLineBreaks(value) {
  const text = typeof value === 'string' ? value : '';
  if (text.indexOf('\r') < 0) return 'lf';
  const lf = (text.match(/\n/g) || []).length;
  const crlf = (text.match(/\r\n/g) || []).length;
  const cr = (text.match(/\r/g) || []).length;
  return crlf === lf && crlf === cr ? 'crlf' : 'mixed';
}

// The value to save from the editor's text: the original bytes when the
// text was not changed, and CR LF line breaks again for a value that had
// them throughout.
function redisSavedValue(original, typed, shown) {
  if (typed === shown) return original;
  return redisLineBreaks(original) === 'crlf' ? typed.replace(/\r?\n/g, '\r\n') : typed;
}

function openRedisEdit(key, value) {
  const editing = key !== '';
  const body =
    '<div class="field"><label>键名</label><input id="rd-ed-key"' + (editing ? ' readonly' : '') + '></div>' +
    '<div class="field"><label>TTL（秒，0 表示不过期）</label><input id="rd-ed-ttl" type="number" min="0" value="0"></div>' +
    '<div class="field"><label>值（字符串）</label>' +
    '<textarea id="rd-ed-value" class="editor" spellcheck="false" style="min-height:140px"></textarea></div>' +
    '<div class="inline-note">此编辑器写入 string 类型键；其它类型请在详情中查看。</div>' +
    '<div id="rd-ed-exists"></div>';
  const foot =
    '<button type="button" class="btn btn-ghost" data-close>取消</button>' +
    '<button type="button" id="rd-ed-save" class="btn btn-primary">保存</button>';
  const box = openModal(editing ? '编辑键' : '新建键', body, foot);
  // Set as properties, not markup: a textarea's markup drops a leading line
  // break of its value.
  $('#rd-ed-key', box).value = redisKeyText(key);
  $('#rd-ed-value', box).value = value;
  // What the textarea holds of the value, its line breaks already turned.
  const shown = $('#rd-ed-value', box).value;
  // The new key's name the user chose to write over, once told it exists.
  let overwrite = null;
  $('#rd-ed-key', box).oninput = () => {
    overwrite = null;
    $('#rd-ed-exists', box).innerHTML = '';
    $('#rd-ed-save', box).textContent = '保存';
  };
  $('#rd-ed-save', box).onclick = async () => {
    // A key being edited is written back exactly as it is named: trimmed, a
    // key with outer blanks would be saved under another name.
    const typed = $('#rd-ed-key', box).value;
    const name = editing ? key : typed.trim();
    if (!name) {
      toast('键名不能为空', 'err');
      return;
    }
    const ttl = parseInt($('#rd-ed-ttl', box).value, 10) || 0;
    const body = { db: redisState.db, key: name, value: redisSavedValue(value, $('#rd-ed-value', box).value, shown), ttl };
    // A new key never replaces one that exists: the server refuses it,
    // naming the type, and only a second, confirmed save overwrites it.
    if (!editing && overwrite !== name) body.create = true;
    try {
      await api('PUT', '/api/redis/key', body);
    } catch (e) {
      if (e.status !== 409) return toastError(e);
      overwrite = name;
      $('#rd-ed-exists', box).innerHTML = mysqlNote(e.message + '。再次点击“覆盖保存”将以字符串替换原有数据。');
      $('#rd-ed-save', box).textContent = '覆盖保存';
      return;
    }
    closeModal();
    toast('已保存', 'ok');
    loadRedisKeys(true);
  };
}

async function flushRedisDB() {
  const db = redisState.db;
  if (!(await confirmDialog('清空数据库', '确定清空 DB ' + db + ' 的全部键吗？该操作不可恢复。'))) return;
  const res = await requestOrToast('POST', '/api/redis/flush', { db });
  if (!res) return;
  toast(res.message || '已清空', 'ok');
  loadRedisKeys(true);
}

// ================================================================ end of the Redis page

registerPage('mysql', { title: '数据库管理', desc: 'MySQL 数据库与 SQL 执行', load: renderMySQL });
registerPage('redis', { title: 'Redis 数据', desc: 'Redis 键值浏览与维护', load: renderRedis });
