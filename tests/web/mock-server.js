// Development stand-in for the panel: serves web/ like the real binary and
// answers the shell's endpoints from memory (recycle bin from the disk).
// Usage: node mock-server.js ROOT PORT PASSWORD. Not used by the CTest run.
'use strict';
const http = require('http');
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');

const [root, portArg, password] = process.argv.slice(2);
const port = Number(portArg);
const repo = path.resolve(__dirname, '..', '..');
const assets = {
  'xterm.js': path.join(repo, 'node_modules/@xterm/xterm/lib/xterm.js'),
  'xterm.css': path.join(repo, 'node_modules/@xterm/xterm/css/xterm.css'),
  'xterm-fit.js': path.join(repo, 'node_modules/@xterm/addon-fit/lib/addon-fit.js'),
};
const types = { '.js': 'text/javascript', '.css': 'text/css', '.html': 'text/html; charset=utf-8' };
const sessions = new Map();
const audit = [];
let theme = 'indigo';
const recycleDir = path.join(root, 'panel', 'recycle');

function send(res, status, obj, extra) {
  res.writeHead(status, Object.assign({ 'Content-Type': 'application/json' }, extra || {}));
  res.end(JSON.stringify(obj) + '\n');
}
function now() {
  return new Date().toISOString().replace('T', ' ').slice(0, 19);
}
function session(req) {
  const m = /(?:^|;\s*)vq_sid=([^;]+)/.exec(req.headers.cookie || '');
  return m ? sessions.get(m[1]) : undefined;
}
function validId(id) {
  return typeof id === 'string' && id && !/[\\/]/.test(id) && !/[. ]$/.test(id);
}
function listRecycle() {
  let names = [];
  try {
    names = fs.readdirSync(recycleDir);
  } catch (e) {
    return [];
  }
  return names
    .filter((n) => n.endsWith('.json'))
    .map((n) => JSON.parse(fs.readFileSync(path.join(recycleDir, n), 'utf8')))
    .filter((it) => fs.existsSync(path.join(recycleDir, it.id)))
    .sort((a, b) => (a.deletedAt < b.deletedAt ? 1 : -1));
}

