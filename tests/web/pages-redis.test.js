// The Redis page against a real redis-server with a password: the database
// choice, pattern scans batch by batch with "加载更多", the key dialog for
// every type, the string editor, deletion, flushing one database, keys and
// values of any bytes, and what a failed request shows.
'use strict';
const assert = require('assert/strict');
const fs = require('fs');
const net = require('net');
const crypto = require('crypto');
const { spawn } = require('child_process');
const { freePort, loginOk } = require('./harness');
const { withPage, api, toastText, clearToasts, sleep } = require('./pages-fixture');

const REDIS_SERVER = '/usr/bin/redis-server';

// One redis-server for the tests of this file, ended when the run ends.
let redis = null;

async function startRedis() {
  if (redis) return redis;
  const port = await freePort();
  const password = 'pw-' + crypto.randomBytes(6).toString('hex');
  const child = spawn(REDIS_SERVER, ['--port', String(port), '--bind', '127.0.0.1', '--save', '', '--requirepass', password], {
    stdio: 'ignore',
  });
  redis = { port, password, child };
  for (let i = 0; i < 100; i++) {
    try {
      await redisRun([['PING']]);
      return redis;
    } catch (e) {
      await sleep(100);
    }
  }
  throw new Error('redis-server did not come up on ' + port);
}

process.on('exit', () => {
  if (redis) redis.child.kill('SIGKILL');
});

function encodeCommand(args) {
  const parts = [Buffer.from('*' + args.length + '\r\n')];
  for (const a of args) {
    const b = Buffer.isBuffer(a) ? a : Buffer.from(String(a));
    parts.push(Buffer.from('$' + b.length + '\r\n'), b, Buffer.from('\r\n'));
  }
  return Buffer.concat(parts);
}

// Sends the commands (authenticated) and QUIT on one connection and gives
// everything the server answered once it has closed the connection.
function redisRun(commands) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(redis.port, '127.0.0.1');
    const chunks = [];
    sock.on('data', (d) => chunks.push(d));
    sock.on('error', reject);
    sock.on('close', () => resolve(Buffer.concat(chunks).toString('latin1')));
    sock.write(Buffer.concat([['AUTH', redis.password], ...commands, ['QUIT']].map(encodeCommand)));
  });
}

async function pointPanelAt(page, port, password) {
  await api(page, 'PUT', '/api/config/redis', { port, password, maxMemory: '', policy: 'allkeys-lru', extra: '' });
}

async function openRedisPage(page, panel) {
  await loginOk(page, panel);
  await pointPanelAt(page, redis.port, redis.password);
  await page.click('#nav [data-page="redis"]');
  await page.waitForSelector('#rd-keys');
}

// Waits until a key load has finished and gives the keys shown.
async function shownKeys(page) {
  await page.waitForFunction(() => {
    const area = document.getElementById('rd-keys');
    return area && !area.querySelector('.loading');
  });
  return page.$$eval('#rd-keys tbody tr td:first-child', (tds) => tds.map((td) => td.textContent));
}

// "加载更多" once, waiting for its batch to be shown.
async function loadMore(page) {
  const answered = page.waitForResponse((r) => r.url().includes('/api/redis/keys'));
  await page.click('#rd-more');
  await answered;
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  return shownKeys(page);
}

// Every batch of the scan on show, to its end.
async function loadAll(page) {
  let keys = await shownKeys(page);
  for (let i = 0; i < 200 && (await moreShown(page)); i++) keys = await loadMore(page);
  return keys;
}

async function moreShown(page) {
  return page.$eval('#rd-more', (b) => !b.classList.contains('hidden'));
}

async function infoRows(page) {
  await page.waitForFunction(() => !document.querySelector('#rd-info .loading'));
  return page.$$eval('#rd-info .kv', (rows) => rows.map((r) => [r.querySelector('.k').textContent, r.querySelector('.v').textContent]));
}

async function clickRow(page, key, label) {
  const rows = await page.$$('#rd-keys tbody tr');
  for (const row of rows) {
    if ((await row.$eval('td', (td) => td.textContent)) !== key) continue;
    const btn = await row.$('button:text-is("' + label + '")');
    await btn.click();
    return;
  }
  throw new Error('no row for key ' + key);
}

