// Scheduled-task page: the task table, the editor with its templates and
// backup pickers, run now with its result, the run history and the backup
// folders. The script templates live in app-cron-scripts.js.
'use strict';

const cronState = { data: null };
let cronEditorIsEdit = false;
let cronEditorDbLoaded = false;
let cronEditorSiteLoaded = false;

const TASK_TYPES = [
  { type: 'script_cmd', label: '执行脚本命令', script: true },
  { type: 'backup_db', label: '备份数据库', script: true },
  { type: 'backup_site', label: '备份网站', script: true },
  { type: 'clean_cache', label: '定时清理缓存', script: true },
  { type: 'http', label: '访问 HTTP(S) 地址', script: false },
];
const BACKUP_DIRS = { backup_db: 'panel/backup/mysql', backup_site: 'panel/backup/web' };
const HTTP_METHODS = ['GET', 'POST', 'PUT', 'DELETE', 'HEAD'];
const RUN_LINE_SIZES = [100, 200, 500, 1000];
const BACKUP_SIZES = [20, 50, 100];

function typeLabel(type) {
  if (!type) return '未知';
  const t = TASK_TYPES.find((x) => x.type === type);
  return t ? t.label : type;
}

function isScriptType(type) {
  return TASK_TYPES.some((x) => x.type === type && x.script);
}

function backupDirOf(type) {
  return BACKUP_DIRS[type] || '';
}

function findTask(id) {
  const tasks = (cronState.data && cronState.data.tasks) || [];
  return tasks.find((t) => t.id === id) || null;
}

// ---------------------------------------------------------------- table

function taskTarget(t) {
  if (t.type === 'http') {
    const text = (t.method || 'GET') + ' ' + (t.url || '');
    return { text, title: text };
  }
  const script = t.scriptContent || '';
  const first = script.split(/\r?\n/).find((l) => l.trim() !== '');
  if (first === undefined) return { text: '(脚本为空)', title: script };
  const line = first.trim();
  return { text: line.length > 80 ? line.slice(0, 80) + '…' : line, title: script };
}

function taskRow(t, clockNote) {
  const target = taskTarget(t);
  const id = esc(t.id);
  const last = (t.lastRun ? '最近：' + esc(t.lastRun) : '尚未执行') + (t.lastState ? ' · ' + esc(t.lastState) : '');
  return (
    '<tr data-task="' + id + '">' +
    '<td>' + (t.enabled ? '<span class="badge green">已启用</span>' : '<span class="badge">已停用</span>') + '</td>' +
    '<td><span class="badge blue">' + esc(typeLabel(t.type)) + '</span></td>' +
    '<td><b>' + esc(t.name) + '</b></td>' +
    '<td><span class="mono">' + esc(t.cron) + '</span>' +
    (clockNote ? '<div class="cron-clock-note" data-clock-note>⚠ ' + esc(clockNote) + '</div>' : '') + '</td>' +
    '<td class="mono" title="' + esc(target.title) + '">' + esc(target.text) + '</td>' +
    '<td class="muted">' + last + '</td>' +
    '<td><div class="row-actions">' +
    '<button type="button" class="btn btn-sm" data-cron-edit="' + id + '">编辑</button>' +
    '<button type="button" class="btn btn-sm btn-primary" data-cron-run="' + id + '">执行</button>' +
    '<button type="button" class="btn btn-sm" data-cron-logs="' + id + '">日志</button>' +
    (backupDirOf(t.type) ? '<button type="button" class="btn btn-sm" data-cron-backup="' + id + '">🗄 备份目录</button>' : '') +
    '<button type="button" class="btn btn-sm btn-danger" data-cron-del="' + id + '">删除</button>' +
    '</div></td></tr>'
  );
}

