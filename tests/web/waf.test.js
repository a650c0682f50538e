// The web protection page as a user works it: the global settings and the
// whitelist (saved from the server's current copy), the per-site switches
// with their block counts, the attack log with its filters and the ban
// dialog of a row, and the ban list with its durations, unban and the
// whitelist link.
'use strict';
const assert = require('assert/strict');
const fs = require('fs');
const path = require('path');
const { loginOk } = require('./harness');
const { withPage, api, toastText, clearToasts, shot } = require('./pages-fixture');

async function openSecure(page) {
  await page.click('#nav [data-page="secure"]');
  await page.waitForSelector('#secure-tabs');
}

// Each tab's body has an element no other tab has.
const TAB_READY = {
  global: '#waf-save',
  sites: '#secure-body [data-waf-defend], #secure-body .empty',
  logs: '#atk-box table, #atk-box .empty',
  bans: '#ban-box table, #ban-box .empty',
};

async function openTab(page, key) {
  await page.click('#secure-tabs [data-secure-tab="' + key + '"]');
  await page.waitForSelector(TAB_READY[key]);
}

const activeTab = (page) => page.getAttribute('#secure-tabs .active', 'data-secure-tab');

// API calls of the page, as "METHOD path?query", from the moment it is called.
function recordCalls(page) {
  const calls = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith('/api/')) calls.push(r.method() + ' ' + u.pathname + u.search);
  });
  return calls;
}

function wafPut(page) {
  return page.waitForRequest((r) => r.method() === 'PUT' && r.url().endsWith('/api/config/waf'));
}

async function confirmWith(page, title, text) {
  await page.waitForSelector('#cf-yes');
  assert.equal(await page.textContent('#modal .modal-head h3'), title);
  assert.equal(await page.textContent('#modal .confirm-text'), text);
  await page.click('#cf-yes');
}

const cellsOf = (page, sel) =>
  page.$$eval(sel, (rows) => rows.map((r) => Array.from(r.children).map((td) => td.textContent.trim())));

const modalTitle = (page) => page.textContent('#modal:not(.hidden) .modal-head h3');

function attackLine(time, ip, site, type, request, status, agent) {
  return [time, ip, site, type, '"' + request + '"', status, '"' + agent + '"'].join('|');
}

function writeAttackLog(root, lines) {
  const dir = path.join(root, 'panel', 'logs');
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, 'waf-attack.log');
  fs.writeFileSync(file, lines.join('\n') + '\n');
  return file;
}

// Each test starts on a panel of its own (run.js starts a fresh one after a
// spent one), so that the sites, bans and lists of one do not show in another.
async function twoSites(ctx, page) {
  ctx.panel.spent = true;
  const a = await api(page, 'POST', '/api/sites', { name: 'alpha', domain: 'alpha.test, www.alpha.test', port: 28091 });
  const b = await api(page, 'POST', '/api/sites', { name: 'beta', port: 28092 });
  return [a.site, b.site];
}