async function handle(req, res, body) {
  const url = new URL(req.url, 'http://x');
  const p = url.pathname;
  const m = req.method;
  if (p.startsWith('/assets/')) {
    const name = p.slice(8);
    const file = assets[name] || path.join(repo, 'web', path.basename(name));
    if (!fs.existsSync(file)) return send(res, 404, { ok: false, error: 'not found' });
    res.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
    return res.end(fs.readFileSync(file));
  }
  if (!p.startsWith('/api/')) {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    return res.end(fs.readFileSync(path.join(repo, 'web', 'index.html')));
  }
  let json = null;
  try {
    json = body.length ? JSON.parse(body) : null;
  } catch (e) {
    json = undefined;
  }
  const s = session(req);
  if (p === '/api/session') {
    if (s) return send(res, 200, { ok: true, logged: true, user: s.user, csrf: s.csrf, os: 'windows', title: 'Varnoke', theme });
    return send(res, 200, { ok: true, logged: false, title: 'Varnoke', theme });
  }
  if (p === '/api/login' && m === 'POST') {
    const user = String((json && json.username) || '').trim();
    if (user !== 'admin' || json.password !== password) {
      audit.push({ time: now(), user, ip: '127.0.0.1', action: '登录失败', detail: 'POST /api/login', status: 401 });
      return send(res, 401, { ok: false, error: '账号或密码错误' });
    }
    const id = crypto.randomBytes(16).toString('hex');
    const csrf = crypto.randomBytes(16).toString('hex');
    sessions.set(id, { user, csrf });
    audit.push({ time: now(), user, ip: '127.0.0.1', action: '登录面板', detail: 'POST /api/login', status: 200 });
    return send(res, 200, { ok: true, user, csrf, os: 'windows' }, { 'Set-Cookie': 'vq_sid=' + id + '; Path=/; Max-Age=43200; HttpOnly; SameSite=Lax' });
  }
  const record = (status) => {
    if (m !== 'GET' && m !== 'HEAD') audit.push({ time: now(), user: s ? s.user : '未登录', ip: '127.0.0.1', action: p.startsWith('/api/panel') ? '面板操作' : m + ' ' + p, detail: m + ' ' + req.url, status });
  };
  if (!s) {
    record(401);
    return send(res, 401, { ok: false, error: '未登录或会话已过期' });
  }
  if (m !== 'GET' && req.headers['x-csrf-token'] !== s.csrf) {
    record(403);
    return send(res, 403, { ok: false, error: 'CSRF 校验失败，请刷新页面后重试' });
  }
  const route = m + ' ' + p;
  const reply = (status, obj, extra) => {
    record(status);
    send(res, status, obj, extra);
  };
  switch (route) {
    case 'POST /api/logout':
      sessions.delete([...sessions].find(([, v]) => v === s)[0]);
      return reply(200, { ok: true }, { 'Set-Cookie': 'vq_sid=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax' });
    case 'GET /api/overview':
      return reply(200, {
        ok: true,
        panel: { port, bind: '127.0.0.1', root, version: '1.0.0', os: 'windows/amd64', startedAt: now(), admin: 'admin', title: 'Varnoke', theme },
        services: [],
        dirs: ['panel', 'service', 'www', 'data', 'redis', 'java'].map((k) => ({ key: k, name: k, path: path.join(root, k), exists: fs.existsSync(path.join(root, k)) })),
        siteCount: 0,
        tomcatAppCount: 0,
        mysqlInitialized: false,
      });
    case 'GET /api/audit': {
      let page = parseInt(url.searchParams.get('page'), 10) || 1;
      let size = parseInt(url.searchParams.get('size'), 10) || 50;
      if (page < 1) page = 1;
      if (size < 1 || size > 500) size = 50;
      const all = audit.slice().reverse();
      return reply(200, { ok: true, entries: all.slice((page - 1) * size, page * size), total: all.length, page, size, path: path.join(root, 'panel/logs/audit.log') });
    }
    case 'DELETE /api/audit':
      audit.length = 0;
      return reply(200, { ok: true, message: '操作日志已清空' });
    case 'PUT /api/config/theme':
      theme = json.theme;
      return reply(200, { ok: true, config: { panel: { theme } }, message: '主体样式已保存' });
    case 'POST /api/panel/restart':
      reply(200, { ok: true, message: '面板正在重启' });
      setTimeout(() => {
        sessions.clear();
        server.close();
        server.closeAllConnections();
        setTimeout(() => server.listen(port, '127.0.0.1'), 2500);
      }, 400);
      return;
    case 'GET /api/recycle': {
      const items = listRecycle();
      const page = parseInt(url.searchParams.get('page'), 10) || 1;
      const size = parseInt(url.searchParams.get('size'), 10) || 20;
      return reply(200, { ok: true, items: items.slice((page - 1) * size, page * size), total: items.length, page, size });
    }
    case 'POST /api/recycle/restore': {
      const ids = (json && json.ids) || [];
      if (!ids.length) return reply(400, { ok: false, error: '请选择要恢复的项' });
      for (const id of ids) {
        const meta = JSON.parse(fs.readFileSync(path.join(recycleDir, id + '.json'), 'utf8'));
        const dest = path.join(root, meta.originalPath);
        fs.mkdirSync(path.dirname(dest), { recursive: true });
        fs.renameSync(path.join(recycleDir, id), dest);
        fs.unlinkSync(path.join(recycleDir, id + '.json'));
      }
      return reply(200, { ok: true, message: '已恢复 ' + ids.length + ' 项' });
    }
    case 'DELETE /api/recycle': {
      const ids = ((json && json.ids) || []).filter(validId);
      for (const id of ids) {
        fs.rmSync(path.join(recycleDir, id), { recursive: true, force: true });
        fs.rmSync(path.join(recycleDir, id + '.json'), { force: true });
      }
      return reply(200, { ok: true, message: '已彻底删除 ' + ids.length + ' 项' });
    }
    case 'POST /api/recycle/clear': {
      const n = listRecycle().length;
      fs.rmSync(recycleDir, { recursive: true, force: true });
      fs.mkdirSync(recycleDir, { recursive: true });
      return reply(200, { ok: true, message: '已清空回收站，共 ' + n + ' 项' });
    }
    default:
      return reply(m === 'GET' ? 404 : 405, { ok: false, error: 'not found' });
  }
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => handle(req, res, Buffer.concat(chunks).toString('utf8')).catch((e) => send(res, 500, { ok: false, error: String(e) })));
});
server.listen(port, '127.0.0.1', () => console.log('mock panel on ' + port));