function bindTaskButtons(box) {
  const acts = {
    'data-cron-edit': (t) => openTaskEditor(t),
    'data-cron-run': (t, btn) => runTaskNow(t, btn),
    'data-cron-logs': (t) => openRunLogs(t),
    'data-cron-backup': (t) => openBackupDir(backupDirOf(t.type)),
    'data-cron-del': (t) => deleteTask(t),
  };
  for (const [attr, act] of Object.entries(acts)) {
    box.querySelectorAll('[' + attr + ']').forEach((btn) => {
      btn.onclick = () => {
        const t = findTask(btn.getAttribute(attr));
        if (t) act(t, btn);
      };
    });
  }
}

function renderCronTable() {
  const box = document.getElementById('cron-table');
  if (!box) return;
  const tasks = (cronState.data && cronState.data.tasks) || [];
  // Times a change to or from daylight saving skips or repeats.
  const notes = (cronState.data && cronState.data.clockNotes) || {};
  if (!tasks.length) {
    box.innerHTML = '<div class="empty">尚未创建定时任务，点击左上角「+ 新建任务」开始。</div>';
    return;
  }
  box.innerHTML =
    '<div class="table-wrap"><table><thead><tr><th>状态</th><th>类型</th><th>名称</th><th>cron 表达式</th><th>目标</th><th>最近执行</th><th>操作</th></tr></thead>' +
    '<tbody>' + tasks.map((t) => taskRow(t, notes[t.id])).join('') + '</tbody></table></div>';
  bindTaskButtons(box);
}

async function loadCronTasks() {
  const box = document.getElementById('cron-table');
  try {
    cronState.data = await api('GET', '/api/cron/tasks');
  } catch (e) {
    if (box && document.body.contains(box)) box.innerHTML = errorCard(e);
    return;
  }
  renderCronTable();
}

async function renderCron() {
  contentEl().innerHTML =
    '<div class="card"><div class="toolbar">' +
    '<button type="button" id="cron-new" class="btn btn-primary">+ 新建任务</button>' +
    '<button type="button" id="cron-refresh" class="btn">🔄 刷新</button>' +
    '<span class="muted" style="margin-left:auto">脚本文件保存在 <span class="mono">panel/scripts/cron/{taskId}.' + cronScriptExt() + '</span></span>' +
    '</div><div id="cron-table"><div class="loading">加载中...</div></div></div>';
  $('#cron-new').onclick = () => openTaskEditor(null);
  $('#cron-refresh').onclick = () => renderCron();
  await loadCronTasks();
}

// ---------------------------------------------------------------- editor

function fieldHtml(label, inputHtml, full) {
  return '<div class="field' + (full ? ' full' : '') + '"><label>' + esc(label) + '</label>' + inputHtml + '</div>';
}

function headersText(headers) {
  return Object.entries(headers || {})
    .map(([k, v]) => k + ': ' + v)
    .join('\n');
}

function cronHelpHtml() {
  const mono = (t) => '<span class="mono">' + esc(t) + '</span>';
  return (
    '<div class="desc">cron 表达式格式：' + mono('分 时 日 月 周') + '（5 个字段）。示例：' +
    mono('* * * * *') + '（每分钟）、' + mono('*/5 * * * *') + '（每 5 分钟）、' +
    mono('0 9 * * *') + '（每天 9 点）、' + mono('0 9 * * 1-5') + '（工作日 9 点）。</div>'
  );
}

// The parser drops one line feed right after <textarea>; a leading one of
// our own keeps a text that begins with an empty line intact.
function textareaText(html) {
  return '\n' + html;
}

