// The file manager on a folder of 50,000 items: listed, scrolled to the end,
// all selected and a row's menu opened, with only the rows near the window
// in the document. The times are printed for bench/README.md, never
// asserted.
'use strict';
const assert = require('assert/strict');
const fs = require('fs');
const path = require('path');
const { loginOk } = require('./harness');
const { withPage, toastText } = require('./pages-fixture');

const COUNT = 50000;
const name = (i) => 'f' + String(i).padStart(5, '0') + '.txt';
const row = (n) => '#content tr[data-path]:has(.file-name:text-is("' + n + '"))';
const drawnRows = (page) => page.$$eval('#content tr[data-path]', (els) => els.length);

module.exports = [
  {
    name: 'files: a folder of 50,000 items lists, scrolls, selects all and opens the menu',
    fn: (ctx) =>
      withPage(ctx.browser, ctx.panel, async (page) => {
        const dir = path.join(ctx.panel.root, 'big');
        fs.mkdirSync(path.join(dir, 'sub'), { recursive: true });
        for (let i = 0; i < COUNT; i++) fs.writeFileSync(path.join(dir, name(i)), '');
        const total = COUNT + 1;

        await loginOk(page, ctx.panel);
        const times = {};
        const timed = async (label, fn) => {
          const t0 = Date.now();
          await fn();
          times[label] = Date.now() - t0;
        };

        await timed('list', async () => {
          await page.evaluate(() => openFilesAt('big'));
          await page.waitForSelector(row('sub'));
        });
        assert.equal(await page.textContent('#fm-crumbs'), '根目录/big');
        const firstDrawn = await drawnRows(page);
        assert.ok(firstDrawn < 400, 'rows drawn: ' + firstDrawn);
        // The folder first, then the files in name order.
        const names = await page.$$eval('#content tr[data-path] .file-name', (els) => els.slice(0, 3).map((e) => e.textContent));
        assert.deepEqual(names, ['sub', name(0), name(1)]);

        await timed('select all', async () => {
          await page.click('#fm-all');
          await page.waitForFunction((n) => document.getElementById('fm-del').textContent === '删除选中 (' + n + ')', total);
        });
        assert.equal(await page.$$eval('#content tr[data-path] .fm-check', (els) => els.every((c) => c.checked)), true);

        await timed('scroll to the end', async () => {
          await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
          await page.waitForSelector(row(name(COUNT - 1)));
        });
        assert.ok((await drawnRows(page)) < 400);
        assert.equal(await page.$(row('sub')), null, 'rows far above are not in the document');
        // Rows drawn after the selection show it.
        assert.equal(await page.$$eval('#content tr[data-path] .fm-check', (els) => els.every((c) => c.checked)), true);

        await timed('menu after select all', async () => {
          await page.click(row(name(COUNT - 1)) + ' .file-name', { button: 'right' });
          await page.waitForSelector('#fm-menu');
        });
        const items = await page.$$eval('#fm-menu .ctx-item', (els) => els.map((e) => e.textContent));
        assert.deepEqual(items, ['编辑文件', '预览文件', '下载文件', '复制', '剪切', '重命名', '删除']);
        await page.keyboard.press('Escape');
        assert.equal(await page.$('#fm-menu'), null);

        // One row cleared: the count and the header's mixed state follow,
        // and the rows drawn again at the top still show the selection.
        await page.uncheck(row(name(COUNT - 1)) + ' .fm-check');
        assert.equal(await page.textContent('#fm-del'), '删除选中 (' + COUNT + ')');
        assert.equal(await page.$eval('#fm-all', (c) => c.indeterminate), true);
        await page.evaluate(() => window.scrollTo(0, 0));
        await page.waitForSelector(row('sub'));
        assert.equal(await page.isChecked(row(name(0)) + ' .fm-check'), true);

        // A cut of everything selected dims the rows drawn later too.
        await page.click('#fm-cut');
        await page.waitForFunction(() => document.getElementById('fm-paste').textContent.startsWith('粘贴 ('));
        assert.equal(await page.$eval(row(name(0)), (r) => r.style.opacity), '0.45');
        await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
        await page.waitForSelector(row(name(COUNT - 1)));
        assert.equal(await page.$eval(row(name(COUNT - 1)), (r) => r.style.opacity), '');
        assert.equal(await page.$eval(row(name(COUNT - 2)), (r) => r.style.opacity), '0.45');

        const heap = await page.evaluate(() => (performance.memory ? performance.memory.usedJSHeapSize : 0));
        console.log(
          '    files, ' + total + ' items: ' +
            Object.entries(times).map(([k, ms]) => k + ' ' + ms + ' ms').join(', ') +
            '; rows drawn ' + firstDrawn + '; JS heap ' + Math.round(heap / 1048576) + ' MiB'
        );
      }),
  },
  {
    name: 'files: deleting a selection of 5,000 files moves them to the bin with progress shown',
    fn: (ctx) =>
      withPage(ctx.browser, ctx.panel, async (page) => {
        const count = 5000;
        const dir = path.join(ctx.panel.root, 'many');
        fs.mkdirSync(dir, { recursive: true });
        for (let i = 0; i < count; i++) fs.writeFileSync(path.join(dir, name(i)), '');

        await loginOk(page, ctx.panel);
        await page.evaluate(() => openFilesAt('many'));
        await page.waitForSelector(row(name(0)));
        await page.click('#fm-all');
        await page.waitForFunction((n) => document.getElementById('fm-del').textContent === '删除选中 (' + n + ')', count);
        // Every text the button takes while the selection is deleted.
        await page.evaluate(() => {
          window.delTexts = new Set();
          new MutationObserver(() => {
            const b = document.getElementById('fm-del');
            if (b) window.delTexts.add(b.textContent);
          }).observe(document.getElementById('content'), { subtree: true, childList: true, characterData: true });
        });
        const requests = [];
        page.on('request', (r) => {
          if (r.url().includes('/api/files') && r.method() !== 'GET') requests.push(r.method() + ' ' + new URL(r.url()).pathname);
        });
        await page.click('#fm-del');
        await page.click('#cf-yes');
        assert.equal(await toastText(page, 'ok', /^已删除/), '已删除 ' + count + ' 项');
        await page.waitForSelector('#content .empty');
        assert.deepEqual(fs.readdirSync(dir), []);
        assert.deepEqual(requests, Array(5).fill('POST /api/files/delete'), 'batches, not one request per row');
        const texts = await page.evaluate(() => Array.from(window.delTexts));
        assert.ok(texts.some((t) => /^正在删除 \d+ \/ 5000$/.test(t)), 'progress shown: ' + texts.join(','));
      }),
  },
];
