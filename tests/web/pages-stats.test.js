// The traffic statistics page as a user works it: the day table with its
// column prefix, the counting switch (and its failure), the client dialog
// and the access-log dialog with its pager and date filter.
'use strict';
const assert = require('assert/strict');
const fs = require('fs');
const path = require('path');
const { loginOk } = require('./harness');
const { withPage, api, toastText, clearToasts } = require('./pages-fixture');

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const two = (n) => String(n).padStart(2, '0');

function dayBefore(n) {
  const d = new Date();
  d.setDate(d.getDate() - n);
  return d;
}
const dayText = (d) => d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate());

function logLine(addr, d, clock, request, status, bytes, agent) {
  const t = two(d.getDate()) + '/' + MONTHS[d.getMonth()] + '/' + d.getFullYear() + ':' + clock + ' +0800';
  return addr + ' - - [' + t + '] "' + request + '" ' + status + ' ' + bytes + ' "-" "' + agent + '"\n';
}

async function openStats(page) {
  await page.click('#nav [data-page="stats"]');
  await page.waitForSelector('#stats-box table, #stats-box .empty');
}

// The cells of the site's row, as shown.
async function rowCells(page, name) {
  return page.$$eval(
    '#stats-box tbody tr',
    (rows, n) => {
      const row = rows.find((r) => r.querySelector('td b').textContent === n);
      return row ? Array.from(row.children).map((td) => td.textContent.trim()) : null;
    },
    name
  );
}

const modalTitle = (page) => page.textContent('#modal:not(.hidden) .modal-head h3');