function taskEditorHtml(t) {
  const type = t.type || 'script_cmd';
  const timeout = Number(t.timeout) > 0 ? Number(t.timeout) : 60;
  const script = t.scriptContent || t.command || defaultScriptTemplate(type);
  const typeOptions = TASK_TYPES.map(
    (x) => '<option value="' + x.type + '"' + (x.type === type ? ' selected' : '') + '>' + esc(x.label) + '</option>'
  ).join('');
  const method = (t.method || 'GET').toUpperCase();
  const methodOptions = HTTP_METHODS.map((m) => '<option' + (m === method ? ' selected' : '') + '>' + m + '</option>').join('');
  const pickerBox = (id) => '<div id="' + id + '" style="max-height:180px;overflow:auto"><div class="loading">加载中...</div></div>';
  return (
    '<div class="grid grid-2" style="align-items:start">' +
    fieldHtml('任务名称（1-64 字符，支持中文/字母/数字/下划线/点/中划线）', '<input id="ct-name" placeholder="例如：每天凌晨 2 点备份数据库" value="' + esc(t.name) + '">') +
    fieldHtml('任务类型', '<select id="ct-type">' + typeOptions + '</select>') +
    fieldHtml(
      '执行开关',
      '<label class="check-line"><input type="checkbox" id="ct-enabled"' + (t.enabled === false ? '' : ' checked') + '>' +
        '<span><b>创建/保存后立即参与调度</b><small>取消勾选则仅手动执行</small></span></label>'
    ) +
    '<div class="grid grid-2">' +
    fieldHtml('cron 表达式', '<input id="ct-cron" class="mono" spellcheck="false" value="' + esc(t.cron || '0 9 * * *') + '">') +
    fieldHtml('超时（秒）', '<input id="ct-timeout" type="number" min="0" value="' + timeout + '">') +
    '</div></div>' +
    cronHelpHtml() +
    '<div id="ct-script-block">' +
    '<div id="ct-db-picker" class="hidden"><div class="desc">勾选需要定期备份的数据库（自动生成 mysqldump 脚本到 panel/backup/mysql/）：</div>' + pickerBox('ct-db-list') + '</div>' +
    '<div id="ct-site-picker" class="hidden"><div class="desc">勾选需要定期打包备份的网站目录（自动生成 ' + (cronOnWindows() ? 'Compress-Archive' : 'zip') + ' 到 panel/backup/web/）：</div>' + pickerBox('ct-site-list') + '</div>' +
    fieldHtml('脚本内容（带行号，保存后写入临时脚本文件）', '<textarea id="ct-script" class="editor mono" spellcheck="false" style="min-height:280px">' + textareaText(esc(script)) + '</textarea>', true) +
    fieldHtml('工作目录（可留空，默认面板根目录）', '<input id="ct-workdir" placeholder="例如：www/blog" value="' + esc(t.workDir) + '">', true) +
    '</div>' +
    '<div id="ct-http-block" class="hidden"><div class="grid grid-2">' +
    fieldHtml('请求方法', '<select id="ct-method">' + methodOptions + '</select>') +
    fieldHtml('请求 URL（http:// 或 https:// 开头）', '<input id="ct-url" placeholder="例如：http://127.0.0.1:8080/health" value="' + esc(t.url) + '">') +
    '</div>' +
    fieldHtml('自定义请求头（每行 一个 Key: Value）', '<textarea id="ct-headers" class="mono" spellcheck="false" rows="3">' + textareaText(esc(headersText(t.headers))) + '</textarea>', true) +
    fieldHtml('POST/PUT 请求体', '<textarea id="ct-body" class="mono" spellcheck="false" rows="3">' + textareaText(esc(t.body)) + '</textarea>', true) +
    '</div>' +
    fieldHtml('备注（可选）', '<input id="ct-note" value="' + esc(t.note) + '">', true)
  );
}

function setEditorScript(text) {
  const ta = document.getElementById('ct-script');
  if (ta) ta.value = text;
}

function pickerChecked(box) {
  return Array.from(box.querySelectorAll('input[type="checkbox"]:checked'));
}

async function loadDbPicker() {
  const box = document.getElementById('ct-db-list');
  let names = [];
  let conn = null;
  try {
    const res = await api('GET', '/api/mysql/databases');
    names = (res.databases || []).filter((d) => !d.system).map((d) => d.name);
    conn = res.backup || null;
    box.innerHTML = names.length
      ? names.map((n) => '<label class="check-line"><input type="checkbox" checked data-db="' + esc(n) + '"><b>' + esc(n) + '</b></label>').join('')
      : '<div class="muted">本地 MySQL 未连接或尚未初始化（未发现业务数据库）</div>';
  } catch (e) {
    box.innerHTML = '<div class="muted">无法连接 MySQL：' + esc(e.message) + '</div>';
  }
  if (!document.body.contains(box)) return;
  if (!cronEditorIsEdit) setEditorScript(buildBackupDbScriptContent(names, conn));
  cronEditorDbLoaded = true;
  box.querySelectorAll('[data-db]').forEach((cb) => {
    cb.onchange = () => setEditorScript(buildBackupDbScriptContent(pickerChecked(box).map((c) => c.getAttribute('data-db')), conn));
  });
}

