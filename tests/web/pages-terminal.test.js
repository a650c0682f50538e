// The terminal page against the real shell: typing echo shows the command
// and its output line by line from the first column, the folder field
// (backslashes, a trailing slash) reopens the session there, the end of the
// shell shows in the status and "重新连接" opens a new one, and leaving the
// page closes the session on the server. Six tabs of one browser leave it
// connections for other requests, and a closed tab ends its session.
'use strict';
const assert = require('assert/strict');
const fs = require('fs');
const path = require('path');
const { loginOk, openPage } = require('./harness');
const { withPage } = require('./pages-fixture');

// The widget's screen as text, one line per row.
function screenText(page) {
  return page.evaluate(() => {
    const buf = termState.term.buffer.active;
    const rows = [];
    for (let i = 0; i < buf.length; i++) rows.push(buf.getLine(i).translateToString(true));
    return rows.join('\n');
  });
}

async function waitScreen(page, needle) {
  await page.waitForFunction(
    (n) => {
      if (!termState.term) return false;
      const buf = termState.term.buffer.active;
      for (let i = 0; i < buf.length; i++) if (buf.getLine(i).translateToString(true).includes(n)) return true;
      return false;
    },
    needle,
    { timeout: 20000 }
  );
}

async function waitStatus(page, text, cls) {
  await page.waitForFunction(
    ([t, c]) => {
      const el = document.getElementById('term-status');
      return el && el.textContent === t && el.classList.contains(c);
    },
    [text, cls],
    { timeout: 20000 }
  );
}

// Until the server no longer knows the session.
async function waitSessionGone(page, id) {
  await page.waitForFunction(
    async (sid) => {
      try {
        await api('POST', '/api/terminal/input', { id: sid, data: '' });
        return false;
      } catch (e) {
        return e.message === '终端会话不存在或已关闭';
      }
    },
    id,
    { timeout: 20000 }
  );
}

module.exports = [
  {
    name: 'terminal: typed echo shows its output, the folder field and the end of the shell',
    fn: (ctx) =>
      withPage(ctx.browser, ctx.panel, async (page) => {
        fs.mkdirSync(path.join(ctx.panel.root, 'www', 'site'), { recursive: true });
        await loginOk(page, ctx.panel);
        await page.click('#nav [data-page="exec"]');
        await page.waitForSelector('#term-box .xterm');
        assert.equal(await page.textContent('#page-title'), '命令行');
        assert.equal(await page.getAttribute('#term-cwd', 'placeholder'), '留空为面板根目录');
        await waitStatus(page, '已连接', 'ok');

        await page.click('#term-box');
        await page.keyboard.type('echo hi-$((40+2))-中文');
        await page.keyboard.press('Enter');
        await waitScreen(page, 'hi-42-中文');
        await page.keyboard.type('echo a; echo b');
        await page.keyboard.press('Enter');
        await waitScreen(page, 'echo a; echo b');
        await page.waitForFunction(() => {
          const buf = termState.term.buffer.active;
          const rows = [];
          for (let i = 0; i < buf.length; i++) rows.push(buf.getLine(i).translateToString(true));
          return rows.join('\n').includes('\na\nb\n');
        });
        // Each output line from the first column, the typed line kept, and
        // no warning about a terminal the shell lacks.
        const rows = (await screenText(page)).split('\n');
        assert.ok(rows.includes('hi-42-中文'), rows.join('\n'));
        assert.ok(rows.some((r) => r.endsWith('echo hi-$((40+2))-中文')), rows.join('\n'));
        const at = rows.findIndex((r) => r.endsWith('echo a; echo b'));
        assert.deepEqual(rows.slice(at + 1, at + 3), ['a', 'b']);
        assert.ok(!rows.join('\n').includes('tty'), rows.join('\n'));

        // A folder typed the Windows way opens a new session there.
        await page.fill('#term-cwd', '\\www\\site\\');
        await page.press('#term-cwd', 'Enter');
        await waitStatus(page, '已连接', 'ok');
        assert.equal(await page.evaluate(() => termState.cwd), 'www/site');
        await page.click('#term-box');
        await page.keyboard.type('pwd');
        await page.keyboard.press('Enter');
        await waitScreen(page, path.join(ctx.panel.root, 'www', 'site'));

        const ended = await page.evaluate(() => termState.id);
        await page.keyboard.type('exit');
        await page.keyboard.press('Enter');
        await waitStatus(page, '会话已结束', 'warn');
        await waitScreen(page, '[会话已结束，点击“重新连接”开启新终端]');
        assert.equal(await page.evaluate(() => termState.id), '');

        // Reconnecting closes the ended session on the server.
        await page.click('#term-reconnect');
        await waitStatus(page, '已连接', 'ok');
        await waitSessionGone(page, ended);
        await page.click('#term-box');
        await page.keyboard.type('echo back-$((1+1))');
        await page.keyboard.press('Enter');
        await waitScreen(page, 'back-2');
        assert.ok(!(await screenText(page)).includes('\uFFFD'));

        // Leaving the page ends the shell on the server.
        const id = await page.evaluate(() => termState.id);
        assert.equal(id.length, 12);
        await page.click('#nav [data-page="overview"]');
        await page.waitForFunction(() => termState.id === '' && termState.term === null);
        await waitSessionGone(page, id);
      }),
  },
  {
    name: 'terminal: six tabs of one browser leave it connections, and a closed tab ends its session',
    fn: async (ctx) => {
      const s = await openPage(ctx.browser, ctx.panel);
      try {
        await loginOk(s.page, ctx.panel);
        const pages = [s.page];
        for (let i = 1; i < 6; i++) {
          const p = await s.context.newPage();
          await p.goto(ctx.panel.url + '/');
          await p.waitForSelector('#app:not(.hidden)');
          pages.push(p);
        }
        for (const [i, p] of pages.entries()) {
          await p.click('#nav [data-page="exec"]');
          await waitStatus(p, '已连接', 'ok');
          await p.click('#term-box');
          await p.keyboard.type(`echo tab-${i}-$((${i}*10+1))`);
          await p.keyboard.press('Enter');
          await waitScreen(p, `tab-${i}-${i * 10 + 1}`);
        }
        // Every tab streams, and a request of any of them is answered.
        for (const p of pages) {
          const answer = await p.evaluate(() =>
            Promise.race([
              api('GET', '/api/cron/tasks').then(() => 'answered'),
              new Promise((resolve) => setTimeout(() => resolve('no answer'), 15000)),
            ])
          );
          assert.equal(answer, 'answered');
        }
        await pages[5].keyboard.type('echo still-$((5+5))');
        await pages[5].keyboard.press('Enter');
        await waitScreen(pages[5], 'still-10');

        // A tab closed on the terminal page ends its session at once.
        const id = await pages[5].evaluate(() => termState.id);
        assert.equal(id.length, 12);
        await pages[5].close({ runBeforeUnload: true });
        await waitSessionGone(pages[0], id);
        // The other tabs stream on.
        await pages[0].click('#term-box');
        await pages[0].keyboard.type('echo on-$((2+3))');
        await pages[0].keyboard.press('Enter');
        await waitScreen(pages[0], 'on-5');
        assert.deepEqual(s.problems, [], 'the page reported errors');
      } finally {
        await s.context.close();
      }
    },
  },
];