async function confirm(page, yes) {
  await page.waitForSelector('#cf-yes');
  await page.click(yes ? '#cf-yes' : '#cf-no');
}

// Every key of database 0 on show.
async function scanEverything(page) {
  await page.selectOption('#rd-db', '0');
  await page.fill('#rd-pattern', '*');
  await page.click('#rd-scan');
  await shownKeys(page);
}

// Opens a key's dialog and gives its notes, table cells and buttons.
async function openKeyDialog(page, key) {
  await clickRow(page, key, '查看');
  await page.waitForSelector('#modal .modal-box');
  return page.$eval('#modal .modal-box', (box) => ({
    notes: Array.from(box.querySelectorAll('.inline-note')).map((n) => n.textContent),
    cells: Array.from(box.querySelectorAll('td')).map((td) => td.textContent),
    buttons: Array.from(box.querySelectorAll('.modal-foot button')).map((b) => b.textContent),
  }));
}

const HOSTILE = '<img src=x onerror="window.__xss=1">';

// A test of this file: skipped without redis-server, run on the Redis page
// over a data set of its own.
function redisTest(name, seed, body) {
  return {
    name,
    fn: async (ctx) => {
      if (!fs.existsSync(REDIS_SERVER)) {
        ctx.skip = 'redis-server is not installed';
        return;
      }
      await startRedis();
      await redisRun([['FLUSHALL'], ...seed]);
      await withPage(ctx.browser, ctx.panel, async (page) => {
        await openRedisPage(page, ctx.panel);
        await body(page, ctx);
      });
    },
  };
}

function numberedKeys(n, prefix) {
  return Array.from({ length: n }, (_, i) => ['SET', prefix + i, 'v' + i]);
}