async function loadSitePicker() {
  const box = document.getElementById('ct-site-list');
  let sites = [];
  try {
    const res = await api('GET', '/api/sites');
    sites = res.sites || [];
    box.innerHTML = sites.length
      ? sites
          .map(
            (s) =>
              '<label class="check-line"><input type="checkbox" checked data-site-name="' + esc(s.name) + '" data-site-root="' + esc(s.absRoot || s.root) + '">' +
              '<b>' + esc(s.name) + '</b> <span class="muted mono">' + esc(s.domain) + ':' + esc(s.port) + '</span></label>'
          )
          .join('')
      : '<div class="muted">尚未在“网站管理”中配置任何网站</div>';
  } catch (e) {
    box.innerHTML = '<div class="muted">获取网站列表失败：' + esc(e.message) + '</div>';
  }
  if (!document.body.contains(box)) return;
  if (!cronEditorIsEdit) setEditorScript(buildBackupSiteScriptContent(sites.map((s) => ({ name: s.name, root: s.root }))));
  cronEditorSiteLoaded = true;
  box.querySelectorAll('[data-site-name]').forEach((cb) => {
    cb.onchange = () =>
      setEditorScript(
        buildBackupSiteScriptContent(pickerChecked(box).map((c) => ({ name: c.getAttribute('data-site-name'), root: c.getAttribute('data-site-root') })))
      );
  });
}

function swapTaskType() {
  const type = $('#ct-type').value;
  $('#ct-script-block').classList.toggle('hidden', !isScriptType(type));
  $('#ct-http-block').classList.toggle('hidden', type !== 'http');
  $('#ct-db-picker').classList.toggle('hidden', type !== 'backup_db');
  $('#ct-site-picker').classList.toggle('hidden', type !== 'backup_site');
  if (type === 'backup_db' && !cronEditorDbLoaded) {
    if (!cronEditorIsEdit) setEditorScript('# 正在获取数据库列表，请稍候...');
    loadDbPicker();
  } else if (type === 'backup_site' && !cronEditorSiteLoaded) {
    if (!cronEditorIsEdit) setEditorScript('# 正在获取网站列表，请稍候...');
    loadSitePicker();
  } else if (type === 'clean_cache') {
    if (!cronEditorIsEdit) setEditorScript(defaultCacheCleanScript());
  } else if (type === 'script_cmd') {
    if (!$('#ct-script').value.trim()) setEditorScript(defaultScriptTemplate(type));
  }
}

function openTaskEditor(task) {
  cronEditorIsEdit = !!task;
  cronEditorDbLoaded = false;
  cronEditorSiteLoaded = false;
  const box = openModal(
    task ? '编辑定时任务' : '新建定时任务',
    taskEditorHtml(task || {}),
    '<button type="button" class="btn btn-ghost" data-close>取消</button>' +
      '<button type="button" id="ct-save" class="btn btn-primary">' + (task ? '保存修改' : '创建任务') + '</button>',
    true
  );
  $('#ct-type', box).onchange = () => swapTaskType();
  $('#ct-save', box).onclick = (ev) => withBusy(ev.currentTarget, () => saveTaskEditor(task));
  swapTaskType();
  mountEditors(box);
}

// Header lines are cut at their first colon; a later key wins.
function parseHeaderLines(text) {
  const headers = {};
  for (const line of String(text || '').split(/\r?\n/)) {
    const at = line.indexOf(':');
    if (at <= 0) continue;
    const key = line.slice(0, at).trim();
    if (!key) continue;
    headers[key] = line.slice(at + 1).trim();
  }
  return headers;
}

