// The login page under a rotation of guesses from many loopback addresses:
// a new browser gets in while the rotation keeps coming back to its
// addresses, and once fresh addresses fill the bound the page asks for the
// console's one-time code and gets in with it.
'use strict';
const assert = require('assert/strict');
const http = require('http');
const { spawnSync } = require('child_process');
const { openPage, login, loginOk } = require('./harness');

// One wrong password from the given loopback address; its status.
function guessFrom(panel, from) {
  return new Promise((resolve) => {
    const body = JSON.stringify({ username: 'admin', password: 'guess' });
    const req = http.request(
      {
        host: '127.0.0.1',
        port: panel.port,
        localAddress: from,
        method: 'POST',
        path: '/api/login',
        headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body), Connection: 'close' },
      },
      (res) => {
        res.resume();
        res.on('end', () => resolve(res.statusCode));
      }
    );
    req.on('error', () => resolve(0));
    req.end(body);
  });
}

// Guesses from address(0), address(1), ... on four connections at once
// until stop(); counts the refusals.
function rotation(panel, address) {
  const r = { held: 0, unexpected: 0, running: true };
  let next = 0;
  const worker = async () => {
    while (r.running) {
      const status = await guessFrom(panel, address(next++));
      if (status === 429) {
        r.held++;
        // A refusal comes back at once: keep it a rotation, not a busy loop.
        await new Promise((res) => setTimeout(res, 20));
      } else if (status !== 401) {
        r.unexpected++;
      }
    }
  };
  const workers = [worker(), worker(), worker(), worker()];
  r.stop = async () => {
    r.running = false;
    await Promise.all(workers);
  };
  return r;
}

async function waitFor(cond, what) {
  for (let i = 0; i < 600; i++) {
    if (await cond()) return;
    await new Promise((res) => setTimeout(res, 50));
  }
  throw new Error('never: ' + what);
}

module.exports = [
  {
    name: 'login: a new browser gets in during a rotation of guesses, and by the console code once the bound is full',
    fn: async (ctx) => {
      const panel = ctx.panel;
      // Sixteen addresses in turn: once each has failed, they keep no first try out.
      const returning = rotation(panel, (i) => '127.11.0.' + ((i % 16) + 1));
      let fresh = null;
      const pages = [];
      try {
        await waitFor(() => returning.held >= 30, 'the rotation is held');
        const first = await openPage(ctx.browser, panel);
        pages.push(first);
        await loginOk(first.page, panel);

        // A fresh address for every guess fills the rest of the bound.
        fresh = rotation(panel, (i) => '127.12.' + (Math.floor(i / 250) % 250) + '.' + ((i % 250) + 1));
        const s = await openPage(ctx.browser, panel);
        pages.push(s);
        const { page } = s;
        assert.equal(await page.isVisible('#login-code'), false, 'the code field shows before it is asked for');
        await waitFor(() => fresh.held >= 30, 'the fresh addresses are held');
        await waitFor(async () => {
          const answer = page.waitForResponse((r) => r.url().endsWith('/api/login'));
          await login(page, 'admin', panel.password);
          const status = (await answer).status();
          if (status !== 200) return status === 429;
          // It came as a place in the bound came free, before a guess took
          // it: a browser new again tries once more.
          await s.context.clearCookies();
          await page.reload();
          return false;
        }, 'a refusal of the new browser');
        await page.waitForSelector('#login-code-field:not(.hidden)');
        assert.match(await page.textContent('#login-error'), /varnoke -root <根目录> login-code/);
        assert.equal(await page.evaluate(() => document.activeElement.id), 'login-code');

        const run = spawnSync(panel.binary, ['-root', panel.root, 'login-code'], { encoding: 'utf8' });
        assert.equal(run.status, 0, run.stderr);
        const code = /一次性登录码: (\S+)/.exec(run.stdout)[1];
        await page.fill('#login-code', code.toLowerCase());
        const answer = page.waitForResponse((r) => r.url().endsWith('/api/login'));
        await page.click('#login-form button[type=submit]');
        assert.equal((await answer).status(), 200);
        await page.waitForSelector('#app:not(.hidden)');
        await page.waitForSelector('#content .metric');
        assert.equal(await page.inputValue('#login-code'), '', 'the used code stays in the form');
        assert.equal(returning.unexpected + fresh.unexpected, 0);
        for (const p of pages) assert.deepEqual(p.problems, [], 'the page reported errors');
      } finally {
        await returning.stop();
        if (fresh) await fresh.stop();
        for (const p of pages) await p.context.close();
        // The throttle stays full for a while: later tests get a panel of their own.
        panel.spent = true;
      }
    },
  },
];
