// The runtime log page: choosing a log, paging back by blocks, the 3-second
// refresh of the newest block, and what it shows for empty and missing logs.
'use strict';
const assert = require('assert/strict');
const fs = require('fs');
const path = require('path');
const { loginOk } = require('./harness');
const { withPage, shot } = require('./pages-fixture');

function numbered(from, to) {
  const out = [];
  for (let i = from; i <= to; i++) out.push('line ' + i);
  return out.join('\n') + '\n';
}

const viewText = (page) => page.textContent('#lg-view');
const viewLines = async (page) => (await viewText(page)).split('\n');

// The page's clock stands still: one refresh period on it fires the refresh
// timer exactly once, once the timer is set and no load is under way (a
// refresh is skipped meanwhile).
async function refreshPeriod(page) {
  await page.waitForFunction(() => logState.timer !== null && !logLoadBusy);
  await page.clock.runFor(3000);
}

// Whether a load of the log has been sent and not yet answered: a refresh
// the timer fired would be one.
const loading = (page) => page.evaluate(() => logLoadBusy);

module.exports = [
  {
    name: 'logs: pages back by blocks, refreshes the newest block and keeps its choices',
    fn: (ctx) =>
      withPage(ctx.browser, ctx.panel, async (page) => {
        const logs = path.join(ctx.panel.root, 'panel', 'logs');
        fs.mkdirSync(logs, { recursive: true });
        const file = path.join(logs, 'mysql-error.log');
        fs.writeFileSync(file, numbered(1, 450));
        fs.rmSync(path.join(logs, 'mysql.log'), { force: true });

        await loginOk(page, ctx.panel);
        await page.click('#nav [data-page="logs"]');
        await page.waitForSelector('#lg-view');
        assert.equal(await page.textContent('#page-title'), '运行日志');
        const labels = await page.$$eval('#lg-name option', (els) => els.map((e) => [e.value, e.textContent]));
        assert.deepEqual(labels.map((l) => l[0]), ['nginx', 'nginx-access', 'nginx-error', 'php', 'mysql', 'mysql-error', 'redis', 'tomcat', 'tomcat-catalina']);
        assert.equal(labels[8][1], 'Tomcat Catalina 日志');
        assert.deepEqual(
          await page.$$eval('#lg-size option', (els) => els.map((e) => e.textContent)),
          ['每页 100 行', '每页 200 行', '每页 500 行', '每页 1000 行']
        );
        assert.equal(await page.inputValue('#lg-size'), '200');
        assert.equal(await page.isChecked('#lg-auto'), true);

        // A log whose file does not exist says so in the view.
        await page.selectOption('#lg-name', 'mysql');
        await page.waitForFunction(() => document.getElementById('lg-view').textContent.startsWith('读取日志失败：'));
        assert.equal(await viewText(page), '读取日志失败：日志文件不存在或无法读取');
        // The refresh goes on trying: an empty file shows up as such.
        fs.writeFileSync(path.join(logs, 'mysql.log'), '');
        await refreshPeriod(page);
        await page.waitForFunction(() => document.getElementById('lg-view').textContent === '（日志为空）');
        assert.equal(await page.isDisabled('#lg-older'), true);

        await page.selectOption('#lg-name', 'mysql-error');
        await page.selectOption('#lg-size', '100');
        await page.waitForFunction(() => {
          const t = document.getElementById('lg-view').textContent;
          return t.endsWith('line 450') && t.split('\n').length === 100;
        });
        let lines = await viewLines(page);
        assert.equal(lines.length, 100);
        assert.equal(lines[0], 'line 351');
        assert.equal(await page.textContent('#lg-page'), '第 1 页（1 为最新）');
        assert.equal(fs.realpathSync(await page.textContent('#lg-path')), fs.realpathSync(file));
        assert.equal(await page.isDisabled('#lg-newer'), true);
        assert.equal(await page.isDisabled('#lg-older'), false);
        // Page 1 is scrolled to its end, the newest line at the bottom.
        const atEnd = () => page.$eval('#lg-view', (v) => v.scrollHeight - v.scrollTop - v.clientHeight < 2);
        assert.equal(await atEnd(), true);

        // New lines appear on the 3-second refresh of page 1.
        fs.appendFileSync(file, numbered(451, 460));
        await refreshPeriod(page);
        await page.waitForFunction(() => document.getElementById('lg-view').textContent.endsWith('line 460'));
        assert.equal((await viewLines(page))[0], 'line 361');

        // Paging back: page 3 holds lines 161-260 and scrolls to its top.
        await page.click('#lg-older');
        await page.waitForFunction(() => document.getElementById('lg-page').textContent === '第 2 页（1 为最新）');
        await page.click('#lg-older');
        await page.waitForFunction(() => document.getElementById('lg-page').textContent === '第 3 页（1 为最新）');
        lines = await viewLines(page);
        assert.deepEqual([lines[0], lines[99]], ['line 161', 'line 260']);
        assert.equal(await page.$eval('#lg-view', (v) => v.scrollTop), 0);
        assert.equal(await page.isDisabled('#lg-newer'), false);
        await shot(page, ctx, 'logs-page3');

        // On an older page the refresh leaves the view alone.
        fs.appendFileSync(file, numbered(461, 470));
        const before = await viewText(page);
        await refreshPeriod(page);
        assert.equal(await loading(page), false);
        assert.equal(await viewText(page), before);

        // "更新" goes one block newer; the last block has no older lines.
        await page.click('#lg-newer');
        await page.waitForFunction(() => document.getElementById('lg-page').textContent === '第 2 页（1 为最新）');
        assert.equal((await viewLines(page))[0], 'line 271');
        for (let p = 3; p <= 5; p++) {
          await page.click('#lg-older');
          await page.waitForFunction((n) => document.getElementById('lg-page').textContent === '第 ' + n + ' 页（1 为最新）', p);
        }
        assert.deepEqual(await viewLines(page).then((l) => [l[0], l.length]), ['line 1', 70]);
        assert.equal(await page.isDisabled('#lg-older'), true);
        // A click on the disabled button changes nothing, even when forced.
        await page.$eval('#lg-older', (b) => b.click());
        assert.equal(await loading(page), false);
        assert.equal(await page.textContent('#lg-page'), '第 5 页（1 为最新）');

        // "回到最新" returns to page 1 with the newest lines at the bottom.
        await page.click('#lg-latest');
        await page.waitForFunction(() => document.getElementById('lg-page').textContent === '第 1 页（1 为最新）');
        assert.ok((await viewText(page)).endsWith('line 470'));
        assert.equal(await atEnd(), true);
        await shot(page, ctx, 'logs');

        // Switching the refresh off stops it.
        await page.uncheck('#lg-auto');
        // A load already under way may still read the file: it ends first.
        await page.waitForFunction(() => !logLoadBusy);
        fs.appendFileSync(file, numbered(471, 471));
        await page.clock.runFor(3000);
        assert.equal(await loading(page), false);
        assert.ok((await viewText(page)).endsWith('line 470'));
        await page.click('#lg-refresh');
        await page.waitForFunction(() => document.getElementById('lg-view').textContent.endsWith('line 471'));

        // Leaving and coming back keeps the log, the size and the switch,
        // and starts at page 1.
        await page.click('#lg-older');
        await page.waitForFunction(() => document.getElementById('lg-page').textContent.startsWith('第 2 页'));
        await page.click('#nav [data-page="overview"]');
        await page.waitForSelector('#content .metric');
        await page.click('#nav [data-page="logs"]');
        await page.waitForFunction(() => (document.getElementById('lg-page') || {}).textContent === '第 1 页（1 为最新）');
        assert.equal(await page.inputValue('#lg-name'), 'mysql-error');
        assert.equal(await page.inputValue('#lg-size'), '100');
        assert.equal(await page.isChecked('#lg-auto'), false);
        // The refresh timer of the page does not outlive it.
        assert.equal(await page.evaluate(() => logState.timer), null);
        await page.check('#lg-auto');
        assert.notEqual(await page.evaluate(() => logState.timer), null);
        await page.click('#nav [data-page="overview"]');
        await page.waitForSelector('#content .metric');
        assert.equal(await page.evaluate(() => logState.timer), null);
      }, { clock: 'stopped' }),
  },
];