function taskFromEditor() {
  const type = $('#ct-type').value;
  const timeout = parseInt($('#ct-timeout').value, 10);
  const t = {
    name: $('#ct-name').value.trim(),
    type,
    enabled: $('#ct-enabled').checked,
    cron: $('#ct-cron').value.trim(),
    timeout: Number.isFinite(timeout) ? timeout : 0,
    note: $('#ct-note').value.trim(),
  };
  if (isScriptType(type)) {
    t.scriptContent = $('#ct-script').value;
    t.workDir = $('#ct-workdir').value.trim();
  } else if (type === 'http') {
    t.method = $('#ct-method').value;
    t.url = $('#ct-url').value.trim();
    t.body = $('#ct-body').value;
    const headers = parseHeaderLines($('#ct-headers').value);
    if (Object.keys(headers).length) t.headers = headers;
  }
  return t;
}

async function saveTaskEditor(task) {
  const body = taskFromEditor();
  const res = task
    ? await requestOrToast('PUT', '/api/cron/tasks/' + encodeURIComponent(task.id), body)
    : await requestOrToast('POST', '/api/cron/tasks', body);
  if (!res) return;
  closeModal();
  toast(res.message || '任务已保存', 'ok');
  loadCronTasks();
}

// ---------------------------------------------------------------- run, result and history

async function runTaskNow(task, btn) {
  if (!window.confirm('立即执行该定时任务？（会写入执行日志）')) return;
  let res;
  try {
    res = await withBusy(btn, () => api('POST', '/api/cron/tasks/' + task.id + '/run'), '执行中...');
  } catch (e) {
    toast('执行失败：' + e.message, 'err');
    return;
  }
  showRunLogPreview(res.run || {});
  toast('任务已执行', 'ok');
  loadCronTasks();
}

// A run log reads back with one line feed after the output (a lone one
// for an empty output): it ends the last line and starts no line of its own.
function runLines(output) {
  let text = String(output || '').replace(/\r\n/g, '\n');
  if (text.endsWith('\n')) text = text.slice(0, -1);
  return text ? text.split('\n') : [];
}

function showRunLogPreview(run) {
  const lines = runLines(run.output);
  const view = { page: 1, size: 200 };
  const good = run.state === 'ok';
  const color = good ? '#6ee7a0' : '#fca5a5';
  const kv = (k, v, style) => '<div class="kv"><span class="k">' + k + '</span><span class="v mono"' + (style || '') + '>' + esc(v) + '</span></div>';
  const colored = ' style="color:' + color + '"';
  const sizes = RUN_LINE_SIZES.map((n) => '<option value="' + n + '"' + (n === view.size ? ' selected' : '') + '>' + n + ' 行</option>').join('');
  const box = openModal(
    '执行结果 · ' + (run.startAt || run.id || ''),
    '<div class="grid grid-2">' + kv('执行 ID', run.id) + kv('退出码', run.exitCode, colored) + kv('开始时间', run.startAt) + kv('结束时间', run.endAt) + '</div>' +
      kv('状态', run.state, colored) +
      '<div class="toolbar"><span class="muted">共 ' + lines.length + ' 行</span><span>每页</span><select id="rl-size">' + sizes + '</select></div>' +
      '<textarea id="rl-output" class="editor mono" readonly spellcheck="false" style="min-height:38vh"></textarea>' +
      '<div id="rl-pager"></div>',
    '<button type="button" class="btn btn-primary" data-close>关闭</button>',
    true
  );
  const draw = () => {
    const pages = Math.max(1, Math.ceil(lines.length / view.size));
    view.page = Math.min(Math.max(1, view.page), pages);
    const shown = lines.slice((view.page - 1) * view.size, view.page * view.size);
    const output = $('#rl-output', box);
    output.dataset.firstLine = String(shown.length ? (view.page - 1) * view.size + 1 : 1);
    output.value = shown.length ? shown.join('\n') : '(无输出)';
    const pager = $('#rl-pager', box);
    pager.innerHTML = certPagerHtml(view.page, lines.length, view.size, 'rl-page', '行');
    bindPagerButtons(pager, 'rl-page', view, draw);
  };
  $('#rl-size', box).onchange = (ev) => {
    view.size = parseInt(ev.target.value, 10) || 200;
    view.page = 1;
    draw();
  };
  mountEditors(box);
  draw();
}

