// The login from a browser that logged in before, while someone else
// guesses from the same address.
'use strict';
const assert = require('assert/strict');
const { openPage, loginOk } = require('./harness');

module.exports = [
  {
    name: 'login: the browser keeps a device token and is let in while its address guesses',
    fn: async (ctx) => {
      const s = await openPage(ctx.browser, ctx.panel);
      let guessing = true;
      let held = 0;
      let guesser = Promise.resolve();
      try {
        await loginOk(s.page, ctx.panel);
        guesser = (async () => {
          while (guessing) {
            const res = await ctx.panel.request('POST', '/api/login', { username: 'admin', password: 'guess' });
            if (res.status === 429) held++;
          }
        })();
        const device = (await s.context.cookies()).find((c) => c.name === 'vq_dev');
        assert.ok(device, 'no device cookie after the login');
        assert.equal(device.httpOnly, true);
        assert.equal(device.sameSite, 'Strict');
        assert.equal(device.path, '/api/login');
        assert.equal(await s.page.evaluate(() => document.cookie), '', 'scripts see no cookie');

        // The guesser, from the same address, is held now.
        for (let i = 0; i < 600 && held < 10; i++) await s.page.waitForTimeout(50);
        assert.ok(held >= 10, 'the guesser was never held');

        // Without its session the page shows the login form again; the
        // browser's token lets it in at once, every time.
        for (let round = 0; round < 3; round++) {
          const kept = (await s.context.cookies()).filter((c) => c.name !== 'vq_sid');
          await s.context.clearCookies();
          await s.context.addCookies(kept);
          await s.page.reload();
          await loginOk(s.page, ctx.panel);
        }
        assert.deepEqual(s.problems, [], 'the page reported errors');
      } finally {
        guessing = false;
        await guesser;
        await s.context.close();
      }
    },
  },
];