module.exports = [
  redisTest(
    'redis: scans batch by batch, filters by pattern and keeps the database and pattern',
    [...numberedKeys(250, 'user:'), ['HSET', 'other:hash', 'f', 'v'], ['SELECT', '3'], ['SET', 'user:in3', 'x']],
    async (page) => {
      assert.equal(await page.textContent('#page-title'), 'Redis 数据');
      assert.equal(await page.textContent('#page-desc'), 'Redis 键值浏览与维护');
      const options = await page.$$eval('#rd-db option', (els) => els.map((e) => e.textContent));
      assert.deepEqual(options, Array.from({ length: 16 }, (_, i) => 'DB ' + i));
      assert.equal(await page.getAttribute('#rd-pattern', 'placeholder'), '匹配模式，例如 user:*');

      const info = await infoRows(page);
      assert.deepEqual(
        info.map((r) => r[0]),
        ['Redis 版本', '运行模式', '端口', '已用内存', '连接客户端', '总命令数', '当前库键数', '运行时长(秒)']
      );
      assert.match(info[0][1], /^\d+\.\d+/);
      assert.equal(info[1][1], 'standalone');
      assert.equal(info[2][1], String(redis.port));
      assert.equal(info[6][1], '251');

      // The first batch, then "加载更多" until the server's cursor is back at 0.
      let keys = await shownKeys(page);
      assert.ok(keys.length > 0 && keys.length < 251, 'one batch: ' + keys.length);
      assert.equal(await moreShown(page), true);
      keys = await loadAll(page);
      assert.equal(await moreShown(page), false);
      assert.equal(new Set(keys).size, 251);
      assert.equal(await page.$eval('#rd-keys tbody tr .badge.blue', (b) => b.textContent), keys[0].startsWith('user:') ? 'string' : 'hash');

      // A pattern with Enter, then an empty field scans everything again.
      await page.fill('#rd-pattern', '  user:1?  ');
      await page.press('#rd-pattern', 'Enter');
      keys = await loadAll(page);
      assert.deepEqual(keys.sort(), Array.from({ length: 10 }, (_, i) => 'user:1' + i).sort());

      // Another database: the key list changes, the information box waits
      // for "刷新信息".
      await page.selectOption('#rd-db', '3');
      keys = await loadAll(page);
      assert.deepEqual(keys, []);
      assert.equal(await page.textContent('#rd-keys .empty'), '当前库没有匹配的键');
      assert.equal((await infoRows(page))[6][1], '251');
      await page.fill('#rd-pattern', '');
      await page.click('#rd-scan');
      assert.deepEqual(await shownKeys(page), ['user:in3']);
      await page.fill('#rd-pattern', 'user:*');
      await page.press('#rd-pattern', 'Enter');
      assert.deepEqual(await shownKeys(page), ['user:in3']);
      await page.click('#rd-refresh');
      await page.waitForFunction(() => {
        const v = document.querySelectorAll('#rd-info .kv .v');
        return v.length === 8 && v[6].textContent === '1';
      });

      // Leaving and coming back shows DB 3 and the pattern again.
      await page.click('#nav [data-page="audit"]');
      await page.waitForSelector('#content .card');
      await page.click('#nav [data-page="redis"]');
      assert.deepEqual(await shownKeys(page), ['user:in3']);
      assert.equal(await page.inputValue('#rd-db'), '3');
      assert.equal(await page.inputValue('#rd-pattern'), 'user:*');
    }
  ),
  redisTest(
    'redis: the key dialog, the string editor, deletion and flush',
    [
      ['HSET', 'h', 'field1', HOSTILE],
      ['HSET', 'h', 'f2', 'v2'],
      ['RPUSH', 'l', 'one', 'two'],
      ['SADD', 's', 'only'],
      ['ZADD', 'z', '0.5', 'm0', '1.5', 'm1', '2.5', 'm2'],
      ['SET', 'str', 'before'],
      ['EXPIRE', 'str', '500'],
      ['XADD', 'stream', '*', 'a', '1'],
      ['SET', HOSTILE, '1'],
      // A key and a value holding bytes that are not UTF-8.
      [Buffer.from('SET'), Buffer.from([0x62, 0x3a, 0xff, 0x3c]), Buffer.from('x')],
      [Buffer.from('SET'), Buffer.from('bin'), Buffer.from([0x76, 0xfe, 0x3c, 0x62, 0x3e, 0xc3])],
    ],
    async (page) => {
      await page.selectOption('#rd-db', '0');
      await page.fill('#rd-pattern', '');
      await page.click('#rd-scan');
      const keys = await shownKeys(page);
      // A key's byte that is not text is named exactly, shown as \xHH.
      assert.deepEqual(keys.slice().sort(), ['b:\\xFF<', 'bin', 'h', 'l', 's', 'str', 'stream', 'z', HOSTILE].sort());

      const view = async (key) => {
        await clickRow(page, key, '查看');
        await page.waitForSelector('#modal .modal-box');
        return page.$eval('#modal .modal-box', (box) => ({
          title: box.querySelector('h3').textContent,
          rows: Array.from(box.querySelectorAll('.kv')).map((r) => [r.querySelector('.k').textContent, r.querySelector('.v').textContent]),
          cells: Array.from(box.querySelectorAll('td')).map((td) => td.textContent),
          valueBox: (box.querySelector('.value-box') || {}).textContent,
          empty: (box.querySelector('.muted') || box.querySelector('.empty') || {}).textContent,
          buttons: Array.from(box.querySelectorAll('.modal-foot button')).map((b) => b.textContent),
        }));
      };
      const close = () => page.click('#modal .modal-close');

      let d = await view('h');
      assert.equal(d.title, '键详情');
      assert.deepEqual(d.rows, [['键', 'h'], ['类型', 'hash'], ['TTL', '永不过期']]);
      assert.deepEqual(d.cells, ['field1', HOSTILE, 'f2', 'v2']);
      assert.deepEqual(d.buttons, ['删除', '关闭']);
      assert.equal(await page.$('#modal img'), null, 'markup from the server stays text');
      await close();
      d = await view('z');
      assert.deepEqual(d.cells, ['m0', '0.5', 'm1', '1.5', 'm2', '2.5']);
      await close();
      d = await view('l');
      assert.equal(d.valueBox, 'one\ntwo');
      await close();
      d = await view('stream');
      assert.equal(d.cells.length, 2);
      assert.equal(d.cells[1], 'a = 1');
      await close();
      d = await view('bin');
      assert.equal(d.valueBox, 'v\uFFFD<b>\uFFFD');
      await close();
      d = await view(HOSTILE);
      assert.deepEqual(d.rows[0], ['键', HOSTILE]);
      await close();
      d = await view('str');
      assert.equal(d.valueBox, 'before');
      assert.match(d.rows[2][1], /^\d+ 秒$/);
      assert.deepEqual(d.buttons, ['编辑', '删除', '关闭']);

      // Editing keeps the key, starts the TTL at 0 and so drops the expiry.
      await page.click('#rd-edit');
      await page.waitForSelector('#rd-ed-key');
      assert.equal(await page.textContent('#modal h3'), '编辑键');
      assert.equal(await page.getAttribute('#rd-ed-key', 'readonly'), '');
      assert.equal(await page.inputValue('#rd-ed-ttl'), '0');
      assert.equal(await page.inputValue('#rd-ed-value'), 'before');
      await page.waitForSelector('#modal .ln-editor textarea#rd-ed-value');
      await page.fill('#rd-ed-value', '\nafter <b>');
      await clearToasts(page);
      await page.click('#rd-ed-save');
      assert.equal(await toastText(page, 'ok'), '已保存');
      let got = await api(page, 'GET', '/api/redis/key?db=0&key=str');
      assert.equal(got.value, '\nafter <b>');
      assert.equal(got.ttl, -1);

      // A new key: an empty name is refused on the page, a TTL sticks.
      await page.click('#rd-new');
      await page.waitForSelector('#rd-ed-key');
      assert.equal(await page.textContent('#modal h3'), '新建键');
      await clearToasts(page);
      await page.click('#rd-ed-save');
      assert.equal(await toastText(page, 'err'), '键名不能为空');
      assert.ok(await page.$('#rd-ed-key'), 'the editor stays open');
      await page.fill('#rd-ed-key', '  fresh  ');
      await page.fill('#rd-ed-ttl', '100');
      await page.fill('#rd-ed-value', 'new value');
      await page.click('#rd-ed-save');
      await page.waitForSelector('#rd-ed-key', { state: 'detached' });
      got = await api(page, 'GET', '/api/redis/key?db=0&key=fresh');
      assert.equal(got.value, 'new value');
      assert.ok(got.ttl > 0 && got.ttl <= 100, 'ttl ' + got.ttl);
      assert.ok((await shownKeys(page)).includes('fresh'));

      // Deleting: the close mark does nothing, "确定" deletes.
      await clickRow(page, 'l', '删除');
      await page.waitForSelector('#cf-yes');
      assert.equal(await page.textContent('#modal .confirm-text'), '确定删除键 l 吗？');
      await page.click('#modal .modal-close');
      await sleep(200);
      assert.ok((await shownKeys(page)).includes('l'));
      await clickRow(page, 'l', '删除');
      await clearToasts(page);
      await confirm(page, true);
      assert.equal(await toastText(page, 'ok'), '已删除');
      await page.waitForFunction(() => !Array.from(document.querySelectorAll('#rd-keys td.mono')).some((td) => td.textContent === 'l'));
      // The key that is not UTF-8 opens and is deleted by its own bytes.
      d = await view('b:\\xFF<');
      assert.deepEqual(d.rows[0], ['键', 'b:\\xFF<']);
      assert.equal(d.valueBox, 'x');
      await close();
      await clickRow(page, 'b:\\xFF<', '删除');
      await page.waitForSelector('#cf-yes');
      assert.equal(await page.textContent('#modal .confirm-text'), '确定删除键 b:\\xFF< 吗？');
      await clearToasts(page);
      await confirm(page, true);
      assert.equal(await toastText(page, 'ok'), '已删除');
      await page.waitForFunction(() => !Array.from(document.querySelectorAll('#rd-keys td.mono')).some((td) => td.textContent === 'b:\\xFF<'));

      // Flushing asks about the database shown and empties only it.
      await redisRun([['SELECT', '5'], ['SET', 'five', '5']]);
      await page.selectOption('#rd-db', '5');
      assert.deepEqual(await shownKeys(page), ['five']);
      await page.click('#rd-flush');
      await page.waitForSelector('#cf-yes');
      assert.equal(await page.textContent('#modal .confirm-text'), '确定清空 DB 5 的全部键吗？该操作不可恢复。');
      await clearToasts(page);
      await confirm(page, true);
      assert.equal(await toastText(page, 'ok'), '当前库已清空');
      assert.deepEqual(await shownKeys(page), []);
      assert.equal((await api(page, 'GET', '/api/redis/info?db=0')).dbsize, 8);
      assert.equal(await page.evaluate(() => window.__xss), undefined);
    }
  ),
  redisTest(
    'redis: a binary string opens read-only, a hash of 100,000 fields draws only the rows in view',
    [
      [Buffer.from('SET'), Buffer.from('png'), Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0xff])],
      ['SET', 'plain', 'text'],
      ['SET', 'big', 'a'.repeat(5 << 20)],
      ['RPUSH', 'long', ...Array.from({ length: 150 }, (_, i) => 'e' + i)],
      ...Array.from({ length: 100 }, (_, b) => ['HSET', 'wide', ...Array.from({ length: 1000 }, (_, i) => ['f' + (b * 1000 + i), 'v' + (b * 1000 + i)]).flat()]),
    ],
    async (page) => {
      await scanEverything(page);
      const open = (key) => openKeyDialog(page, key);
      let d = await open('png');
      assert.deepEqual(d.buttons, ['删除', '关闭'], 'no editor for bytes the page cannot keep');
      assert.equal(d.notes.length, 1);
      assert.match(d.notes[0], /不是有效的 UTF-8 文本.*只读/);
      await page.click('#modal .modal-close');
      d = await open('plain');
      assert.deepEqual(d.buttons, ['编辑', '删除', '关闭']);
      assert.deepEqual(d.notes, []);
      await page.click('#modal .modal-close');
      // A string too large to come back in a request is not offered for
      // editing, and its long text is drawn cut.
      d = await open('big');
      assert.deepEqual(d.buttons, ['删除', '关闭']);
      assert.deepEqual(d.notes, ['该值过大，超过请求上限，无法在此编辑。', '值较长，仅绘制前 200000 个字符。']);
      assert.equal((await page.textContent('#modal .value-box')).length, 200000);
      await page.click('#modal .modal-close');
      // A list says how much of it is shown, as hashes and sets do.
      d = await open('long');
      assert.deepEqual(d.notes, ['该键共 150 个元素，过大无法全部显示，仅显示前 100 个。']);
      await page.click('#modal .modal-close');

      await open('wide');
      const drawn = () => page.$$eval('#modal tbody tr:not(.db-pad)', (trs) => trs.map((tr) => tr.children[0].textContent));
      let rows = await drawn();
      assert.ok(rows.length > 0 && rows.length < 200, 'rows drawn: ' + rows.length);
      const last = await api(page, 'GET', '/api/redis/key?db=0&key=wide');
      assert.equal(last.value.length, 200000);
      assert.equal(last.truncated, false);
      const lastField = last.value[last.value.length - 2];
      await page.$eval('#modal .db-rows', (box) => {
        box.scrollTop = box.scrollHeight;
      });
      await page.waitForFunction(
        (f) => Array.from(document.querySelectorAll('#modal tbody tr:not(.db-pad)')).some((tr) => tr.children[0].textContent === f),
        lastField
      );
      rows = await drawn();
      assert.ok(rows.length < 200, 'rows drawn after the scroll: ' + rows.length);
      await page.click('#modal .modal-close');
    }
  ),
  redisTest(
    'redis: a list past the byte bound says it is cut; streams, CR LF, a new key over an old one, bytes in key names',
    [
      ['RPUSH', 'huge', ...Array.from({ length: 9 }, (_, i) => String.fromCharCode(97 + i).repeat(2 << 20))],
      ['XADD', 'events', '1-1', 'a', '1', 'b', '2'],
      ['SET', 'crlf', 'one\r\ntwo\r\n'],
      ['SET', 'lonecr', 'a\rb\nc'],
      ['HSET', 'taken', 'f', 'v'],
      [Buffer.from('SET'), Buffer.from([0x6e, 0x75, 0x6c, 0x00]), Buffer.from('byte')],
      ['SET', 'nul\\x00', 'text'],
    ],
    async (page) => {
      await scanEverything(page);
      const open = (key) => openKeyDialog(page, key);
      const close = () => page.click('#modal .modal-close');

      // The byte 00 and the four characters \x00 read alike but are drawn apart.
      const nulRows = await page.$$eval('#rd-keys tbody tr td:first-child', (tds) =>
        tds.filter((td) => td.textContent === 'nul\\x00').map((td) => td.querySelectorAll('.rd-byte').length)
      );
      assert.deepEqual(nulRows.sort(), [0, 1]);

      let d = await open('huge');
      assert.deepEqual(d.notes, ['该键共 9 个元素，过大无法全部显示，仅显示前 8 个。']);
      await close();

      d = await open('events');
      assert.deepEqual(d.cells, ['1-1', 'a = 1\nb = 2']);
      await close();

      // CR LF comes back as it was, saved unchanged or edited.
      d = await open('crlf');
      assert.deepEqual(d.buttons, ['编辑', '删除', '关闭']);
      await page.click('#rd-edit');
      await page.waitForSelector('#rd-ed-value');
      await page.click('#rd-ed-save');
      await page.waitForSelector('#rd-ed-key', { state: 'detached' });
      assert.equal((await api(page, 'GET', '/api/redis/key?db=0&key=crlf')).value, 'one\r\ntwo\r\n');
      await shownKeys(page);
      await open('crlf');
      await page.click('#rd-edit');
      await page.waitForSelector('#rd-ed-value');
      await page.fill('#rd-ed-value', 'one\ntwo\nthree');
      await page.click('#rd-ed-save');
      await page.waitForSelector('#rd-ed-key', { state: 'detached' });
      assert.equal((await api(page, 'GET', '/api/redis/key?db=0&key=crlf')).value, 'one\r\ntwo\r\nthree');
      await shownKeys(page);
      // A lone CR cannot pass a text box: read-only.
      d = await open('lonecr');
      assert.deepEqual(d.buttons, ['删除', '关闭']);
      assert.ok(d.notes.some((n) => n.includes('单独的回车符')), d.notes.join('|'));
      await close();

      // A new key named as an existing one is refused, naming its type, and
      // written over only on a second, confirmed save.
      await page.click('#rd-new');
      await page.waitForSelector('#rd-ed-key');
      await page.fill('#rd-ed-key', 'taken');
      await page.fill('#rd-ed-value', 'now a string');
      await page.click('#rd-ed-save');
      await page.waitForSelector('#rd-ed-exists .inline-note');
      assert.match(await page.textContent('#rd-ed-exists'), /^键已存在（类型 hash），未覆盖/);
      assert.equal(await page.textContent('#rd-ed-save'), '覆盖保存');
      assert.equal((await api(page, 'GET', '/api/redis/key?db=0&key=taken')).type, 'hash');
      await page.click('#rd-ed-save');
      await page.waitForSelector('#rd-ed-key', { state: 'detached' });
      const now = await api(page, 'GET', '/api/redis/key?db=0&key=taken');
      assert.equal(now.type, 'string');
      assert.equal(now.value, 'now a string');
    }
  ),
  redisTest('redis: failed loads show in their own boxes and hide "加载更多"', numberedKeys(300, 'k'), async (page) => {
    await page.selectOption('#rd-db', '0');
    await page.fill('#rd-pattern', '*');
    await page.click('#rd-scan');
    await shownKeys(page);
    assert.equal(await moreShown(page), true);

    await pointPanelAt(page, redis.port, 'wrong-password');
    await page.click('#rd-more');
    await page.waitForSelector('#rd-keys .inline-note.warn');
    assert.match(await page.textContent('#rd-keys .inline-note.warn'), /^无法连接 Redis: WRONGPASS/);
    assert.equal(await moreShown(page), false);
    await page.click('#rd-refresh');
    await page.waitForSelector('#rd-info .inline-note.warn');
    assert.match(await page.textContent('#rd-info .inline-note.warn'), /^无法连接 Redis: WRONGPASS/);

    // A key view that fails opens no dialog and says why.
    await pointPanelAt(page, redis.port, redis.password);
    await page.click('#rd-scan');
    await shownKeys(page);
    await redisRun([['DEL', 'k0']]);
    await page.evaluate(() => showRedisKey('k0'));
    assert.equal(await toastText(page, 'err'), 'key 不存在');
    assert.equal(await page.$('#modal .modal-box'), null);

    // Back to the panel's default, for the tests that follow.
    await pointPanelAt(page, 6379, '');
  }),
];