function runRowHtml(r) {
  const color = r.state === 'ok' ? 'green' : 'red';
  return (
    '<tr><td class="mono">' + esc(r.startAt) + '</td><td class="mono">' + esc(r.endAt) + '</td>' +
    '<td><span class="badge ' + color + '">' + esc(r.state) + '</span></td><td class="mono">' + esc(r.exitCode) + '</td>' +
    '<td><button type="button" class="btn btn-sm" data-run-view="' + esc(r.id) + '">查看</button></td></tr>'
  );
}

function openRunLogs(task) {
  const view = { page: 1, size: 10 };
  const beginLoad = loadSequence();
  const box = openModal(
    '定时任务执行历史',
    '<div id="rh-body"><div class="loading">加载中...</div></div>',
    '<button type="button" class="btn btn-ghost" data-close>关闭</button>' +
      '<button type="button" id="rh-clear" class="btn btn-danger">清空该任务所有日志</button>',
    true
  );
  const body = $('#rh-body', box);
  const load = async () => {
    const newest = beginLoad();
    let res;
    try {
      res = await api('GET', '/api/cron/tasks/' + task.id + '/runs?page=' + view.page + '&size=' + view.size);
    } catch (e) {
      if (newest()) body.innerHTML = errorCard(e);
      return;
    }
    if (!newest()) return;
    view.page = Number(res.page) || view.page;
    view.size = Number(res.size) || view.size;
    const runs = res.runs || [];
    // What the logs take, and what a task keeps of them (the oldest go).
    const kept =
      res.keepRuns ? '；每个任务保留最近 ' + esc(res.keepRuns) + ' 条、至多 ' + esc(fmtSize(res.keepBytes || 0)) + '，更早的自动删除' : '';
    body.innerHTML =
      '<div class="toolbar"><span class="muted" id="rh-usage">共 ' + esc(res.total || 0) + ' 条记录，占用 ' +
      esc(fmtSize(res.bytes || 0)) + kept + '</span></div>' +
      '<div class="table-wrap"><table><thead><tr><th>开始时间</th><th>结束时间</th><th>状态</th><th>退出码</th><th>操作</th></tr></thead><tbody>' +
      (runs.length ? runs.map(runRowHtml).join('') : '<tr><td colspan="5" class="muted">尚无执行记录</td></tr>') +
      '</tbody></table></div>' +
      certPagerHtml(view.page, res.total || 0, view.size, 'rh-page', '条记录');
    bindPagerButtons(body, 'rh-page', view, load);
    body.querySelectorAll('[data-run-view]').forEach((b) => {
      b.onclick = async () => {
        const got = await requestOrToast('GET', '/api/cron/tasks/' + task.id + '/runs/' + b.getAttribute('data-run-view'));
        if (!got) return;
        closeModal();
        showRunLogPreview(got.log || {});
      };
    });
  };
  $('#rh-clear', box).onclick = async () => {
    if (!window.confirm('确认清空该定时任务的所有执行日志？（任务本身保留）')) return;
    if (!(await requestOrToast('DELETE', '/api/cron/tasks/' + task.id + '/logs'))) return;
    toast('日志已清空', 'ok');
    closeModal();
  };
  load();
}

async function deleteTask(task) {
  if (!window.confirm('确认删除定时任务「' + task.name + '」？对应的所有执行日志和临时脚本文件将一并删除。')) return;
  const res = await requestOrToast('DELETE', '/api/cron/tasks/' + task.id);
  if (!res) return;
  toast(res.message || '任务已删除', 'ok');
  loadCronTasks();
  // A run the delete ended is shown once: its log went with the task.
  const ended = res.endedRuns || [];
  if (ended.length) showRunLogPreview(ended[0]);
}

