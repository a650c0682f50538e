// The websites page as a user works it: create, edit, close and reopen,
// the Nginx file dialog, the folder link and deletion with and without the
// folder. The panel has no Nginx program, so reloads report "未运行" and
// every hand edit is rolled back.
'use strict';
const assert = require('assert/strict');
const fs = require('fs');
const path = require('path');
const { loginOk } = require('./harness');
const { withPage, api, toastText, clearToasts } = require('./pages-fixture');

const NOT_RUNNING = 'Nginx 未运行，配置已更新';

async function openSites(page) {
  await page.click('#nav [data-page="sites"]');
  await page.waitForSelector('#site-new');
}

async function rowOf(page, name) {
  return page.$$eval(
    '#content tbody tr',
    (rows, n) => {
      const row = rows.find((r) => r.querySelector('td b').textContent === n);
      if (!row) return null;
      const cells = Array.from(row.children).map((td) => td.textContent);
      return { id: row.getAttribute('data-site'), cells, buttons: Array.from(row.querySelectorAll('.row-actions button')).map((b) => b.textContent) };
    },
    name
  );
}

// Waits for the page drawn after a change, then reads the row.
async function rowAfter(page, name, check) {
  await page.waitForFunction(
    ([n, src]) => {
      const row = Array.from(document.querySelectorAll('#content tbody tr')).find((r) => r.querySelector('td b').textContent === n);
      return row && new RegExp(src).test(row.textContent);
    },
    [name, check.source]
  );
  return rowOf(page, name);
}

async function modalTitle(page) {
  return page.textContent('#modal:not(.hidden) .modal-head h3');
}

