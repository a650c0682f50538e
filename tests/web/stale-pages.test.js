// Saves from a page that did not show a change made meanwhile in another
// one: the panel answers 409, and the page offers the choice inside the
// form, keeping what was typed: load what stands now, or save over it.
'use strict';
const assert = require('assert/strict');
const { loginOk } = require('./harness');
const { withPage, api, toastText, clearToasts } = require('./pages-fixture');

async function choose(page, scope, which) {
  await page.waitForSelector(scope + ' .stale-choice');
  assert.match(await page.textContent(scope + ' .stale-choice'), /已在其他页面被修改/);
  await page.click(scope + ' .stale-choice [data-stale="' + which + '"]');
}

module.exports = [
  {
    name: 'stale pages: the firewall page, the site dialog and the hand editor offer to reload or save over',
    fn: (ctx) =>
      withPage(ctx.browser, ctx.panel, async (page) => {
        ctx.panel.spent = true;
        await loginOk(page, ctx.panel);
        const alpha = (await api(page, 'POST', '/api/sites', { name: 'alpha', port: 28191 })).site;
        const beta = (await api(page, 'POST', '/api/sites', { name: 'beta', port: 28192 })).site;

        // The firewall page, while another page switches alpha's defence on.
        await page.click('#nav [data-page="secure"]');
        await page.waitForSelector('#waf-save');
        await api(page, 'PUT', '/api/waf/defend', { id: alpha.id, defend: true });
        await page.uncheck('[data-waf-switch="xss"]');
        await page.click('#waf-save');
        await choose(page, '#secure-body .card', 'reload');
        // What stands now, the switch the other page turned on kept.
        await page.waitForFunction(() => document.querySelector('[data-waf-switch="xss"]').checked);
        assert.deepEqual((await api(page, 'GET', '/api/waf')).sites.map((s) => s.defend), [true, false]);
        // Stale again; this time saved over.
        await api(page, 'PUT', '/api/waf/defend', { id: beta.id, defend: true });
        await page.uncheck('[data-waf-switch="xss"]');
        await clearToasts(page);
        await page.click('#waf-save');
        await choose(page, '#secure-body .card', 'overwrite');
        assert.match(await toastText(page, 'ok'), /^网站防护配置已保存，/);
        const waf = await api(page, 'GET', '/api/waf');
        assert.equal(waf.waf.xss, false);
        assert.deepEqual(waf.sites.map((s) => s.defend), [true, false]);

        // The site dialog, while another page switches beta's defence on.
        await page.click('#nav [data-page="sites"]');
        await page.waitForSelector('[data-site-edit="' + beta.id + '"]');
        await page.click('[data-site-edit="' + beta.id + '"]');
        await page.waitForSelector('#se-ok');
        assert.equal(await page.isChecked('#se-defend'), false);
        await api(page, 'PUT', '/api/waf/defend', { id: beta.id, defend: true });
        await page.fill('#se-remark', 'typed here');
        await page.click('#se-ok');
        await choose(page, '#modal .modal-body', 'reload');
        // The dialog drawn again from the stored site.
        await page.waitForFunction(() => document.getElementById('se-defend') && document.getElementById('se-defend').checked);
        assert.equal(await page.inputValue('#se-remark'), '');
        await page.fill('#se-remark', 'second try');
        await clearToasts(page);
        await page.click('#se-ok');
        assert.match(await toastText(page, 'ok'), /^站点 beta 已更新/);
        let stored = (await api(page, 'GET', '/api/sites')).sites.find((s) => s.id === beta.id);
        assert.deepEqual([stored.remark, stored.defend], ['second try', true]);
        // Stale, and saved over: the dialog's values stand.
        await page.click('[data-site-edit="' + beta.id + '"]');
        await page.waitForSelector('#se-ok');
        await api(page, 'PUT', '/api/waf/defend', { id: beta.id, defend: false });
        await page.fill('#se-remark', 'mine');
        await clearToasts(page);
        await page.click('#se-ok');
        await choose(page, '#modal .modal-body', 'overwrite');
        assert.match(await toastText(page, 'ok'), /^站点 beta 已更新/);
        stored = (await api(page, 'GET', '/api/sites')).sites.find((s) => s.id === beta.id);
        assert.deepEqual([stored.remark, stored.defend], ['mine', true]);

        // The hand editor. The panel has no Nginx program to test a save, so
        // the editor's answers come from the test: first the 409 of a stale
        // save, then what each choice sends.
        await page.waitForSelector('[data-site-nginx="' + alpha.id + '"]');
        await page.click('[data-site-nginx="' + alpha.id + '"]');
        await page.waitForSelector('#sn-content');
        const shownVersion = (await api(page, 'GET', '/api/sites/' + alpha.id + '/nginx')).version;
        const sent = [];
        let gets = 0;
        await page.route('**/api/sites/*/nginx', (route) => {
          const r = route.request();
          if (r.method() === 'GET') {
            gets++;
            return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: true, path: 'x', content: 'server { # theirs }\n', edited: true, version: 'v-theirs' }) });
          }
          const body = JSON.parse(r.postData());
          sent.push(body);
          if (body.version !== 'v-now') {
            return route.fulfill({ status: 409, contentType: 'application/json', body: JSON.stringify({ ok: false, conflict: true, error: '站点 Nginx 配置已在其他页面被修改，当前编辑器显示的不是最新内容', version: 'v-now' }) });
          }
          return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: true, message: '站点配置已保存，Nginx 未运行，配置已更新', version: 'v-next' }) });
        });
        await page.fill('#sn-content', 'server { # mine }\n');
        await page.click('#sn-save');
        await choose(page, '#modal .modal-body', 'reload');
        await page.waitForFunction(() => document.getElementById('sn-content').value === 'server { # theirs }\n');
        assert.equal(gets, 1);
        await page.fill('#sn-content', 'server { # mine again }\n');
        await page.click('#sn-save');
        await choose(page, '#modal .modal-body', 'overwrite');
        assert.match(await toastText(page, 'ok', /已保存/), /^站点配置已保存/);
        assert.deepEqual(sent, [
          { content: 'server { # mine }\n', version: shownVersion },
          { content: 'server { # mine again }\n', version: 'v-theirs' },
          { content: 'server { # mine again }\n', version: 'v-now' },
        ]);
        await page.unroute('**/api/sites/*/nginx');
      }),
  },
];
