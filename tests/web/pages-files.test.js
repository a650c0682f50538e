// The file manager page as a user works it: uploads of several files with
// their progress and a failure among them, a GBK file edited and saved in
// its own character set, packing a selection, extracting it through the
// folder picker, and cutting and pasting into another folder.
'use strict';
const assert = require('assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { loginOk } = require('./harness');
const { withPage, toastText, clearToasts, shot } = require('./pages-fixture');

const rowNames = (page) => page.$$eval('#content tr[data-path] .file-name', (els) => els.map((e) => e.textContent));
const row = (name) => '#content tr[data-path]:has(.file-name:text-is("' + name + '"))';

// The crumbs of the folder before stay until the new listing is drawn, so
// the wait is for the crumbs of the folder opened.
async function openFolder(page, crumbOrRow, crumbs) {
  await page.click(crumbOrRow);
  await page.waitForFunction((t) => {
    const el = document.querySelector('#fm-crumbs');
    return el && el.textContent === t;
  }, crumbs);
}

// GBK bytes of the few characters the test writes.
const GBK = { 你: [0xc4, 0xe3], 好: [0xba, 0xc3], 世: [0xca, 0xc0], 界: [0xbd, 0xe7], 新: [0xd0, 0xc2], 行: [0xd0, 0xd0] };
function gbk(text) {
  const out = [];
  for (const ch of text) out.push(...(GBK[ch] || [ch.charCodeAt(0)]));
  return Buffer.from(out);
}

module.exports = [
  {
    name: 'files: uploads with progress, a GBK file, packing, extraction and cut and paste',
    fn: (ctx) =>
      withPage(ctx.browser, ctx.panel, async (page) => {
        const root = ctx.panel.root;
        const at = (p) => path.join(root, p);
        fs.mkdirSync(at('work/target'), { recursive: true });
        fs.mkdirSync(at('work/taken'), { recursive: true });
        fs.writeFileSync(at('work/Beta.txt'), 'B');
        fs.writeFileSync(at('work/alpha.txt'), 'a');
        const gbkText = '你好世界\n'.repeat(20);
        fs.writeFileSync(at('work/gbk.txt'), gbk(gbkText));

        await loginOk(page, ctx.panel);
        await page.click('#nav [data-page="files"]');
        await page.waitForSelector('#fm-crumbs');
        assert.equal(await page.textContent('#page-title'), '文件管理');
        assert.equal(await page.isDisabled('#fm-up'), true);
        assert.equal(await page.textContent('#fm-crumbs'), '根目录');
        await page.dblclick(row('work') + ' .file-name');
        await page.waitForFunction(() => document.getElementById('fm-crumbs').textContent === '根目录/work');
        // Folders first, then names regardless of case.
        assert.deepEqual(await rowNames(page), ['taken', 'target', 'alpha.txt', 'Beta.txt', 'gbk.txt']);

        // Three files, the second of which cannot be saved over a folder.
        await page.evaluate(() => {
          window.seenPct = new Set();
          new MutationObserver(() => {
            document.querySelectorAll('#fm-up-rows .fm-up-pct').forEach((e) => window.seenPct.add(e.textContent));
          }).observe(document.getElementById('fm-up-rows'), { subtree: true, childList: true, characterData: true });
        });
        // Handed over as files on disk: a 24 MiB buffer would cross to the
        // browser as base64, which alone can outlast the action's time-out
        // on a loaded machine.
        const src = fs.mkdtempSync(path.join(os.tmpdir(), 'vq-upload-'));
        fs.writeFileSync(path.join(src, 'big.bin'), Buffer.alloc(24 * 1024 * 1024, 0x61));
        fs.writeFileSync(path.join(src, 'taken'), 'x');
        fs.writeFileSync(path.join(src, 'note.txt'), 'note');
        await page.setInputFiles('#fm-files', ['big.bin', 'taken', 'note.txt'].map((n) => path.join(src, n)));
        const msg = await toastText(page, 'err', /^已上传 /);
        fs.rmSync(src, { recursive: true, force: true });
        assert.match(msg, /^已上传 2 个，1 个失败：创建文件失败: /);
        assert.equal(await page.textContent('#fm-up-sum'), '共 3 个文件 · 成功 2 · 失败 1');
        const rows = await page.$$eval('#fm-up-rows .fm-up-row', (els) =>
          els.map((e) => [e.querySelector('.fm-up-name').textContent, e.querySelector('.fm-up-status').textContent, e.querySelector('.fm-up-pct').textContent])
        );
        assert.deepEqual(rows.map((r) => [r[0], r[2]]), [['big.bin', '100%'], ['taken', '失败'], ['note.txt', '100%']]);
        assert.equal(rows[0][1], '已完成');
        assert.match(rows[1][1], /^创建文件失败: /);
        const seen = await page.evaluate(() => Array.from(window.seenPct));
        assert.ok(seen.some((t) => /^\d+%$/.test(t) && t !== '0%' && t !== '100%'), 'progress shown: ' + seen.join(','));
        assert.equal(fs.statSync(at('work/big.bin')).size, 24 * 1024 * 1024);
        assert.equal(fs.readFileSync(at('work/note.txt'), 'utf8'), 'note');
        assert.equal(await page.isVisible('#fm-up-panel'), true, 'the panel stays for checking');
        await shot(page, ctx, 'files-upload');

        // The GBK file opens in GBK and is saved back in it.
        await page.click('#fm-refresh');
        await page.waitForSelector(row('big.bin'));
        await page.click(row('gbk.txt') + ' [data-act="edit"]');
        await page.waitForSelector('#fd-text');
        // Detected as the Chinese Windows code page, which is GBK.
        assert.equal(await page.inputValue('#fd-enc'), 'ansi');
        assert.equal(await page.inputValue('#fd-text'), gbkText);
        await page.fill('#fd-text', gbkText + '新行\n');
        await page.selectOption('#fd-enc', 'gbk');
        await page.click('#fd-ok');
        assert.equal(await toastText(page, 'ok', /^文件已保存/), '文件已保存（编码：GBK（简体中文））');
        assert.deepEqual(fs.readFileSync(at('work/gbk.txt')), gbk(gbkText + '新行\n'));

        // Packing two selected files.
        await clearToasts(page);
        await page.waitForSelector('#fm-zip[disabled]');
        await page.check(row('alpha.txt') + ' .fm-check');
        await page.check(row('note.txt') + ' .fm-check');
        assert.equal(await page.textContent('#fm-zip'), '打包选中 (2)');
        await page.click('#fm-zip');
        assert.match(await page.inputValue('#fz-name'), /^archive_\d{8}_\d{6}\.zip$/);
        assert.equal(await page.textContent('#fz-note'), '将打包：alpha.txt、note.txt');
        await page.fill('#fz-name', 'bundle');
        await page.click('#fz-ok');
        assert.equal(await toastText(page, 'ok', /^已打包/), '已打包 2 项到 bundle.zip');
        await page.waitForSelector(row('bundle.zip'));

        // Extraction through the picker into a folder that does not exist yet.
        await page.click(row('bundle.zip') + ' .file-name', { button: 'right' });
        const items = await page.$$eval('#fm-menu .ctx-item', (els) => els.map((e) => e.textContent));
        assert.deepEqual(items, ['编辑文件', '预览文件', '下载文件', '解压到当前目录', '解压到指定目录…', '复制', '剪切', '重命名', '删除']);
        await page.click('#fm-menu .ctx-item:text-is("解压到指定目录…")');
        assert.equal(await page.$('#fm-menu'), null);
        await page.waitForSelector('#fx-picker [data-go="work/target"]');
        await page.click('#fx-picker [data-go="work/target"]');
        await page.waitForFunction(() => document.getElementById('fx-target').value === 'work/target');
        await page.fill('#fx-target', ' \\work\\target\\unpacked/ ');
        await page.press('#fx-target', 'Enter');
        await page.waitForFunction(() => document.getElementById('fx-target').value === 'work/target/unpacked');
        await page.click('#fx-ok');
        assert.equal(await toastText(page, 'ok', /^解压完成/), '解压完成，共 2 个条目');
        assert.equal(fs.readFileSync(at('work/target/unpacked/alpha.txt'), 'utf8'), 'a');
        assert.equal(fs.readFileSync(at('work/target/unpacked/note.txt'), 'utf8'), 'note');

        // Cut two files, paste them in another folder: moved, clipboard empty.
        await page.waitForSelector(row('bundle.zip'));
        await page.check(row('alpha.txt') + ' .fm-check');
        await page.check(row('Beta.txt') + ' .fm-check');
        await page.click('#fm-cut');
        assert.equal(await toastText(page, 'ok', /^已剪切/), '已剪切 2 项，切换到目标目录后点击“粘贴”');
        assert.equal(await page.$eval(row('Beta.txt'), (r) => r.style.opacity), '0.45');
        assert.equal(await page.textContent('#fm-paste'), '粘贴 (2)');
        await page.click(row('target') + ' .file-name', { button: 'right' });
        assert.ok((await page.$$eval('#fm-menu .ctx-item', (els) => els.map((e) => e.textContent))).includes('粘贴到此处（2 项）'));
        await page.keyboard.press('Escape');
        assert.equal(await page.$('#fm-menu'), null);
        await openFolder(page, row('target') + ' [data-act="open"]', '根目录/work/target');
        assert.equal(await page.textContent('#fm-crumbs'), '根目录/work/target');
        assert.equal(await page.textContent('#fm-cut'), '剪切选中', 'the selection is emptied, the clipboard kept');
        await page.click('#fm-paste');
        await page.waitForSelector(row('Beta.txt'));
        assert.deepEqual(await rowNames(page), ['unpacked', 'alpha.txt', 'Beta.txt']);
        assert.equal(await page.isDisabled('#fm-paste'), true);
        assert.equal(fs.existsSync(at('work/alpha.txt')), false);
        assert.equal(fs.readFileSync(at('work/target/Beta.txt'), 'utf8'), 'B');
        await shot(page, ctx, 'files');

        // openFilesAt from another page lands in the folder asked for.
        await page.evaluate(() => openFilesAt('work/taken'));
        await page.waitForFunction(() => (document.getElementById('fm-crumbs') || {}).textContent === '根目录/work/taken');
        assert.equal(await page.textContent('#content .empty'), '当前目录为空');
        await page.click('#fm-up');
        await page.waitForFunction(() => document.getElementById('fm-crumbs').textContent === '根目录/work');
      }),
  },
  {
    name: 'files: saves from the editor keep each line\'s end; a GBK-named file is shown, opened, renamed and deleted',
    fn: (ctx) =>
      withPage(ctx.browser, ctx.panel, async (page) => {
        const root = ctx.panel.root;
        const at = (p) => path.join(root, p);
        fs.mkdirSync(at('ends'), { recursive: true });
        fs.writeFileSync(at('ends/crlf.txt'), gbk('你好\r\n世界\r\n'));
        fs.writeFileSync(at('ends/lf.txt'), 'a\nb\n');
        // Names written on a Chinese Windows system: GBK bytes, not UTF-8.
        fs.writeFileSync(Buffer.concat([Buffer.from(at('ends/') + '/'), gbk('你好'), Buffer.from('.txt')]), 'raw name');
        fs.writeFileSync(Buffer.concat([Buffer.from(at('ends/') + '/'), gbk('世界'), Buffer.from('.txt')]), 'to delete');

        await loginOk(page, ctx.panel);
        await page.evaluate(() => openFilesAt('ends'));
        await page.waitForFunction(() => (document.getElementById('fm-crumbs') || {}).textContent === '根目录/ends');

        // The text area shows LF alone; the save puts CRLF back, in GBK.
        await page.dblclick(row('crlf.txt') + ' .file-name');
        await page.waitForSelector('#fd-text');
        assert.equal(await page.inputValue('#fd-enc'), 'ansi');
        assert.equal(await page.inputValue('#fd-text'), '你好\n世界\n');
        await page.focus('#fd-text');
        await page.keyboard.press('Control+End');
        await page.keyboard.type('新行');
        await page.keyboard.press('Enter');
        await page.click('#fd-ok');
        assert.match(await toastText(page, 'ok', /^文件已保存/), /^文件已保存/);
        assert.deepEqual(fs.readFileSync(at('ends/crlf.txt')), gbk('你好\r\n世界\r\n新行\r\n'));
        // An LF file stays LF.
        await clearToasts(page);
        await page.dblclick(row('lf.txt') + ' .file-name');
        await page.waitForSelector('#fd-text');
        await page.fill('#fd-text', 'a\nb\nc\n');
        await page.click('#fd-ok');
        await toastText(page, 'ok', /^文件已保存/);
        assert.equal(fs.readFileSync(at('ends/lf.txt'), 'utf8'), 'a\nb\nc\n');
        // A file of mixed ends: the untouched lines keep theirs, the changed
        // and the new line take the file's most common one.
        await clearToasts(page);
        fs.writeFileSync(at('ends/mixed.txt'), 'one\r\ntwo\nthree\r\nfour\nfive\r\nsix\r\n');
        await page.click('#fm-refresh');
        await page.waitForSelector(row('mixed.txt'));
        await page.dblclick(row('mixed.txt') + ' .file-name');
        await page.waitForSelector('#fd-text');
        assert.equal(await page.inputValue('#fd-text'), 'one\ntwo\nthree\nfour\nfive\nsix\n');
        await page.fill('#fd-text', 'one\ntwo\nTHREE\nfour\nadded\nfive\nsix\n');
        await page.click('#fd-ok');
        await toastText(page, 'ok', /^文件已保存/);
        assert.equal(fs.readFileSync(at('ends/mixed.txt'), 'utf8'), 'one\r\ntwo\nTHREE\r\nfour\nadded\r\nfive\r\nsix\r\n');

        // The GBK names show read as GBK, marked as such, and are reached
        // by the path the listing gives.
        await clearToasts(page);
        const rows = await rowNames(page);
        for (const shown of ['你好.txt', '世界.txt']) assert.ok(rows.includes(shown + ' GBK'), rows.join(','));
        const gbkRow = '#content tr[data-path="ends/%00C4%00E3%00BA%00C3.txt"]';
        assert.equal(await page.getAttribute(gbkRow + ' .file-name .badge', 'title'), '名称不是 UTF-8，按 GBK 显示');
        await page.dblclick(gbkRow + ' .file-name');
        await page.waitForSelector('#fd-text');
        assert.equal(await page.inputValue('#fd-text'), 'raw name');
        await page.click('#modal [data-close]');
        await page.waitForSelector('#fd-text', { state: 'detached' });
        await page.click(gbkRow + ' [data-act="rename"]');
        await page.fill('#fd-name', 'plain');
        await page.click('#fd-ok');
        assert.equal(await toastText(page, 'ok', /^已重命名/), '已重命名');
        assert.equal(fs.readFileSync(at('ends/plain.txt'), 'utf8'), 'raw name');
        await page.waitForSelector(row('plain.txt'));
        await clearToasts(page);
        await page.click('#content tr[data-path="ends/%00CA%00C0%00BD%00E7.txt"] [data-act="delete"]');
        await page.click('#cf-yes');
        assert.equal(await toastText(page, 'ok', /^已移入回收站/), '已移入回收站');
        await page.waitForFunction(() => !document.querySelector('#content tr[data-path="ends/%00CA%00C0%00BD%00E7.txt"]'));
        assert.deepEqual(fs.readdirSync(at('ends')).sort(), ['crlf.txt', 'lf.txt', 'mixed.txt', 'plain.txt']);
        // The bin shows it, and where it came from, read as GBK too.
        await page.evaluate(() => renderRecycle(1));
        await page.waitForSelector('#content tr[data-id]');
        const binRow = await page.$eval('#content tr[data-id]', (r) => Array.from(r.children).slice(2, 4).map((c) => c.textContent));
        assert.deepEqual(binRow, ['世界.txt', 'ends/世界.txt']);
      }),
  },
  {
    name: 'files: deleting a certificate a site uses asks a second time, naming the sites, and then deletes it',
    fn: (ctx) =>
      withPage(ctx.browser, ctx.panel, async (page) => {
        const root = ctx.panel.root;
        fs.mkdirSync(path.join(root, 'certwork'), { recursive: true });
        fs.writeFileSync(path.join(root, 'certwork/shop.test.pem'), 'PEM');
        // The panel's answer for a certificate in use, the first time only;
        // the confirmed delete goes to the panel itself.
        const warning = '站点 shop 正在使用此证书文件，删除后这些站点将无法启用 HTTPS，在重新部署证书之前只显示维护页。确定仍要删除吗？';
        const deletes = [];
        await page.route(
          (url) => url.pathname === '/api/files',
          (route) => {
            if (route.request().method() !== 'DELETE') return route.continue();
            const url = new URL(route.request().url());
            deletes.push(url.searchParams.get('confirm'));
            if (url.searchParams.get('confirm') === '1') return route.continue();
            return route.fulfill({ status: 409, contentType: 'application/json', body: JSON.stringify({ ok: false, error: warning, inUse: ['shop'] }) });
          }
        );
        await loginOk(page, ctx.panel);
        await page.click('#nav [data-page="files"]');
        await page.waitForSelector('#fm-crumbs');
        await page.dblclick(row('certwork') + ' .file-name');
        await page.waitForFunction(() => document.getElementById('fm-crumbs').textContent === '根目录/certwork');
        await page.click(row('shop.test.pem') + ' [data-act="delete"]');
        await page.click('#cf-yes');
        await page.waitForFunction((t) => {
          const el = document.querySelector('#modal .confirm-text');
          return el && el.textContent === t;
        }, warning);
        assert.equal(await page.textContent('#modal .modal-head h3'), '证书正在使用');
        assert.ok(fs.existsSync(path.join(root, 'certwork/shop.test.pem')), 'nothing is deleted before the second answer');
        await page.click('#cf-yes');
        assert.equal(await toastText(page, 'ok', /^已移入回收站/), '已移入回收站');
        assert.deepEqual(deletes, [null, '1']);
        assert.ok(!fs.existsSync(path.join(root, 'certwork/shop.test.pem')));
      }),
  },
  {
    name: 'files: a save over a file changed since it was opened offers to overwrite it or to load it again',
    fn: (ctx) =>
      withPage(ctx.browser, ctx.panel, async (page) => {
        const root = ctx.panel.root;
        const at = (p) => path.join(root, p);
        fs.mkdirSync(at('stale'), { recursive: true });
        fs.writeFileSync(at('stale/page.php'), 'first\n');
        await loginOk(page, ctx.panel);
        await page.evaluate(() => openFilesAt('stale'));
        await page.waitForFunction(() => (document.getElementById('fm-crumbs') || {}).textContent === '根目录/stale');
        const edit = async (text) => {
          await page.dblclick(row('page.php') + ' .file-name');
          await page.waitForSelector('#fd-text');
          await page.fill('#fd-text', text);
        };

        // Site code (or another editor) writes the file while it is open:
        // the save is refused, the edit kept, and the choice shown.
        await edit('mine\n');
        fs.writeFileSync(at('stale/page.php'), 'theirs, written meanwhile\n');
        await page.click('#fd-ok');
        await page.waitForSelector('#modal .fs-stale [data-stale="overwrite"]');
        assert.match(await page.textContent('#modal .fs-stale'), /文件在打开后已被修改或删除，未保存/);
        assert.equal(fs.readFileSync(at('stale/page.php'), 'utf8'), 'theirs, written meanwhile\n');
        assert.equal(await page.inputValue('#fd-text'), 'mine\n');
        // Loading again shows the file as it is now, the edit given up.
        await page.click('#modal [data-stale="reload"]');
        await page.waitForFunction(() => (document.querySelector('#fd-text') || {}).value === 'theirs, written meanwhile\n');
        assert.equal(await page.$('#modal .fs-stale'), null);
        await page.fill('#fd-text', 'merged\n');
        await page.click('#fd-ok');
        await toastText(page, 'ok', /^文件已保存/);
        assert.equal(fs.readFileSync(at('stale/page.php'), 'utf8'), 'merged\n');

        // Overwriting writes the edit over the newer file.
        await clearToasts(page);
        await edit('final\n');
        fs.writeFileSync(at('stale/page.php'), 'changed again\n');
        await page.click('#fd-ok');
        await page.waitForSelector('#modal .fs-stale [data-stale="overwrite"]');
        await page.click('#modal [data-stale="overwrite"]');
        await toastText(page, 'ok', /^文件已保存/);
        await page.waitForSelector('#fd-text', { state: 'detached' });
        assert.equal(fs.readFileSync(at('stale/page.php'), 'utf8'), 'final\n');
      }),
  },
];