// ---------------------------------------------------------------- backup folders

function openBackupDir(folder) {
  const view = { page: 1, size: 20 };
  const beginLoad = loadSequence();
  const box = openModal(
    '🗄 备份目录 · ' + folder,
    '<div id="bk-body"><div class="loading">加载中...</div></div>',
    '<button type="button" class="btn btn-ghost" data-close>关闭</button><button type="button" id="bk-refresh" class="btn">🔄 刷新</button>',
    true
  );
  const body = $('#bk-body', box);
  const none = '<div class="empty">暂无备份文件，执行该备份任务后生成</div>';
  const sizeBar = () =>
    '<span>每页</span><select id="bk-size">' +
    BACKUP_SIZES.map((n) => '<option value="' + n + '"' + (n === view.size ? ' selected' : '') + '>' + n + ' 个</option>').join('') +
    '</select>';
  const load = async () => {
    const newest = beginLoad();
    let res;
    try {
      res = await api('GET', '/api/files?path=' + encodeURIComponent(folder) + '&page=' + view.page + '&size=' + view.size + '&order=time');
    } catch (e) {
      if (newest()) body.innerHTML = none;
      return;
    }
    if (!newest()) return;
    const files = (res.entries || []).filter((e) => !e.dir);
    view.page = Number(res.page) || view.page;
    view.size = Number(res.size) || view.size;
    if (!files.length) {
      body.innerHTML = '<div class="toolbar">' + sizeBar() + '</div>' + none;
    } else {
      const used = files.reduce((n, f) => n + (Number(f.size) || 0), 0);
      body.innerHTML =
        '<div class="toolbar"><span class="muted">共 ' + esc(res.total) + ' 个备份，本页占用 ' + esc(fmtSize(used)) + '</span>' + sizeBar() + '</div>' +
        '<div class="table-wrap"><table><thead><tr><th>文件路径</th><th>大小</th><th>备份时间</th><th>操作</th></tr></thead><tbody>' +
        files
          .map(
            (f) =>
              '<tr><td class="mono">' + esc(f.path) + '</td><td>' + esc(fmtSize(f.size)) + '</td><td class="mono">' + esc(f.modTime) + '</td>' +
              '<td><div class="row-actions"><button type="button" class="btn btn-sm" data-bk-get="' + esc(f.path) + '">📥 下载</button>' +
              '<button type="button" class="btn btn-sm btn-danger" data-bk-del="' + esc(f.path) + '">🗑️ 删除</button></div></td></tr>'
          )
          .join('') +
        '</tbody></table></div>' +
        certPagerHtml(view.page, res.total || 0, view.size, 'bk-page', '个备份');
    }
    $('#bk-size', body).onchange = (ev) => {
      view.size = parseInt(ev.target.value, 10) || 20;
      view.page = 1;
      load();
    };
    bindPagerButtons(body, 'bk-page', view, load);
    body.querySelectorAll('[data-bk-get]').forEach((b) => {
      b.onclick = () => downloadFile(b.getAttribute('data-bk-get'));
    });
    body.querySelectorAll('[data-bk-del]').forEach((b) => {
      b.onclick = async () => {
        const file = b.getAttribute('data-bk-del');
        if (!window.confirm('确认删除备份文件「' + file + '」？将移入回收站，可在回收站中恢复。')) return;
        if (!(await requestOrToast('DELETE', '/api/files?path=' + encodeURIComponent(file) + '&source=cron-backup'))) return;
        toast('备份已移入回收站', 'ok');
        if (files.length === 1 && view.page > 1) view.page -= 1;
        load();
      };
    });
  };
  $('#bk-refresh', box).onclick = () => load();
  load();
}

registerPage('cron', { title: '定时任务', desc: '定时执行脚本或访问网页，查看执行日志', load: renderCron });
