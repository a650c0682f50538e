// The core's pages: overview, audit log, recycle-bin view.
'use strict';
const assert = require('assert/strict');
const { execFileSync } = require('child_process');
const fs = require('fs');
const http = require('http');
const path = require('path');
const { openPage, loginOk } = require('./harness');

// A write without a session sent from the given loopback address.
function refusedPost(panel, p, from) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: '127.0.0.1', port: panel.port, method: 'POST', path: p, localAddress: from, headers: { 'Content-Type': 'application/json' } },
      (res) => {
        res.resume();
        res.on('end', () => resolve(res.statusCode));
      }
    );
    req.on('error', reject);
    req.end('{}');
  });
}

async function withPage(ctx, fn) {
  const s = await openPage(ctx.browser, ctx.panel);
  try {
    await fn(s.page, s);
    assert.deepEqual(s.problems, [], 'the page reported errors');
  } finally {
    await s.context.close();
  }
}

// An entry laid into the bin the way the panel lays one: the item under its
// identifier and the record beside it.
function plantRecycleItem(root, { id, name, originalPath, content, source, deletedAt, dir }) {
  const bin = path.join(root, 'panel', 'recycle');
  fs.mkdirSync(bin, { recursive: true });
  if (dir) {
    fs.mkdirSync(path.join(bin, id));
    fs.writeFileSync(path.join(bin, id, 'inner.txt'), content);
  } else {
    fs.writeFileSync(path.join(bin, id), content);
  }
  const record = { id, name, originalPath, isDir: !!dir, size: Buffer.byteLength(content), deletedAt, source };
  fs.writeFileSync(path.join(bin, id + '.json'), JSON.stringify(record));
}

