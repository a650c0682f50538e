// The overview's system widget: its cards and their 3-second refresh, which
// stops when the overview is left or a request fails, and the process and
// disk dialogs behind the cards, with ending a process the test started.
'use strict';
const assert = require('assert/strict');
const { spawn } = require('child_process');
const { loginOk } = require('./harness');
const { withPage, toastText, clearToasts, shot } = require('./pages-fixture');

// Requests the page sends to a path, counted from now on.
function countRequests(page, part) {
  const seen = [];
  page.on('request', (r) => {
    if (r.url().includes(part)) seen.push(r.url());
  });
  return seen;
}

// Moves the page's clock on by ms, firing every timer due meanwhile, and
// returns once every request those timers sent has been counted: the page
// then sends one more of its own, which the browser reports after them.
async function runTimers(page, ms) {
  await page.clock.runFor(ms);
  await page.evaluate(() => fetch('/api/session').then(() => null));
}

async function openOverview(page, panel) {
  await loginOk(page, panel);
  await page.waitForSelector('#sys-info .sys-grid');
}

const cardLabels = (page) => page.$$eval('#sys-info .sys-card .label', (els) => els.map((e) => e.textContent));

module.exports = [
  {
    name: 'system widget: four cards and the information card, refreshed every 3 seconds until the page changes',
    fn: (ctx) =>
      withPage(ctx.browser, ctx.panel, async (page) => {
        const seen = countRequests(page, '/api/sysinfo');
        await openOverview(page, ctx.panel);
        assert.deepEqual(await cardLabels(page), ['CPU 使用率', '内存使用率', '磁盘使用率', '网络速率']);
        // No earlier record: both speeds start at zero.
        assert.equal(await page.textContent('#sys-info [data-sys-card="net"] .sys-pct'), '↓ 0 B/s');
        const rows = await page.$$eval('#sys-info .sys-info-card .sys-kv .k', (els) => els.map((e) => e.textContent));
        assert.deepEqual(rows, ['主机名', '操作系统', '内核版本', '架构', 'CPU', '运行时长', '进程数', '面板内存占用', '运行时版本']);
        const value = (label) =>
          page.$$eval('#sys-info .sys-info-card .sys-kv', (els, l) => {
            const row = els.find((e) => e.querySelector('.k').textContent === l);
            return row ? row.querySelector('.v').textContent : null;
          }, label);
        assert.match(await value('架构'), /^[a-z]+\/[a-z0-9]+$/);
        assert.match(await value('CPU'), /^\d+ 核 · /);
        // The process's resident size alone: glibc's figures miss the threads' arenas.
        assert.match(await value('面板内存占用'), /^[\d.]+ [KMG]?B$/);
        assert.match(await page.textContent('#sys-info [data-sys-card="cpu"] .sys-sub'), /^\d+ 核/);
        assert.match(await page.textContent('#sys-info [data-sys-card="mem"] .sys-sub'), / \/ .* 已用$/);
        await shot(page, ctx, 'overview-sys');

        const before = seen.length;
        await runTimers(page, 3000);
        assert.equal(seen.length, before + 1, 'the widget refreshed once');

        await page.click('#nav [data-page="audit"]');
        await page.waitForSelector('#content table, #content .empty');
        const left = seen.length;
        await runTimers(page, 3500);
        assert.equal(seen.length, left, 'no refresh after the overview was left');
      }, { clock: 'stopped' }),
  },
  {
    name: 'system widget: bar colours, clamping and the uptime and speed formats',
    fn: (ctx) =>
      withPage(ctx.browser, ctx.panel, async (page) => {
        await openOverview(page, ctx.panel);
        const bars = await page.evaluate(() =>
          [85, 60, 59.9, 150, -3, 'x'].map((v) => {
            const el = document.createElement('div');
            el.innerHTML = sysBar('t', v, 's', null);
            const fill = el.querySelector('.sys-bar > i');
            return [el.querySelector('.sys-pct').textContent, fill.style.width, fill.style.background];
          })
        );
        assert.deepEqual(bars.map((b) => b[0]), ['85.0%', '60.0%', '59.9%', '100.0%', '0.0%', '0.0%']);
        assert.equal(bars[3][1], '100%');
        assert.match(bars[0][2], /--red/);
        assert.match(bars[1][2], /--amber/);
        assert.match(bars[2][2], /--accent/);
        const uptimes = await page.evaluate(() => [59, 86400, 90061, 3600, 0, -5, undefined].map(fmtUptime));
        assert.deepEqual(uptimes, ['0 分', '1 天 0 分', '1 天 1 小时 1 分', '1 小时 0 分', '—', '—', '—']);
        assert.deepEqual(await page.evaluate(() => [0, 1023.6, 2048].map(fmtSpeed)), ['0 B/s', '1.0 KB/s', '2.0 KB/s']);
      }),
  },
  {
    name: 'system widget: a failed refresh shows its error and stops the refresh',
    fn: (ctx) =>
      withPage(ctx.browser, ctx.panel, async (page) => {
        await openOverview(page, ctx.panel);
        const seen = countRequests(page, '/api/sysinfo');
        await page.route('**/api/sysinfo', (route) =>
          route.fulfill({ status: 500, contentType: 'application/json', body: '{"ok":false,"error":"读取失败了"}' })
        );
        await runTimers(page, 3000);
        await page.waitForSelector('#sys-info .inline-note.warn');
        assert.equal(await page.textContent('#sys-info .inline-note.warn'), '读取失败了');
        const after = seen.length;
        await runTimers(page, 3500);
        assert.equal(seen.length, after, 'no request after the failure');
      }, { clock: 'stopped' }),
  },
  {
    name: 'process dialog: sorting headers, ending a busy process, and closing by a click beside it',
    fn: (ctx) =>
      withPage(ctx.browser, ctx.panel, async (page) => {
        const busy = spawn('/bin/sh', ['-c', 'while :; do :; done'], { stdio: 'ignore' });
        const ended = new Promise((resolve) => busy.on('exit', (code, signal) => resolve(signal)));
        try {
          await openOverview(page, ctx.panel);
          const lists = countRequests(page, '/api/system/processes?');
          await page.click('#sys-info [data-sys-card="cpu"]');
          await page.waitForSelector('.modal-box.wide tbody tr');
          assert.equal(await page.textContent('.modal-head h3'), '进程 CPU / 内存使用');
          const heads = () => page.$$eval('.modal-box thead th', (els) => els.map((e) => e.textContent));
          assert.deepEqual(await heads(), ['CPU ▼', '内存%', '内存', '读速率', '写速率', 'PID', '进程', '操作']);
          assert.equal(await page.isChecked('.modal-box [data-proc-auto]'), true);
          assert.match(lists[0], /sort=cpu&order=desc/);

          await page.click('.modal-box th[data-proc-sort="cpu"]');
          await page.waitForFunction(() => document.querySelector('.modal-box thead th').textContent === 'CPU ▲');
          assert.match(lists[lists.length - 1], /sort=cpu&order=asc/);
          await page.click('.modal-box th[data-proc-sort="mem"]');
          await page.waitForFunction(() => document.querySelector('.modal-box thead th').textContent === 'CPU');
          assert.match(lists[lists.length - 1], /sort=mem&order=desc/);
          await page.click('.modal-box th[data-proc-sort="cpu"]');

          // From the second listing on, the busy loop leads the CPU order.
          const killBtn = '.modal-box [data-proc-kill="' + busy.pid + '"]';
          await page.waitForSelector(killBtn, { timeout: 10000 });
          let asked = '';
          page.once('dialog', (d) => {
            asked = d.message();
            d.accept();
          });
          await clearToasts(page);
          await page.click(killBtn);
          assert.equal(await toastText(page, 'ok'), '进程已结束: sh (PID ' + busy.pid + ')');
          assert.equal(asked, '确认结束进程 PID ' + busy.pid + ' ？');
          assert.equal(await ended, 'SIGKILL');

          // A click beside the dialog closes it and its refresh with it.
          await page.mouse.click(5, 5);
          await page.waitForSelector('.modal-box', { state: 'detached' });
          const closed = lists.length;
          await runTimers(page, 2600);
          assert.equal(lists.length, closed, 'no listing after the dialog closed');
        } finally {
          if (busy.exitCode === null && busy.signalCode === null) busy.kill('SIGKILL');
        }
      }, { clock: 'running' }),
  },
  {
    name: 'process dialog in network mode lists only processes with I/O; the disk dialog lists each mount',
    fn: (ctx) =>
      withPage(ctx.browser, ctx.panel, async (page) => {
        const io = spawn('/bin/dd', ['if=/dev/zero', 'of=/dev/null', 'bs=64k'], { stdio: 'ignore' });
        try {
          await openOverview(page, ctx.panel);
          await page.click('#sys-info [data-sys-card="net"]');
          await page.waitForSelector('.modal-box.wide tbody tr');
          assert.equal(await page.textContent('.modal-head h3'), '进程网络速率');
          assert.match(await page.textContent('.modal-box .inline-note'), /^进程级网络速率跨平台难以精确获取/);
          const heads = await page.$$eval('.modal-box thead th', (els) => els.map((e) => e.textContent));
          assert.deepEqual(heads.slice(3, 5), ['↓ 下行', '↑ 上行']);
          await page.waitForSelector('.modal-box [data-proc-kill="' + io.pid + '"]', { timeout: 10000 });
          const speeds = await page.$$eval('.modal-box tbody tr', (trs) =>
            trs.map((tr) => [tr.children[3].textContent, tr.children[4].textContent])
          );
          for (const [down, up] of speeds) assert.ok(down !== '0 B/s' || up !== '0 B/s', 'a row without I/O');
          // Switching the refresh off stops the listings.
          const lists = countRequests(page, '/api/system/processes?');
          await page.uncheck('.modal-box [data-proc-auto]');
          const off = lists.length;
          await runTimers(page, 2600);
          assert.equal(lists.length, off);
          await page.click('.modal-box .modal-foot [data-close]');
          await page.waitForSelector('.modal-box', { state: 'detached' });

          await page.click('#sys-info [data-sys-card="disk"]');
          await page.waitForSelector('.modal-box tbody tr');
          assert.equal(await page.textContent('.modal-head h3'), '磁盘 / 挂载点使用情况');
          assert.deepEqual(
            await page.$$eval('.modal-box thead th', (els) => els.map((e) => e.textContent)),
            ['盘符', '设备', '文件系统', '总量', '已用', '可用', '占用']
          );
          const mounts = await page.$$eval('.modal-box tbody tr', (trs) => trs.map((tr) => tr.children[0].textContent));
          assert.ok(mounts.length > 0);
          assert.equal(new Set(mounts).size, mounts.length, 'a mount listed twice');
          const badges = await page.$$eval('.modal-box tbody .badge', (els) => els.map((e) => e.textContent));
          for (const b of badges) assert.match(b, /^\d+\.\d%$/);
          await shot(page, ctx, 'disk-dialog');
        } finally {
          io.kill('SIGKILL');
        }
      }, { clock: 'running' }),
  },
];