module.exports = [
  {
    name: 'statistics page: day table, switch, client kinds and the access log',
    fn: (ctx) =>
      withPage(ctx.browser, ctx.panel, async (page) => {
        await loginOk(page, ctx.panel);
        await api(page, 'POST', '/api/sites', { name: 'alpha', domain: 'alpha.test', port: 28081 });
        await api(page, 'POST', '/api/sites', { name: 'beta', port: 28082 });
        const today = dayBefore(0);
        const yesterday = dayBefore(1);
        let text = '';
        text += logLine('1.1.1.1', today, '08:00:00', 'GET / HTTP/1.1', 200, 2048, 'Mozilla/5.0 (Windows NT 10.0)');
        text += logLine('1.1.1.1', today, '08:00:01', 'GET /app.js HTTP/1.1', 200, 1024, 'Mozilla/5.0 (Windows NT 10.0)');
        text += logLine('2.2.2.2', today, '08:00:02', 'GET /a HTTP/1.1', 404, 0, 'Mozilla (Linux; Android 14)');
        text += logLine('3.3.3.3', today, '08:00:03', 'GET /b HTTP/1.1', 502, 0, 'Googlebot/2.1');
        for (let i = 0; i < 30; i++) {
          text += logLine('9.9.9.' + i, yesterday, '10:00:' + two(i), 'GET /y' + i + '?q=<b> HTTP/1.1', 301, i, 'iPhone <x>');
        }
        const logs = path.join(ctx.panel.root, 'panel', 'logs');
        fs.mkdirSync(logs, { recursive: true });
        fs.writeFileSync(path.join(logs, 'access-alpha.log'), text);

        await openStats(page);
        assert.equal(await page.textContent('#page-title'), '网站访问统计');
        assert.equal(await page.inputValue('#stats-date'), dayText(today));
        const heads = await page.$$eval('#stats-box thead th', (els) => els.map((e) => e.textContent));
        assert.deepEqual(heads, ['站点', '今日PV', '今日UV', '今日IP', '今日流量', '总流量', '今日请求', '总请求', '蜘蛛', '状态', '操作']);
        assert.deepEqual(await rowCells(page, 'alpha'), [
          'alphaalpha.test', '1', '3', '3', '3.0 KB', '3.4 KB', '4', '34', '1', '统计中', '客户端详情 访问日志',
        ]);
        assert.deepEqual((await rowCells(page, 'beta')).slice(1, 10), ['0', '0', '0', '0 B', '0 B', '0', '0', '0', '统计中']);

        // Another day: the date is the prefix; an emptied field keeps it.
        await page.fill('#stats-date', dayText(yesterday));
        await page.dispatchEvent('#stats-date', 'change');
        await page.waitForFunction((d) => document.querySelector('#stats-box thead th:nth-child(2)').textContent === d + 'PV', dayText(yesterday));
        assert.deepEqual((await rowCells(page, 'alpha')).slice(1, 4), ['30', '30', '30']);
        await page.fill('#stats-date', '');
        await page.dispatchEvent('#stats-date', 'change');
        assert.equal(await page.inputValue('#stats-date'), dayText(yesterday));
        await page.click('#nav [data-page="overview"]');
        await openStats(page);
        assert.equal(await page.inputValue('#stats-date'), dayText(yesterday));

        // Client kinds of that day: all iOS.
        await page.click('#stats-box [data-stats-clients][data-name="alpha"]');
        await page.waitForSelector('#stats-clients table');
        assert.equal(await modalTitle(page), '客户端详情 · alpha · ' + dayText(yesterday));
        const kinds = await page.$$eval('#stats-clients tbody tr', (rows) =>
          rows.map((r) => [r.children[0].textContent, r.children[1].textContent, r.children[3].textContent])
        );
        assert.deepEqual(kinds, [['PC 电脑', '0', '0%'], ['Android', '0', '0%'], ['iOS（苹果）', '30', '100%'], ['微信', '0', '0%'], ['其他', '0', '0%']]);
        assert.match(await page.textContent('#stats-clients'), /合计 30 次请求/);
        await page.click('#modal [data-close]');

        // A site without requests: zero shares and a zero total.
        await page.fill('#stats-date', dayText(today));
        await page.dispatchEvent('#stats-date', 'change');
        await page.waitForFunction(() => document.querySelector('#stats-box thead th:nth-child(2)').textContent === '今日PV');
        await page.click('#stats-box [data-stats-clients][data-name="beta"]');
        await page.waitForSelector('#stats-clients table');
        const zero = await page.$$eval('#stats-clients tbody tr td:nth-child(4)', (els) => els.map((e) => e.textContent));
        assert.deepEqual(zero, ['0%', '0%', '0%', '0%', '0%']);
        assert.match(await page.textContent('#stats-clients'), /合计 0 次请求/);
        await page.click('#modal [data-close]');

        // The access log: today's 4 lines on one page (no pager), newest first.
        await page.click('#stats-box [data-stats-logs][data-name="alpha"]');
        await page.waitForSelector('#sl-box table');
        assert.equal(await modalTitle(page), '访问日志 · alpha');
        let rows = await page.$$eval('#sl-box tbody tr', (rs) => rs.map((r) => Array.from(r.children).map((td) => td.textContent)));
        assert.equal(rows.length, 4);
        assert.deepEqual(rows[0].slice(1, 6), ['3.3.3.3', 'GET', '502', 'HTTP/1.1', '/b']);
        assert.equal(await page.$('#sl-box .pager'), null);
        const colors = await page.$$eval('#sl-box tbody .badge', (els) => els.map((e) => e.className));
        assert.deepEqual(colors, ['badge red', 'badge amber', 'badge green', 'badge green']);
        assert.equal(rows[3][6], '2.0 KB');
        assert.equal(rows[3][7], '—');
        // Every day, 20 a page: two pages of 34, the second from its button.
        // The answer to the date change (still 50 a page) is held until the
        // size change's is shown: arriving last, it must not replace it.
        const byFifty = (url) => url.pathname === '/api/stats/logs' && url.searchParams.get('size') === '50';
        let release;
        const held = new Promise((r) => (release = r));
        await page.route(byFifty, async (route) => {
          await held;
          route.continue();
        });
        const late = page.waitForEvent('requestfinished', (r) => byFifty(new URL(r.url())));
        await page.fill('#sl-date', '');
        await page.dispatchEvent('#sl-date', 'change');
        await page.selectOption('#sl-size', '20');
        await page.waitForFunction(() => document.querySelectorAll('#sl-box tbody tr').length === 20);
        release();
        await late;
        // The late answer's handlers have run once a task queued after it has.
        await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
        assert.equal(await page.$$eval('#sl-box tbody tr', (rs) => rs.length), 20, 'the earlier answer replaced the later one');
        await page.unroute(byFifty);
        assert.match(await page.textContent('#sl-box .pager'), /共 34 条记录 \/ 2 页/);
        await page.click('#sl-box [data-sl-page="2"]:not([disabled])');
        await page.waitForFunction(() => document.querySelectorAll('#sl-box tbody tr').length === 14);
        rows = await page.$$eval('#sl-box tbody tr', (rs) => rs.map((r) => Array.from(r.children).map((td) => td.textContent)));
        // Walked from the file's end: yesterday's lines were written last.
        assert.equal(rows[0][5], '/y9?q=<b>');
        assert.equal(rows[0][8], 'iPhone <x>');
        await page.fill('#sl-date', '2001-01-01');
        await page.dispatchEvent('#sl-date', 'change');
        await page.waitForFunction(() => document.querySelector('#sl-box .empty'));
        assert.equal(await page.textContent('#sl-box .empty'), '该日期暂无访问记录');
        await page.click('#modal [data-close]');

        // The switch: off, saved, shown; a failed switch goes back.
        await clearToasts(page);
        await page.click('#stats-box tbody tr:nth-child(1) [data-stats-switch]');
        assert.equal(await toastText(page, 'ok'), '已关闭访问统计监听（新访问不再计数）');
        await page.waitForFunction(() => /已关闭/.test(document.querySelector('#stats-box tbody tr').textContent));
        const sites = await api(page, 'GET', '/api/stats');
        assert.equal(sites.sites.find((s) => s.name === 'alpha').statsEnabled, false);

        await page.route('**/api/sites/*/stats', (route) =>
          route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ ok: false, error: '保存失败: 磁盘已满' }) })
        );
        await clearToasts(page);
        const box = '#stats-box tbody tr:nth-child(2) [data-stats-switch]';
        assert.equal(await page.isChecked(box), true);
        await page.click(box);
        assert.equal(await toastText(page, 'err'), '保存失败: 磁盘已满');
        assert.equal(await page.isChecked(box), true);
        assert.equal(await page.isDisabled(box), false);
        await page.unroute('**/api/sites/*/stats');
      }),
  },
  {
    name: 'statistics page: distinct counts past their bound are marked as estimates',
    fn: (ctx) =>
      withPage(ctx.browser, ctx.panel, async (page) => {
        await loginOk(page, ctx.panel);
        await api(page, 'POST', '/api/sites', { name: 'crowd', domain: 'crowd.test', port: 28083 });
        await api(page, 'POST', '/api/sites', { name: 'quiet', port: 28084 });
        const today = dayBefore(0);
        const lines = [];
        // Distinct addresses of one /64, more than the exact tables hold.
        for (let i = 0; i < 40000; i++) {
          lines.push(logLine('2001:db8::' + (i >> 16).toString(16) + ':' + (i & 0xffff).toString(16), today, '09:00:00', 'GET / HTTP/1.1', 200, 1, 'a'));
        }
        const logs = path.join(ctx.panel.root, 'panel', 'logs');
        fs.mkdirSync(logs, { recursive: true });
        fs.writeFileSync(path.join(logs, 'access-crowd.log'), lines.join(''));
        fs.writeFileSync(path.join(logs, 'access-quiet.log'), logLine('1.1.1.1', today, '09:00:00', 'GET / HTTP/1.1', 200, 1, 'a'));

        await openStats(page);
        const crowd = await rowCells(page, 'crowd');
        assert.match(crowd[2], /^≈\d+$/, 'UV ' + crowd[2]);
        assert.match(crowd[3], /^≈\d+$/, 'IP ' + crowd[3]);
        const ip = Number(crowd[3].slice(1));
        assert.ok(Math.abs(ip - 40000) < 2000, 'IP near 40000: ' + ip);
        assert.equal(crowd[7], '40000', 'requests stay exact');
        assert.deepEqual((await rowCells(page, 'quiet')).slice(2, 4), ['1', '1']);
        assert.match(await page.textContent('#stats-estimated'), /^带 ≈ 的 UV \/ IP 为估算值/);
        assert.equal(await page.textContent('#stats-kept'), '总流量、总请求为保留的最近 94 天之和，更早的日子不再保留。');
      }),
  },
];