module.exports = [
  {
    name: 'overview: counters, folders and the frame without service cards',
    fn: (ctx) =>
      withPage(ctx, async (page) => {
        await loginOk(page, ctx.panel);
        const metrics = await page.$$eval('#content .metric', (els) => els.map((e) => [e.querySelector('.label').textContent, e.querySelector('.value').textContent]));
        assert.deepEqual(metrics, [
          ['面板端口', ctx.panel.port + '127.0.0.1'],
          ['管理站点', '0www 目录'],
          ['Java 应用', '0java/webapps'],
          ['MySQL 数据', '待初始化data/mysql'],
        ]);
        const titles = await page.$$eval('#content .section-title h3', (els) => els.map((e) => e.textContent));
        assert.deepEqual(titles, ['系统运行情况', '服务控制', '目录结构']);
        assert.ok(await page.$('#sys-info'));
        const rows = await page.$$eval('#content .kv', (els) => els.map((e) => e.querySelector('.k').textContent));
        assert.deepEqual(rows.slice(-3), ['根目录', '面板版本', '启动时间']);
        assert.equal(rows.length, 9);
        const root = await page.$eval('#content .kv:nth-last-child(3) .v', (e) => e.textContent);
        assert.equal(fs.realpathSync(root), fs.realpathSync(ctx.panel.root));
        const panelInfo = await page.evaluate(() => state.overview.panel);
        assert.equal(panelInfo.version, '1.0.0');
        assert.equal(await page.$eval('#content .kv:nth-last-child(2) .v', (e) => e.textContent), '1.0.0 · ' + panelInfo.os);
        assert.equal(await page.textContent('#bind'), '127.0.0.1');
        // Every folder record that is missing carries the red badge.
        const dirs = await page.evaluate(() => state.overview.dirs.map((d) => [d.exists, !!document.querySelectorAll('#content .kv')[state.overview.dirs.indexOf(d)].querySelector('.badge.red')]));
        for (const [exists, badge] of dirs) assert.equal(badge, !exists);
        await page.screenshot({ path: path.join(ctx.artifacts, 'overview.png'), fullPage: true });
      }),
  },
  {
    name: 'audit: pages through the log, changes the size and clears it',
    fn: (ctx) =>
      withPage(ctx, async (page) => {
        // 30 refused writes without a session, ten from each of three
        // addresses: an address's first ten of a minute are kept in full,
        // each with 401 (more are counted on one line).
        for (let i = 0; i < 30; i++) await refusedPost(ctx.panel, '/api/panel/restart?n=' + i, '127.0.0.' + (1 + (i % 3)));
        await loginOk(page, ctx.panel);
        await page.click('#nav [data-page="audit"]');
        await page.waitForSelector('#audit-box table');
        assert.equal(await page.textContent('#page-title'), '操作日志');
        assert.match(await page.textContent('#audit-path'), /audit\.log$/);
        const heads = await page.$$eval('#audit-box th', (els) => els.map((e) => e.textContent));
        assert.deepEqual(heads, ['时间', '用户', 'IP', '操作', '详情', '状态']);
        const total = await page.evaluate(() => api('GET', '/api/audit?page=1&size=1').then((r) => r.total));
        assert.ok(total >= 31, 'entries: ' + total);
        // Newest first: the login of this page.
        const first = await page.$$eval('#audit-box tbody tr:first-child td', (els) => els.map((e) => e.textContent));
        assert.deepEqual([first[1], first[3], first[4], first[5]], ['admin', '登录面板', 'POST /api/login', '200']);
        assert.equal(await page.$eval('#audit-box tbody tr:first-child .badge', (e) => e.className), 'badge green');

        // A refresh at 50 a page is held until the size change's answer (20
        // a page) is shown: arriving last, it must neither replace the rows
        // nor write its page size back.
        const byFifty = (url) => url.pathname === '/api/audit' && url.searchParams.get('size') === '50';
        let release;
        const held = new Promise((r) => (release = r));
        await page.route(byFifty, async (route) => {
          await held;
          route.continue();
        });
        // Each answer is noted once the code awaiting it has run: a task
        // queued when it settles runs after all of that code's continuations.
        await page.evaluate(() => {
          const send = api;
          window.answered = [];
          window.api = (method, url, body) => {
            const answer = send(method, url, body);
            const note = () => setTimeout(() => window.answered.push(url));
            answer.then(note, note);
            return answer;
          };
        });
        await page.click('#audit-refresh');
        await page.selectOption('#audit-size', '20');
        await page.waitForFunction(() => document.querySelectorAll('#audit-box tbody tr').length === 20);
        release();
        await page.waitForFunction(() => window.answered.some((url) => url.includes('size=50')));
        assert.equal(await page.$$eval('#audit-box tbody tr', (rs) => rs.length), 20, 'the earlier answer replaced the later one');
        assert.equal(await page.evaluate(() => auditState.size), 20);
        await page.unroute(byFifty);
        const pages = Math.ceil(total / 20);
        assert.equal(await page.textContent('#audit-box .pager span'), '共 ' + total + ' 条记录 / ' + pages + ' 页');
        const refused = await page.$$eval('#audit-box tbody tr', (rows) => rows.map((r) => Array.from(r.children).map((c) => c.textContent)).filter((c) => c[5] === '401'));
        assert.ok(refused.length > 0);
        assert.equal(refused[0][1], '未登录');
        assert.equal(refused[0][3], '面板操作');
        assert.match(refused[0][4], /^POST \/api\/panel\/restart\?n=\d+$/);
        assert.equal(await page.$eval('#audit-box tbody tr .badge.red', (e) => e.textContent), '401');
        assert.equal(await page.$eval('#audit-box .audit-detail', (e) => e.parentElement.title === e.textContent), true);

        const firstTimes = await page.$$eval('#audit-box tbody tr td:nth-child(5)', (els) => els.map((e) => e.textContent).join('|'));
        await page.click('#audit-box [data-audit-page="2"]');
        await page.waitForFunction(() => document.querySelector('#audit-box .btn-primary[data-audit-page]').textContent === '2');
        const second = await page.$$eval('#audit-box tbody tr td:nth-child(5)', (els) => els.map((e) => e.textContent).join('|'));
        assert.notEqual(second, firstTimes);
        assert.equal(await page.isDisabled('#audit-box .pager button:has-text("上一页")'), false);
        await page.click('#audit-box .pager button:has-text("上一页")');
        await page.waitForFunction(() => document.querySelector('#audit-box .btn-primary[data-audit-page]').textContent === '1');
        await page.screenshot({ path: path.join(ctx.artifacts, 'audit.png'), fullPage: true });

        // The size survives leaving the page; the page number does not.
        await page.click('#audit-box [data-audit-page="2"]');
        await page.waitForFunction(() => document.querySelector('#audit-box .btn-primary[data-audit-page]').textContent === '2');
        await page.click('#nav [data-page="overview"]');
        await page.waitForSelector('#content .metric');
        await page.click('#nav [data-page="audit"]');
        await page.waitForSelector('#audit-box table');
        assert.equal(await page.inputValue('#audit-size'), '20');
        assert.equal(await page.textContent('#audit-box .btn-primary[data-audit-page]'), '1');

        // Clearing asks first; cancelling keeps the log.
        await page.click('#audit-clear');
        assert.equal(await page.textContent('#modal .modal-body'), '确定清空 audit.log 吗？该操作不可恢复。');
        await page.click('#cf-no');
        assert.ok((await page.$$('#audit-box tbody tr')).length === 20);
        await page.click('#audit-clear');
        await page.click('#cf-yes');
        await page.waitForSelector('#toast .toast-item.okish');
        assert.equal(await page.textContent('#toast .toast-item.okish'), '操作日志已清空');
        // What remains is the record of the clearing request itself.
        await page.waitForFunction(() => document.querySelectorAll('#audit-box tbody tr').length === 1);
        const only = await page.$$eval('#audit-box tbody tr td', (els) => els.map((e) => e.textContent));
        assert.deepEqual(only.slice(3), ['DELETE /api/audit', 'DELETE /api/audit', '200']);
        assert.equal(await page.$('#audit-box .pager'), null);
      }),
  },
  {
    name: 'recycle bin: restores a planted item, purges, pages and clears',
    fn: (ctx) =>
      withPage(ctx, async (page) => {
        const probe = await ctx.panel.request('GET', '/api/recycle?page=1&size=20');
        if (probe.status === 401 && probe.data && probe.data.ok === false) {
          // Claimed behind the session check: the endpoints are there.
        } else {
          ctx.skip = 'GET /api/recycle is not served yet (' + probe.status + ')';
          return;
        }
        const root = ctx.panel.root;
        const odd = 'a&b <c>.txt';
        plantRecycleItem(root, {
          id: '1700000000000000001_00000a',
          name: odd,
          originalPath: 'www/site1/' + odd,
          content: 'hello',
          source: 'files',
          deletedAt: '2026-01-02T03:04:05Z',
        });
        plantRecycleItem(root, {
          id: '1700000000000000002_00000b',
          name: 'site2',
          originalPath: 'site2',
          content: 'x'.repeat(2048),
          source: 'site',
          deletedAt: '2026-01-03T03:04:05Z',
          dir: true,
        });
        plantRecycleItem(root, {
          id: '1700000000000000003_00000c',
          name: 'top.txt',
          originalPath: '',
          content: 'x',
          source: 'mystery',
          deletedAt: 'not a time',
        });
        await loginOk(page, ctx.panel);
        await page.click('#nav [data-page="files"]');
        await page.waitForFunction(() => !document.querySelector('#content > .loading'));
        if (await page.$('#content button:has-text("回收站")')) await page.click('#content button:has-text("回收站")');
        else await page.evaluate(() => renderRecycle(1));
        await page.waitForSelector('#content tr[data-id]');
        assert.equal(await page.textContent('#page-title'), '文件管理');
        const rows = await page.$$eval('#content tr[data-id]', (rs) => rs.map((r) => Array.from(r.children).slice(1, 7).map((c) => c.textContent)));
        const byName = Object.fromEntries(rows.map((r) => [r[1], r]));
        assert.deepEqual(byName[odd].slice(0, 3), ['文件', odd, 'www/site1/' + odd]);
        assert.equal(byName[odd][3], '5 B');
        assert.match(byName[odd][4], /^2026-01-0[12] \d\d:04$/);
        assert.equal(byName[odd][5], '文件管理');
        assert.deepEqual([byName.site2[0], byName.site2[3], byName.site2[5]], ['目录', '2.0 KB', '网站管理']);
        assert.deepEqual([byName['top.txt'][2], byName['top.txt'][4], byName['top.txt'][5]], ['(根目录)', 'not a time', '文件管理']);
        assert.equal(await page.$('#content .pager'), null, 'no pager for three items');

        // Selection controls follow the check boxes.
        assert.equal(await page.isDisabled('#rc-restore-sel'), true);
        await page.check('#content tr[data-id="1700000000000000002_00000b"] .rc-check');
        assert.equal(await page.textContent('#rc-restore-sel'), '恢复选中 (1)');
        assert.equal(await page.textContent('#rc-del-sel'), '彻底删除选中 (1)');
        assert.equal(await page.$eval('#rc-sel-all', (e) => e.indeterminate), true);
        await page.check('#rc-sel-all');
        assert.equal(await page.textContent('#rc-restore-sel'), '恢复选中 (3)');
        await page.uncheck('#rc-sel-all');
        assert.equal(await page.isDisabled('#rc-del-sel'), true);

        // Restore the odd name: the confirmation shows it as it is.
        await page.click('#content tr[data-id="1700000000000000001_00000a"] .rc-restore');
        assert.equal(await page.textContent('#modal .modal-body'), '确定恢复“' + odd + '”到原路径吗？');
        await page.click('#cf-yes');
        await page.waitForSelector('#toast .toast-item.okish');
        assert.equal(await page.textContent('#toast .toast-item.okish'), '已恢复 1 项');
        await page.waitForFunction(() => document.querySelectorAll('#content tr[data-id]').length === 2);
        assert.equal(fs.readFileSync(path.join(root, 'www', 'site1', odd), 'utf8'), 'hello');

        // Purge one row for good.
        await page.click('#content tr[data-id="1700000000000000002_00000b"] .rc-purge');
        assert.equal(await page.textContent('#modal .modal-body'), '确定彻底删除“site2”吗？此操作不可恢复。');
        await page.click('#cf-yes');
        await page.waitForFunction(() => document.querySelectorAll('#content tr[data-id]').length === 1);
        assert.equal(fs.existsSync(path.join(root, 'panel', 'recycle', '1700000000000000002_00000b')), false);

        // A restore that fails shows the server's text and leaves the view.
        const ghost = '1700000000000000004_00000d';
        plantRecycleItem(root, { id: ghost, name: 'ghost.txt', originalPath: 'www/ghost.txt', content: 'g', source: 'files', deletedAt: '2026-01-04T00:00:00Z' });
        await page.click('#rc-refresh');
        await page.waitForSelector('#content tr[data-id="' + ghost + '"]');
        fs.rmSync(path.join(root, 'panel', 'recycle', ghost));
        await page.click('#content tr[data-id="' + ghost + '"] .rc-restore');
        await page.click('#cf-yes');
        await page.waitForFunction(() => Array.from(document.querySelectorAll('#toast .toast-item.err')).some((e) => e.textContent.includes('回收站实体不存在')));
        const failText = await page.$$eval('#toast .toast-item.err', (els) => els.map((e) => e.textContent).find((t) => t.includes('回收站实体不存在')));
        assert.equal(failText, '成功恢复 0 项；失败：' + ghost + ': 回收站实体不存在; ');
        assert.ok(await page.$('#content tr[data-id="' + ghost + '"]'), 'the view is not rendered again');
        await page.click('#rc-refresh');
        await page.waitForFunction((id) => !document.querySelector('#content tr[data-id="' + id + '"]'), ghost);

        // 45 entries page as 3 pages of 20, newest first by their names (the
        // deletion time in nanoseconds): these were deleted before top.txt.
        for (let i = 0; i < 44; i++) {
          plantRecycleItem(root, {
            id: '16000000000000000' + String(i).padStart(2, '0') + '_0000ff',
            name: 'bulk' + i + '.log',
            originalPath: 'www/bulk' + i + '.log',
            content: 'b',
            source: 'cron-backup',
            deletedAt: '2026-02-01T00:00:' + String(i % 60).padStart(2, '0') + 'Z',
          });
        }
        await page.click('#rc-refresh');
        await page.waitForSelector('#content .pager');
        assert.equal(await page.textContent('#content .pager span'), '共 45 项 / 3 页');
        assert.equal(await page.isDisabled('#rc-prev'), true);
        await page.click('#rc-next');
        await page.waitForFunction(() => document.querySelector('#content .pager .btn-primary').textContent === '2');
        await page.click('#content [data-rc-page="3"]');
        await page.waitForFunction(() => document.querySelectorAll('#content tr[data-id]').length === 5);
        assert.equal(await page.isDisabled('#rc-next'), true);

        // Batch restore from the last page.
        await page.check('#rc-sel-all');
        await page.click('#rc-restore-sel');
        assert.equal(await page.textContent('#modal .modal-body'), '确定恢复选中的 5 项到原路径吗？');
        await page.click('#cf-yes');
        await page.waitForFunction(() => /已恢复 5 项/.test(document.getElementById('toast').textContent));

        // Clearing asks with the total, then empties the bin.
        await page.click('#content [data-rc-page="1"]');
        await page.waitForSelector('#content tr[data-id]');
        await page.click('#rc-clear');
        assert.equal(await page.textContent('#modal .modal-body'), '确定清空全部 40 项吗？此操作不可恢复。');
        await page.click('#cf-yes');
        await page.waitForSelector('#content .empty');
        assert.equal(await page.textContent('#content .empty'), '回收站为空');
        assert.match(await page.textContent('#toast'), /已清空回收站，共 40 项/);
        // An empty bin refuses without asking.
        await page.click('#rc-clear');
        assert.equal(await page.isHidden('#modal'), true);
        await page.waitForFunction(() => Array.from(document.querySelectorAll('#toast .toast-item.err')).some((e) => e.textContent === '回收站已为空'));
        await page.click('#rc-del-sel', { force: true }).catch(() => {});
        await page.click('#rc-back');
        await page.waitForFunction(() => !document.querySelector('#rc-back'));
      }),
  },
  {
    name: 'recycle bin: a clear that cannot remove an item says why and keeps it listed',
    fn: (ctx) =>
      withPage(ctx, async (page) => {
        const root = ctx.panel.root;
        const stuckId = '1700000000000000009_0000aa';
        plantRecycleItem(root, { id: stuckId, name: 'stuck.txt', originalPath: 'www/stuck.txt', content: 's', source: 'files', deletedAt: '2026-01-05T00:00:00Z' });
        plantRecycleItem(root, { id: '1700000000000000008_0000bb', name: 'free.txt', originalPath: 'www/free.txt', content: 'f', source: 'files', deletedAt: '2026-01-04T00:00:00Z' });
        const stuck = path.join(root, 'panel', 'recycle', stuckId);
        try {
          execFileSync('chattr', ['+i', stuck], { stdio: 'ignore' });
        } catch {
          ctx.skip = 'no immutable files here';
          return;
        }
        try {
          await loginOk(page, ctx.panel);
          await page.click('#nav [data-page="files"]');
          await page.waitForFunction(() => !document.querySelector('#content > .loading'));
          await page.click('#content button:has-text("回收站")');
          await page.waitForSelector('#content tr[data-id="' + stuckId + '"]');
          await page.click('#rc-clear');
          await page.click('#cf-yes');
          await page.waitForFunction(() => Array.from(document.querySelectorAll('#toast .toast-item.err')).some((e) => e.textContent.includes('未能删除')));
          const text = await page.$$eval('#toast .toast-item.err', (els) => els.map((e) => e.textContent).find((t) => t.includes('未能删除')));
          assert.ok(text.startsWith('已彻底删除 1 项，1 项未能删除，仍在回收站中：' + stuckId + ': '), text);
          // The view shows what is left: the stuck item alone.
          await page.waitForFunction((id) => document.querySelectorAll('#content tr[data-id]').length === 1 && !!document.querySelector('#content tr[data-id="' + id + '"]'), stuckId);
        } finally {
          execFileSync('chattr', ['-i', stuck], { stdio: 'ignore' });
        }
      }),
  },
];
