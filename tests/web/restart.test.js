// The header's restart: the panel process is replaced and the page comes
// back to the login form. Runs last, since it ends the panel we started.
'use strict';
const assert = require('assert/strict');
const { openPage, loginOk } = require('./harness');

module.exports = [
  {
    name: 'restart: the wait after a panel restart comes back to the login form',
    last: true,
    fn: async (ctx) => {
      const s = await openPage(ctx.browser, ctx.panel);
      const page = s.page;
      try {
        await loginOk(page, ctx.panel);
        // Asking and cancelling does nothing.
        await page.click('#restart-panel');
        assert.equal(await page.textContent('#modal .modal-body'), '重启后面板进程会重新加载，当前登录会话将失效，需要重新登录。确定继续？');
        await page.click('#cf-no');
        assert.equal(await page.isVisible('#app'), true);

        ctx.panel.spent = true;
        await page.click('#restart-panel');
        const navigated = page.waitForEvent('framenavigated', { timeout: 60000 });
        await page.click('#cf-yes');
        await page.waitForFunction(() => document.getElementById('toast').textContent.includes('面板正在重启，请稍候...'));
        await navigated;
        await page.waitForSelector('#login:not(.hidden)', { timeout: 30000 });
        assert.equal(await page.isHidden('#app'), true);
        // The new process holds no sessions: log in afresh.
        await loginOk(page, ctx.panel);
        // The wait's tries while the port is closed fail at the network level.
        assert.deepEqual(s.problems.filter((p) => !p.includes('net::ERR_CONNECTION_REFUSED')), []);
      } finally {
        await s.context.close();
      }
    },
  },
];
