// Nginx's answer on the pages that save Nginx files: a refused save shows
// the output beside its error and keeps the dialog, a save kept while
// Nginx cannot load it (another file broken) shows it as a warning, and the
// notice stays until it is clicked away. The panel here has no Nginx, so
// the answers are Nginx's as the server words them, served in place of the
// real ones.
'use strict';
const assert = require('assert/strict');
const { loginOk } = require('./harness');
const { withPage, api, clearToasts, sleep } = require('./pages-fixture');

const OUTPUT =
  'nginx: [emerg] unknown directive "broken_on_disk" in /r/panel/config/nginx/vhost/hand.conf:5\n' +
  'nginx: configuration file /r/panel/config/nginx/nginx.conf test failed';

// The newest notice of a kind with its text and its output box.
async function notice(page, cls) {
  const handle = await page.waitForFunction((c) => {
    const items = Array.from(document.querySelectorAll('#toast .toast-item.' + c));
    const hit = items.pop();
    if (!hit) return null;
    const pre = hit.querySelector('.toast-output');
    return { text: hit.firstChild.textContent, output: pre ? pre.textContent : null };
  }, cls);
  return handle.jsonValue();
}

function answerWith(status, body) {
  return (route) =>
    route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });
}

module.exports = [
  {
    name: "pages that save Nginx files show Nginx's output on a refused or held-back save",
    fn: async (ctx) => {
      const panel = ctx.panel;
      await withPage(ctx.browser, panel, async (page) => {
        await loginOk(page, panel);
        const made = await api(page, 'POST', '/api/sites', { name: 'shown', domain: 'shown.test', port: 80 });
        const id = made.site.id;
        await page.click('#nav [data-page="sites"]');
        await page.waitForSelector('[data-site-edit="' + id + '"]');

        // Refused: the error with Nginx's output, the dialog kept.
        await page.route('**/api/sites/' + id, answerWith(400, { ok: false, error: 'Nginx 配置检测未通过，已还原', output: OUTPUT }));
        await page.click('[data-site-edit="' + id + '"]');
        await page.click('#se-ok');
        let got = await notice(page, 'err');
        assert.equal(got.text, 'Nginx 配置检测未通过，已还原');
        assert.equal(got.output, OUTPUT);
        assert.equal(await page.isHidden('#modal'), false);

        // Kept while another file is broken: a warning with the output.
        const held = '站点 shown 已更新，配置已写入 x，在修复 /r/panel/config/nginx/vhost/hand.conf 之前 Nginx 无法加载新配置: ' + OUTPUT.split('\n')[0] + '，运行中的 Nginx 保持原配置';
        await page.unroute('**/api/sites/' + id);
        await page.route('**/api/sites/' + id, answerWith(200, { ok: true, message: held, output: OUTPUT }));
        await clearToasts(page);
        await page.click('#se-ok');
        got = await notice(page, 'warnish');
        assert.equal(got.text, held);
        assert.equal(got.output, OUTPUT);
        await page.waitForSelector('#modal', { state: 'hidden' });
        await page.unroute('**/api/sites/' + id);

        // It stays past the usual few seconds, and a click takes it away.
        await sleep(4500);
        assert.equal(await page.locator('#toast .toast-item.warnish').count(), 1);
        await page.click('#toast .toast-item.warnish');
        await page.waitForSelector('#toast .toast-item.warnish', { state: 'detached' });

        // A plain answer stays a plain notice.
        await page.click('[data-site-edit="' + id + '"]');
        await page.click('#se-ok');
        got = await notice(page, 'okish');
        assert.equal(got.output, null);
        assert.match(got.text, /^站点 shown 已更新/);

        // The protection page's switch shows the output too.
        await page.route('**/api/waf/defend', answerWith(400, { ok: false, error: 'Nginx 配置检测未通过，已还原', output: OUTPUT }));
        await page.click('#nav [data-page="secure"]');
        await page.click('#secure-tabs [data-secure-tab="sites"]');
        await page.waitForSelector('[data-waf-defend="' + id + '"]');
        await clearToasts(page);
        await page.click('[data-waf-defend="' + id + '"]');
        got = await notice(page, 'err');
        assert.equal(got.output, OUTPUT);
        assert.equal(await page.isChecked('[data-waf-defend="' + id + '"]'), false);
      });
    },
  },
];
