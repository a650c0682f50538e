// The terminal page against the real shell: typing echo shows the output,
// the folder field (backslashes, a trailing slash) reopens the session
// there, the end of the shell shows in the status and "重新连接" opens a new
// one, and leaving the page closes the session on the server.
'use strict';
const assert = require('assert/strict');
const fs = require('fs');
const path = require('path');
const { loginOk } = require('./harness');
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
];