module.exports = [
  {
    name: 'websites page: create, edit, close, reopen, edit the Nginx file, open the folder and delete',
    fn: async (ctx) => {
      const panel = ctx.panel;
      await withPage(ctx.browser, panel, async (page) => {
        await loginOk(page, panel);
        await openSites(page);
        assert.equal(await page.textContent('#page-title'), '网站管理');
        assert.match(await page.textContent('#content .toolbar .muted'), /^Nginx 监听端口 \d+，站点目录位于 www\/$/);
        assert.equal(await page.textContent('#content .empty'), '还没有站点，点击“新建站点”开始');

        // Create: a missing name and a refused one keep the dialog.
        await page.click('#site-new');
        assert.equal(await modalTitle(page), '新建站点');
        assert.equal(await page.inputValue('#sc-port'), '80');
        await page.click('#sc-ok');
        assert.equal(await toastText(page, 'err'), '请填写站点名称');
        await page.fill('#sc-name', 'a.b');
        await page.click('#sc-ok');
        assert.equal(await toastText(page, 'err', /只能/), '站点名称只能包含字母、数字、下划线和连字符');
        assert.equal(await modalTitle(page), '新建站点');
        await page.fill('#sc-name', ' blog ');
        await page.fill('#sc-domain', ' blog.test ');
        await page.fill('#sc-port', '');
        await page.selectOption('#sc-type', 'php');
        await page.fill('#sc-remark', ' my blog ');
        await page.click('#sc-ok');
        assert.equal(await toastText(page, 'ok'), '站点 blog 已创建，' + NOT_RUNNING);
        assert.equal(await page.isHidden('#modal'), true);
        let row = await rowAfter(page, 'blog', /运行中/);
        assert.deepEqual(row.cells.slice(0, 7), ['blog', 'blog.test', '80', 'PHP', '未防护', 'www/blog', '运行中']);
        assert.deepEqual(row.buttons, ['编辑', 'Nginx 配置', '关闭', '删除']);
        const blog = row.id;
        assert.equal(fs.readFileSync(path.join(panel.root, 'www/blog/index.php'), 'utf8'), '<?php\nphpinfo();\n');

        await page.click('#site-new');
        await page.fill('#sc-name', 'docs');
        await page.fill('#sc-port', '8081');
        await page.click('#sc-ok');
        row = await rowAfter(page, 'docs', /静态/);
        assert.deepEqual(row.cells.slice(1, 4), ['—', '8081', '静态']);
        const docs = row.id;

        // Edit: HTTPS without paths is refused on the page; then a save.
        await clearToasts(page);
        await page.click('[data-site-edit="' + blog + '"]');
        assert.equal(await modalTitle(page), '编辑站点 · blog');
        assert.equal(await page.isDisabled('#se-name'), true);
        assert.equal(await page.inputValue('#se-remark'), 'my blog');
        assert.equal(await page.inputValue('#se-ssl-port'), '443');
        assert.equal(await page.inputValue('#se-eab-hmac'), '');
        assert.match(await page.textContent('#modal .modal-body'), /保存后会把以上 SSL 设置与自定义片段写入站点配置文件：.*blog\.conf，并重载 Nginx。/);
        await page.fill('#se-domain', 'blog.test www.blog.test');
        await page.check('#se-defend');
        await page.check('#se-ssl');
        await page.click('#se-ok');
        assert.equal(await toastText(page, 'err'), '启用 HTTPS 需要填写证书和私钥路径');
        await page.uncheck('#se-ssl');
        await page.fill('#se-extra', 'location = /x {\n    return 204;\n}');
        await page.fill('#se-eab-hmac', 'hmac-secret');
        await page.click('#se-ok');
        assert.match(await toastText(page, 'ok'), /^站点 blog 已更新，配置已写入 .*blog\.conf，Nginx 未运行，配置已更新$/);
        row = await rowAfter(page, 'blog', /防护/);
        assert.equal(row.cells[4], '防护');
        const list = await api(page, 'GET', '/api/sites');
        const stored = list.sites.find((s) => s.id === blog);
        assert.equal(stored.domain, 'blog.test www.blog.test');
        assert.equal(stored.extra, 'location = /x {\n    return 204;\n}');
        assert.equal(JSON.stringify(list).includes('hmac-secret'), false);
        assert.match(fs.readFileSync(path.join(panel.root, 'panel/config/config.json'), 'utf8'), /"eabHmac": "hmac-secret"/);

        // A site another page has removed since the list was drawn.
        await page.evaluate((id) => {
          state.sites = state.sites.filter((s) => s.id !== id);
        }, docs);
        await page.click('[data-site-edit="' + docs + '"]');
        assert.equal(await toastText(page, 'err', /失效/), '站点信息已失效，请刷新列表');
        assert.equal(await page.isHidden('#modal'), true);
        await page.click('#refresh');
        await page.waitForSelector('[data-site-edit="' + docs + '"]');

        // Close, then reopen.
        await page.click('[data-site-toggle="' + blog + '"]');
        assert.equal(await modalTitle(page), '关闭网站');
        assert.equal(await page.textContent('#modal .confirm-text'), '确定关闭站点 blog 吗？');
        assert.equal(await page.textContent('#modal .modal-body .desc'), '关闭后访问该网站将显示「维护中」页面。');
        await page.click('#st-ok');
        assert.equal(await toastText(page, 'ok', /已关闭/), '站点 blog 已关闭，' + NOT_RUNNING);
        row = await rowAfter(page, 'blog', /已关闭/);
        assert.equal(row.buttons[2], '启动');
        assert.match(fs.readFileSync(path.join(panel.root, 'panel/config/nginx/vhost/blog.conf'), 'utf8'), /return 503;/);
        await page.click('[data-site-toggle="' + blog + '"]');
        assert.equal(await modalTitle(page), '启动网站');
        assert.equal(await page.textContent('#modal .modal-body .desc'), '启动后网站恢复正常访问。');
        await page.click('#st-ok');
        assert.equal(await toastText(page, 'ok', /已启动/), '站点 blog 已启动，' + NOT_RUNNING);
        row = await rowAfter(page, 'blog', /运行中/);
        assert.equal(row.buttons[2], '关闭');

        // A folder gone from disk shows as missing.
        fs.rmSync(path.join(panel.root, 'www/docs'), { recursive: true, force: true });
        await page.click('#refresh');
        row = await rowAfter(page, 'docs', /目录缺失/);
        assert.equal(row.cells[6], '目录缺失');

        // The Nginx file: without an Nginx program every save is rolled
        // back and only the error is shown.
        await clearToasts(page);
        await page.click('[data-site-nginx="' + blog + '"]');
        await page.waitForSelector('#sn-content');
        assert.equal(await modalTitle(page), '站点 Nginx 配置 · blog');
        const original = await page.inputValue('#sn-content');
        assert.match(original, /server_name  blog\.test www\.blog\.test;/);
        assert.match(await page.textContent('#modal .modal-body'), /配置文件：.*blog\.conf/);
        await page.fill('#sn-content', original + '\n# edited\n');
        await page.click('#sn-save');
        assert.equal(await toastText(page, 'err'), 'Nginx 配置检测未通过，已还原原文件');
        assert.equal(await page.isHidden('#sn-output'), true);
        assert.equal(await modalTitle(page), '站点 Nginx 配置 · blog');
        assert.equal(fs.readFileSync(path.join(panel.root, 'panel/config/nginx/vhost/blog.conf'), 'utf8'), original);
        // Nginx's own words, when the test gives any, are shown as text.
        await clearToasts(page);
        await page.route('**/api/sites/*/nginx', (route) =>
          route.request().method() === 'PUT'
            ? route.fulfill({
                status: 400,
                contentType: 'application/json',
                body: JSON.stringify({ ok: false, error: 'Nginx 配置检测未通过，已还原原文件', output: 'nginx: [emerg] unknown directive "<b>x</b>"' }),
              })
            : route.continue()
        );
        await page.click('#sn-save');
        await toastText(page, 'err');
        assert.equal(await page.textContent('#sn-output'), 'nginx: [emerg] unknown directive "<b>x</b>"');
        assert.equal(await page.isVisible('#sn-output'), true);
        await page.unroute('**/api/sites/*/nginx');
        await page.click('#modal [data-close]');

        // The folder link opens the file manager at the site's folder.
        await page.evaluate(() => {
          window.renderFiles = (target) => {
            window.openedFolder = target;
            contentEl().innerHTML = '<div class="card">files</div>';
          };
        });
        await page.click('[data-site-root="' + blog + '"]');
        await page.waitForFunction(() => window.openedFolder !== undefined);
        assert.equal(await page.evaluate(() => window.openedFolder), 'www/blog');
        assert.equal(await page.evaluate(() => state.page), 'files');
        await openSites(page);

        // Delete: without the box the folder stays, with it the folder goes
        // into the recycle bin.
        fs.mkdirSync(path.join(panel.root, 'www/docs'), { recursive: true });
        await page.click('[data-site-del="' + docs + '"]');
        assert.equal(await modalTitle(page), '删除站点');
        assert.equal(await page.textContent('#modal .check-line'), '同时删除 www/docs 目录中的文件（移入回收站，可恢复）');
        assert.equal(await page.isChecked('#sd-files'), false);
        await page.click('#sd-ok');
        assert.equal(await toastText(page, 'ok', /docs/), '站点 docs 已删除，' + NOT_RUNNING);
        await page.waitForFunction((id) => !document.querySelector('[data-site-del="' + id + '"]'), docs);
        assert.equal(fs.existsSync(path.join(panel.root, 'www/docs')), true);

        await page.click('[data-site-del="' + blog + '"]');
        await page.check('#sd-files');
        await page.click('#sd-ok');
        assert.equal(await toastText(page, 'ok', /blog/), '站点 blog 已删除，' + NOT_RUNNING);
        await page.waitForSelector('#content .empty');
        assert.equal(fs.existsSync(path.join(panel.root, 'www/blog')), false);
        const bin = await api(page, 'GET', '/api/recycle');
        assert.deepEqual(
          bin.items.map((i) => [i.originalPath, i.source]),
          [['www/blog', 'site']]
        );
      });
      // The bin and the web folder now hold what later tests do not expect.
      panel.spent = true;
    },
  },
];
