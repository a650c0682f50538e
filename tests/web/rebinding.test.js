// A page of another site whose name was rebound to the panel's address: it
// gets neither the page nor the login until the administrator lists the
// name, and a page of another origin cannot post a login past the panel.
'use strict';
const assert = require('assert/strict');
const { loadPlaywright, loginOk, CHROMIUM_ARGS } = require('./harness');

const FOREIGN = 'evil.example';

async function withForeignBrowser(ctx, fn) {
  const pw = loadPlaywright();
  const browser = await pw.chromium.launch({
    executablePath: process.env.VQ_CHROMIUM || '/usr/bin/chromium',
    args: CHROMIUM_ARGS.concat(['--host-resolver-rules=MAP ' + FOREIGN + ' 127.0.0.1']),
  });
  try {
    const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    context.setDefaultTimeout(20000);
    await fn(context);
  } finally {
    await browser.close();
  }
}

module.exports = [
  {
    name: 'rebinding: a foreign name is refused until it is listed on the panel card',
    fn: (ctx) =>
      withForeignBrowser(ctx, async (context) => {
        const foreign = 'http://' + FOREIGN + ':' + ctx.panel.port;
        const page = await context.newPage();
        const res = await page.goto(foreign + '/');
        assert.equal(res.status(), 403);
        assert.match(await page.textContent('body'), /允许访问的域名/);
        // The page's own same-origin fetch, as a rebinding script would send it.
        const tried = await page.evaluate(async (password) => {
          const r = await fetch('/api/login', {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({ username: 'admin', password }),
          });
          return { status: r.status, cookie: document.cookie };
        }, ctx.panel.password);
        assert.equal(tried.status, 403);

        // The administrator lists the name from the panel's own address.
        const own = await context.newPage();
        await own.goto(ctx.panel.url + '/');
        await loginOk(own, ctx.panel);
        await own.click('#nav [data-page="config"]');
        await own.waitForSelector('#cfg-tabs');
        await own.click('#cfg-tabs [data-tab="admin"]');
        await own.waitForSelector('#a-hosts');
        await own.fill('#a-hosts', FOREIGN.toUpperCase() + ', ');
        const saved = own.waitForResponse((r) => r.url().endsWith('/api/config/panel'));
        await own.click('#a-save-access');
        assert.equal((await saved).status(), 200);
        await own.waitForFunction(() => document.getElementById('toast').textContent.includes('面板设置已保存'));

        // Listed: the same browser reaches the page and logs in under the name.
        await page.goto(foreign + '/');
        await loginOk(page, ctx.panel);
        await page.click('#nav [data-page="config"]');
        await page.waitForSelector('#cfg-tabs');
        await page.click('#cfg-tabs [data-tab="admin"]');
        await page.waitForSelector('#a-hosts');
        assert.equal(await page.inputValue('#a-hosts'), FOREIGN);
      }),
  },
];