module.exports = [
  {
    name: 'web protection page: global settings save every field; the whitelist saves from the current copy',
    fn: (ctx) =>
      withPage(ctx.browser, ctx.panel, async (page) => {
        await loginOk(page, ctx.panel);
        const [alpha, beta] = await twoSites(ctx, page);
        await api(page, 'PUT', '/api/waf/defend', { id: alpha.id, defend: true });
        const stored = await api(page, 'GET', '/api/waf');
        // A rate and a burst other than the defaults, so that the fallbacks
        // below are seen to be sent rather than kept.
        await api(page, 'PUT', '/api/config/waf', Object.assign({}, stored.waf, { ccRate: 30, ccBurst: 80, defendSites: [alpha.id] }));

        await openSecure(page);
        await page.waitForSelector(TAB_READY.global);
        assert.equal(await page.textContent('#page-title'), '网站防护');
        const tabs = await page.$$eval('#secure-tabs button', (els) => els.map((e) => e.textContent));
        assert.deepEqual(tabs, ['全局防护', '站点防护', '拦截日志', '封锁记录']);
        assert.equal(await activeTab(page), 'global');
        assert.equal(await page.textContent('#secure-body .pill'), 'Nginx 未运行');
        const switches = await page.$$eval('[data-waf-switch]', (els) => els.map((e) => [e.getAttribute('data-waf-switch'), e.checked]));
        assert.deepEqual(switches, [
          ['enabled', false], ['sqlInjection', true], ['xss', true], ['badBots', true], ['badUserAgent', true], ['cc', false],
        ]);
        assert.equal(await page.inputValue('#waf-cc-rate'), '30');
        assert.equal(await page.inputValue('#waf-cc-burst'), '80');
        assert.equal(await page.textContent('#waf-allow-list .empty'), '暂无白名单 IP，白名单 IP 将绕过黑名单与自动封锁');

        // Global save: every field of the section and the defended sites.
        await page.check('[data-waf-switch="enabled"]');
        await page.check('[data-waf-switch="cc"]');
        await page.uncheck('[data-waf-switch="xss"]');
        await page.fill('#waf-cc-rate', '');
        await page.fill('#waf-cc-burst', '');
        await page.focus('#waf-cc-burst');
        await page.keyboard.type('abc');
        await page.fill('#waf-deny', '  127.0.9.9 \n\n127.0.8.0/24\n');
        await page.fill('#waf-extra', '# kept as typed\n');
        await clearToasts(page);
        const sent = wafPut(page);
        const shownVersion = (await api(page, 'GET', '/api/waf')).version;
        await page.click('#waf-save');
        assert.deepEqual(JSON.parse((await sent).postData()), {
          enabled: true, sqlInjection: true, xss: false, badBots: true, badUserAgent: true, cc: true,
          ccRate: 20, ccBurst: 50, denyIps: ['127.0.9.9', '127.0.8.0/24'], allowIps: [], extra: '# kept as typed\n',
          defendSites: [alpha.id], version: shownVersion,
        });
        assert.match(await toastText(page, 'ok'), /^网站防护配置已保存，/);
        // Rendered again from what the server now holds.
        await page.waitForFunction(() => document.getElementById('waf-deny').value === '127.0.9.9\n127.0.8.0/24');
        assert.equal(await page.inputValue('#waf-cc-rate'), '20');
        assert.equal(await page.isChecked('[data-waf-switch="xss"]'), false);
        assert.deepEqual(await page.evaluate(() => state.sites.map((s) => [s.name, s.defend])), [['alpha', true], ['beta', false]]);

        // A refused address: the server's message, nothing saved.
        await page.fill('#waf-allow-ip', 'not-an-address');
        await page.click('#waf-allow-add');
        assert.equal(await toastText(page, 'err'), '非法白名单 IP / CIDR: not-an-address');

        // Whitelist add with Enter; behind the page's back beta's switch and
        // the extra snippet change first, and the add keeps both.
        await api(page, 'PUT', '/api/waf/defend', { id: beta.id, defend: true });
        const now = (await api(page, 'GET', '/api/waf')).waf;
        await api(page, 'PUT', '/api/config/waf', Object.assign({}, now, { extra: '# changed elsewhere\n', defendSites: [alpha.id, beta.id] }));
        const calls = recordCalls(page);
        await clearToasts(page);
        const added = wafPut(page);
        await page.fill('#waf-allow-ip', '  127.0.0.5 ');
        await page.press('#waf-allow-ip', 'Enter');
        const body = JSON.parse((await added).postData());
        assert.deepEqual(body.allowIps, ['127.0.0.5']);
        assert.deepEqual(body.defendSites.sort(), [alpha.id, beta.id].sort());
        assert.equal(body.extra, '# changed elsewhere\n');
        assert.deepEqual([body.ccRate, body.ccBurst, body.xss], [20, 50, false]);
        assert.match(await toastText(page, 'ok'), /^网站防护配置已保存，/);
        await page.waitForSelector('#waf-allow-list [data-allow-remove="127.0.0.5"]');
        let waf = await api(page, 'GET', '/api/waf');
        assert.deepEqual(waf.waf.allowIps, ['127.0.0.5']);
        assert.deepEqual(waf.sites.map((s) => s.defend), [true, true]);

        // The same address again: only the notification, nothing saved.
        calls.length = 0;
        await clearToasts(page);
        await page.fill('#waf-allow-ip', '127.0.0.5');
        await page.click('#waf-allow-add');
        assert.equal(await toastText(page, '', /白名单/), '该 IP 已在白名单中');
        assert.equal(await page.$eval('#toast .toast-item', (e) => e.className), 'toast-item');
        assert.deepEqual(calls, ['GET /api/waf']);
        // A blank input does nothing at all.
        await page.fill('#waf-allow-ip', '   ');
        await page.click('#waf-allow-add');
        await page.waitForTimeout(200);
        assert.deepEqual(calls, ['GET /api/waf']);
        await shot(page, ctx, 'waf-global');

        // Removing asks first; a refusal keeps the entry.
        await page.click('[data-allow-remove="127.0.0.5"]');
        await page.waitForSelector('#cf-no');
        await page.click('#cf-no');
        calls.length = 0;
        await page.click('[data-allow-remove="127.0.0.5"]');
        await confirmWith(page, '移除白名单', '确定从白名单移除 127.0.0.5 吗？');
        await page.waitForSelector('#waf-allow-list .empty');
        waf = await api(page, 'GET', '/api/waf');
        assert.deepEqual(waf.waf.allowIps, []);
        assert.deepEqual(waf.sites.map((s) => s.defend), [true, true]);
        assert.equal(calls.filter((c) => c.startsWith('PUT')).length, 1);
      }),
  },
  {
    name: 'web protection page: site switches, the attack log with its filters, and a ban from a row',
    fn: (ctx) =>
      withPage(ctx.browser, ctx.panel, async (page) => {
        await loginOk(page, ctx.panel);
        const [alpha, beta] = await twoSites(ctx, page);
        const lines = [];
        for (let i = 0; i < 55; i++) {
          const t = '2026-03-01T06:' + String(i).padStart(2, '0') + ':00+08:00';
          lines.push(attackLine(t, '127.0.2.' + i, 'alpha.test', 'GET', 'GET /?id=' + i + ' union select HTTP/1.1', 403, 'curl/8'));
        }
        // An older-form line (no block type) and a new-form one for beta.
        lines.push('2026-03-01T07:00:00+08:00|127.0.4.1|beta|"HEAD /x HTTP/1.1"|403');
        lines.push(attackLine('2026-03-01T07:01:00+08:00', '127.0.4.2', 'beta', 'UA', 'GET / HTTP/1.1', 403, 'sqlmap/1.7'));
        const day = [
          ['GET', 'GET /a?q=<script> HTTP/1.1'],
          ['POST', 'POST /login HTTP/1.1'],
          ['UA', 'GET /wp-admin HTTP/1.1'],
          ['COOKIE', 'GET /c HTTP/1.1'],
          ['-', 'GET /limited HTTP/1.1'],
        ];
        day.forEach(([type, req], i) => {
          lines.push(attackLine('2026-03-02T09:00:0' + i + '+08:00', '127.0.3.' + i, 'alpha.test', type, req, 403, 'Agent <' + type + '>'));
        });
        // A later domain of alpha counts for alpha.
        lines.push(attackLine('2026-03-02T09:30:00+08:00', '127.0.3.9', 'www.alpha.test', 'GET', 'GET / HTTP/1.1', 403, ''));
        const file = writeAttackLog(ctx.panel.root, lines);

        // Site tab: counts per type, the total and the switches.
        await openSecure(page);
        await openTab(page, 'sites');
        assert.equal(await page.textContent('#secure-body .pill'), '全局防护已关闭');
        const heads = await page.$$eval('#secure-body thead th', (els) => els.map((e) => e.textContent));
        assert.deepEqual(heads, ['站点', '域名', 'GET', 'POST', 'UA', 'Cookie', '合计', '防火墙状态', '日志']);
        assert.deepEqual(await cellsOf(page, '#secure-body tbody tr'), [
          ['alpha', 'alpha.test, www.alpha.test', '57', '1', '1', '1', '61', '未防护', '日志'],
          ['beta', '—', '0', '0', '1', '0', '2', '未防护', '日志'],
        ]);

        await clearToasts(page);
        await page.check('[data-waf-defend="' + alpha.id + '"]');
        assert.equal(await toastText(page, 'ok'), '站点防护已开启，Nginx 未运行，配置已更新');
        await page.waitForFunction(() => /防护中/.test(document.querySelector('#secure-body tbody tr').textContent));
        assert.equal((await api(page, 'GET', '/api/waf')).sites[0].defend, true);

        // A switch whose call fails goes back and can be changed again.
        await page.route('**/api/waf/defend', (route) =>
          route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ ok: false, error: '保存失败: 磁盘已满' }) })
        );
        const betaBox = '[data-waf-defend="' + beta.id + '"]';
        await page.click(betaBox);
        assert.equal(await toastText(page, 'err'), '保存失败: 磁盘已满');
        assert.equal(await page.isChecked(betaBox), false);
        assert.equal(await page.isDisabled(betaBox), false);
        await page.unroute('**/api/waf/defend');
        await clearToasts(page);
        await page.click(betaBox);
        assert.match(await toastText(page, 'ok'), /^站点防护已开启/);
        await page.waitForFunction((id) => document.querySelector('[data-waf-defend="' + id + '"]').checked, beta.id);

        // The log button filters by the first domain of alpha.
        const logCall = page.waitForRequest((r) => r.url().includes('/api/waf/log?'));
        await page.click('[data-waf-log="' + alpha.id + '"]');
        assert.equal(new URL((await logCall).url()).search, '?page=1&size=50&site=alpha.test');
        await page.waitForSelector(TAB_READY.logs);
        assert.equal(await activeTab(page), 'logs');
        assert.equal(await page.inputValue('#atk-site'), 'alpha.test');
        const options = await page.$$eval('#atk-site option', (els) => els.map((e) => [e.value, e.textContent]));
        assert.deepEqual(options, [['', '全部站点'], ['alpha.test', 'alpha（alpha.test）'], ['beta', 'beta（beta）']]);
        await page.waitForFunction((f) => document.getElementById('atk-path').textContent === f, file);
        assert.equal(await page.$$eval('#atk-box tbody tr', (rs) => rs.length), 50);
        assert.match(await page.textContent('#atk-box .pager'), /共 60 条记录 \/ 2 页/);
        await page.click('#atk-box [data-atk-page="2"]:not([disabled])');
        await page.waitForFunction(() => document.querySelectorAll('#atk-box tbody tr').length === 10);

        // A day: newest first, each type with its badge.
        await page.fill('#atk-date', '2026-03-02');
        await page.dispatchEvent('#atk-date', 'change');
        await page.waitForFunction(() => document.querySelectorAll('#atk-box tbody tr').length === 5);
        const rows = await cellsOf(page, '#atk-box tbody tr');
        assert.deepEqual(rows[0], ['2026-03-02 09:00:04', '127.0.3.4', 'alpha.test', '其他', 'GET /limited HTTP/1.1', '403', 'Agent <->', '封锁']);
        const badges = await page.$$eval('#atk-box tbody td:nth-child(4) .badge', (els) => els.map((e) => [e.className, e.textContent]));
        assert.deepEqual(badges, [
          ['badge', '其他'], ['badge red', 'Cookie'], ['badge red', 'UA'], ['badge amber', 'POST'], ['badge blue', 'GET'],
        ]);
        assert.equal(await page.getAttribute('#atk-box tbody tr:nth-child(5) td:nth-child(5) div', 'title'), 'GET /a?q=<script> HTTP/1.1');
        assert.equal(await page.$('#atk-box .pager'), null);

        // All sites, 20 a page; beta's older-form line shows "其他" and no agent.
        await page.selectOption('#atk-site', '');
        await page.fill('#atk-date', '');
        await page.dispatchEvent('#atk-date', 'change');
        await page.selectOption('#atk-size', '20');
        await page.waitForFunction(() => /共 63 条记录 \/ 4 页/.test((document.querySelector('#atk-box .pager') || {}).textContent));
        const top = await cellsOf(page, '#atk-box tbody tr');
        assert.deepEqual(top[0].slice(1, 4), ['127.0.3.9', 'www.alpha.test', 'GET']);
        assert.equal(top[0][6], '—');
        assert.deepEqual(top[7].slice(1, 7), ['127.0.4.1', 'beta', '其他', 'HEAD /x HTTP/1.1', '403', '—']);
        await shot(page, ctx, 'waf-logs');

        // The ban dialog of the UA row.
        await page.fill('#atk-date', '2026-03-02');
        await page.dispatchEvent('#atk-date', 'change');
        await page.waitForFunction(() => document.querySelectorAll('#atk-box tbody tr').length === 6);
        await page.click('#atk-box tbody tr:nth-child(4) [data-atk-ban]');
        assert.equal(await modalTitle(page), '封锁 IP');
        assert.equal(await page.inputValue('#ban-ip'), '127.0.3.2');
        assert.equal(await page.inputValue('#ban-site'), 'alpha.test');
        assert.equal(await page.inputValue('#ban-reason'), '攻击拦截（UA）');
        assert.equal(await page.inputValue('#ban-duration'), '1440');
        const durations = await page.$$eval('#ban-duration option', (els) => els.map((e) => e.value + ' ' + e.textContent));
        assert.deepEqual(durations, [
          '10 10 分钟', '30 30 分钟', '60 1 小时', '360 6 小时', '1440 1 天', '4320 3 天', '10080 7 天', '43200 30 天', '0 永久（手动解封）',
        ]);
        await clearToasts(page);
        const banned = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/api/waf/bans'));
        await page.click('#ban-ok');
        assert.deepEqual(JSON.parse((await banned).postData()), { ip: '127.0.3.2', site: 'alpha.test', reason: '攻击拦截（UA）', duration: 1440 });
        assert.equal(await toastText(page, 'ok'), '已封锁 127.0.3.2，Nginx 未运行，配置已更新');
        await page.waitForSelector('#modal.hidden', { state: 'attached' });
        const bans = await api(page, 'GET', '/api/waf/bans');
        assert.deepEqual(bans.entries.map((b) => [b.ip, b.site, b.reason, b.duration, b.status]), [
          ['127.0.3.2', 'alpha.test', '攻击拦截（UA）', 1440, 'banned'],
        ]);

        // Clearing the log.
        await clearToasts(page);
        await page.click('#atk-clear');
        await confirmWith(page, '清空攻击拦截日志', '确定清空 waf-attack.log 吗？该操作不可恢复。');
        assert.equal(await toastText(page, 'ok'), '攻击日志已清空');
        await page.waitForSelector('#atk-box .empty');
        assert.equal(await page.textContent('#atk-box .empty'), '暂无被拦截的记录');
        assert.equal(fs.statSync(file).size, 0);

        // The log button of a site without a domain filters by its name.
        await openTab(page, 'sites');
        const betaCall = page.waitForRequest((r) => r.url().includes('/api/waf/log?'));
        await page.click('[data-waf-log="' + beta.id + '"]');
        assert.equal(new URL((await betaCall).url()).searchParams.get('site'), 'beta');
        await page.waitForFunction(() => document.getElementById('atk-site') && document.getElementById('atk-site').value === 'beta');
      }),
  },
  {
    name: 'web protection page: the ban list shows durations, unbans, adds to the whitelist and is reopened',
    fn: (ctx) =>
      withPage(ctx.browser, ctx.panel, async (page) => {
        await loginOk(page, ctx.panel);
        await twoSites(ctx, page);
        await openSecure(page);
        await openTab(page, 'bans');
        assert.equal(await page.textContent('#ban-box .empty'), '暂无封锁记录');

        // The manual dialog: empty, and a blank address keeps it open.
        await page.click('#ban-new');
        assert.equal(await modalTitle(page), '封锁 IP');
        assert.equal(await page.inputValue('#ban-ip'), '');
        assert.equal(await page.inputValue('#ban-site'), '');
        await page.fill('#ban-ip', '   ');
        await page.click('#ban-ok');
        assert.equal(await toastText(page, 'err'), '请填写 IP 地址');
        assert.equal(await modalTitle(page), '封锁 IP');
        // The server's refusal keeps the dialog too.
        await page.fill('#ban-ip', '127.0.0.1/33');
        await page.click('#ban-ok');
        assert.equal(await toastText(page, 'err', /非法/), '非法 IP / CIDR: 127.0.0.1/33');
        assert.equal(await modalTitle(page), '封锁 IP');
        await page.fill('#ban-ip', ' 127.0.5.1 ');
        await page.selectOption('#ban-site', 'beta');
        await page.selectOption('#ban-duration', '60');
        await page.fill('#ban-reason', '  ');
        await page.click('#ban-ok');
        assert.match(await toastText(page, 'ok', /已封锁/), /^已封锁 127\.0\.5\.1，/);
        await page.waitForFunction(() => document.querySelectorAll('#ban-box tbody tr').length === 1);

        await api(page, 'POST', '/api/waf/bans', { ip: '127.0.5.2', site: '', reason: '', duration: 90 });
        await api(page, 'POST', '/api/waf/bans', { ip: '127.0.5.3', site: 'alpha.test', reason: 'by hand', duration: 0 });
        await api(page, 'POST', '/api/waf/bans', { ip: '127.0.5.4', site: '', reason: 'days', duration: 4320 });
        await page.click('#ban-refresh');
        await page.waitForFunction(() => document.querySelectorAll('#ban-box tbody tr').length === 4);
        const heads = await page.$$eval('#ban-box thead th', (els) => els.map((e) => e.textContent));
        assert.deepEqual(heads, ['开始时间', 'IP', '站点', '封锁原因', '封锁时长', '状态', '解封时间', '操作']);
        const byIp = async () => {
          const rows = await cellsOf(page, '#ban-box tbody tr');
          return Object.fromEntries(rows.map((r) => [r[1], r]));
        };
        let rows = await byIp();
        const table = [
          ['127.0.5.1', 'beta', '手动封锁', '1 小时'],
          ['127.0.5.2', '全部站点', '手动封锁', '1 小时 30 分钟'],
          ['127.0.5.3', 'alpha.test', 'by hand', '永久'],
          ['127.0.5.4', '全部站点', 'days', '3 天'],
        ];
        for (const [ip, site, reason, duration] of table) {
          assert.deepEqual(rows[ip].slice(2, 6), [site, reason, duration, '封锁中'], ip);
          assert.equal(rows[ip][7], '解封', ip);
        }
        assert.equal(rows['127.0.5.3'][6], '—', 'a permanent ban has no end');
        assert.match(rows['127.0.5.2'][6], /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
        await shot(page, ctx, 'waf-bans');

        // Unban asks first, then the row shows the lifted ban without a button.
        await clearToasts(page);
        await page.click('#ban-box [data-ban-unban][data-ip="127.0.5.2"]');
        await confirmWith(page, '解封 IP', '确定解封 127.0.5.2 吗？');
        assert.equal(await toastText(page, 'ok'), '已解封 127.0.5.2，Nginx 未运行，配置已更新');
        await page.waitForFunction(() => /已解封/.test(document.querySelector('#ban-box tbody').textContent));
        rows = await byIp();
        assert.equal(rows['127.0.5.2'][5], '已解封');
        assert.equal(rows['127.0.5.2'][7], '');
        assert.match(rows['127.0.5.2'][6], /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);

        // The address link opens the whitelist dialog with the address.
        await page.click('#ban-box [data-ban-allow="127.0.5.3"]');
        assert.equal(await modalTitle(page), '加入白名单');
        assert.equal(await page.inputValue('#allow-ip'), '127.0.5.3');
        await page.fill('#allow-ip', ' ');
        await page.click('#allow-ok');
        assert.equal(await toastText(page, 'err'), '请填写 IP 地址');
        await page.fill('#allow-ip', '127.0.5.3');
        await clearToasts(page);
        await page.click('#allow-ok');
        assert.match(await toastText(page, 'ok'), /^网站防护配置已保存，/);
        await page.waitForSelector('#modal.hidden', { state: 'attached' });
        assert.deepEqual((await api(page, 'GET', '/api/waf')).waf.allowIps, ['127.0.5.3']);

        // Twenty-one more bans: two pages of twenty.
        for (let i = 0; i < 21; i++) await api(page, 'POST', '/api/waf/bans', { ip: '127.0.6.' + i, duration: 10 });
        await page.click('#ban-refresh');
        await page.waitForFunction(() => document.querySelectorAll('#ban-box tbody tr').length === 20);
        assert.match(await page.textContent('#ban-box .pager'), /共 25 条记录 \/ 2 页/);
        await page.click('#ban-box [data-ban-page="2"]:not([disabled])');
        await page.waitForFunction(() => document.querySelectorAll('#ban-box tbody tr').length === 5);

        // Coming back reopens the ban tab on its page, with no other call of
        // the page (the overview's own calls may still be under way).
        await page.click('#nav [data-page="overview"]');
        await page.waitForSelector('#content .metric');
        const calls = recordCalls(page);
        await openSecure(page);
        await page.waitForFunction(() => document.querySelectorAll('#ban-box tbody tr').length === 5);
        assert.equal(await activeTab(page), 'bans');
        assert.deepEqual(calls.filter((c) => c.includes('/api/waf')), ['GET /api/waf/bans?page=2&size=20']);
      }),
  },
];
