// Database pages (MySQL and Redis): filled in by the databases subsystem.
'use strict';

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
  // Numbers the key loads, so that the answer of a load overtaken by a newer
  // one (another database, a new scan) is dropped instead of mixed in.
  loadSeq: 0,
};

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
  const seq = ++redisState.loadSeq;
  const list = document.getElementById('rd-keys');
  if (reset) {
    redisState.cursor = '0';
    redisState.keys = [];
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
    if (seq !== redisState.loadSeq) return;
    const area = document.getElementById('rd-keys');
    if (area) area.innerHTML = '<div class="inline-note warn">' + esc(e.message) + '</div>';
    redisShowMore(false);
    return;
  }
  if (seq !== redisState.loadSeq) return;
  redisState.cursor = res.cursor ? String(res.cursor) : '0';
  if (Array.isArray(res.keys)) redisState.keys = redisState.keys.concat(res.keys);
  redisRenderKeys();
  redisShowMore(redisState.cursor !== '0');
}

function redisShowMore(show) {
  const more = document.getElementById('rd-more');
  if (more) more.classList.toggle('hidden', !show);
}

function redisRenderKeys() {
  const area = document.getElementById('rd-keys');
  if (!area) return;
  if (!redisState.keys.length) {
    area.innerHTML = '<div class="empty">当前库没有匹配的键</div>';
    return;
  }
  const rows = redisState.keys.map(
    (k, i) =>
      '<tr><td class="mono">' + esc(k && k.key) + '</td>' +
      '<td><span class="badge blue">' + esc(k && k.type) + '</span></td>' +
      '<td><div class="row-actions">' +
      '<button type="button" class="btn btn-xs" data-rd-view="' + i + '">查看</button>' +
      '<button type="button" class="btn btn-xs btn-danger" data-rd-del="' + i + '">删除</button>' +
      '</div></td></tr>'
  );
  area.innerHTML =
    '<div class="table-wrap"><table><thead><tr><th>键</th><th>类型</th><th style="width:140px">操作</th></tr></thead>' +
    '<tbody>' + rows.join('') + '</tbody></table></div>';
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

function redisPairTable(head, pairs) {
  return (
    '<div class="table-wrap"><table><thead><tr><th>' + esc(head[0]) + '</th><th>' + esc(head[1]) + '</th></tr></thead><tbody>' +
    pairs.map(([a, b]) => '<tr><td class="mono">' + esc(a) + '</td><td class="mono">' + esc(b) + '</td></tr>').join('') +
    '</tbody></table></div>'
  );
}

function redisValueHtml(type, value) {
  if (value === null || value === undefined) return '<span class="muted">（空）</span>';
  if (type === 'string') return '<div class="value-box">' + esc(value) + '</div>';
  const list = Array.isArray(value) ? value : [];
  if (type === 'hash') {
    if (!list.length) return '<div class="empty">空 Hash</div>';
    return redisPairTable(['field', 'value'], redisPairs(list));
  }
  if (type === 'zset') return redisPairTable(['member', 'score'], redisPairs(list));
  if (!list.length) return '<div class="empty">' + esc('空 ' + type) + '</div>';
  return '<div class="value-box">' + list.map((v) => esc(v)).join('\n') + '</div>';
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
    kv('键', res.key) + kv('类型', res.type) + kv('TTL', redisTTLText(res.ttl)) +
    '<div class="sub-title">值</div>' + redisValueHtml(res.type, res.value);
  const foot =
    (res.type === 'string' ? '<button type="button" id="rd-edit" class="btn">编辑</button>' : '') +
    '<button type="button" id="rd-view-del" class="btn btn-danger">删除</button>' +
    '<button type="button" class="btn btn-ghost" data-close>关闭</button>';
  const box = openModal('键详情', body, foot, true);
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
  if (!(await confirmDialog('删除键', '确定删除键 ' + key + ' 吗？'))) return;
  const res = await requestOrToast('DELETE', '/api/redis/key?db=' + redisState.db + '&key=' + encodeURIComponent(key));
  if (!res) return;
  toast(res.message || '已删除', 'ok');
  loadRedisKeys(true);
}

function openRedisEdit(key, value) {
  const editing = key !== '';
  const body =
    '<div class="field"><label>键名</label><input id="rd-ed-key"' + (editing ? ' readonly' : '') + '></div>' +
    '<div class="field"><label>TTL（秒，0 表示不过期）</label><input id="rd-ed-ttl" type="number" min="0" value="0"></div>' +
    '<div class="field"><label>值（字符串）</label>' +
    '<textarea id="rd-ed-value" class="editor" spellcheck="false" style="min-height:140px"></textarea></div>' +
    '<div class="inline-note">此编辑器写入 string 类型键；其它类型请在详情中查看。</div>';
  const foot =
    '<button type="button" class="btn btn-ghost" data-close>取消</button>' +
    '<button type="button" id="rd-ed-save" class="btn btn-primary">保存</button>';
  const box = openModal(editing ? '编辑键' : '新建键', body, foot);
  // Set as properties, not markup: a textarea's markup drops a leading line
  // break of its value.
  $('#rd-ed-key', box).value = key;
  $('#rd-ed-value', box).value = value;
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
    const body = { db: redisState.db, key: name, value: $('#rd-ed-value', box).value, ttl };
    if (!(await requestOrToast('PUT', '/api/redis/key', body))) return;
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
