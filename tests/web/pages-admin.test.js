// The administrator cards of the configuration page: the account, the title
// and theme, the listen address and the panel port, which the page follows.
'use strict';
const assert = require('assert/strict');
const crypto = require('crypto');
const { freePort, login, loginOk } = require('./harness');
const { withPage, api, toastText, clearToasts, shot, sleep } = require('./pages-fixture');

async function adminTab(page) {
  await page.click('#nav [data-page="config"]');
  await page.waitForSelector('#cfg-tabs');
  await page.click('#cfg-tabs [data-tab="admin"]');
  await page.waitForSelector('#a-save-account');
}

// Requests the page sends to a path, counted from now on.
function countRequests(page, method, part) {
  const seen = [];
  page.on('request', (r) => {
    if (r.method() === method && r.url().includes(part)) seen.push(r.postData());
  });
  return seen;
}

module.exports = [
  {
    name: 'admin cards: the account check, the password change and a login with the new one',
    fn: (ctx) =>
      withPage(ctx.browser, ctx.panel, async (page) => {
        await loginOk(page, ctx.panel);
        await adminTab(page);
        assert.equal(await page.inputValue('#a-user'), 'admin');
        assert.equal(await page.getAttribute('#a-oldpass', 'autocomplete'), 'current-password');
        assert.equal(await page.getAttribute('#a-newpass', 'autocomplete'), 'new-password');
        await shot(page, ctx, 'config-admin');

        const sent = countRequests(page, 'POST', '/api/admin/account');
        const refusals = [
          [{ user: '  ', old: 'x' }, '账号不能为空'],
          [{ user: 'admin', old: '' }, '请输入当前密码'],
        ];
        for (const [f, message] of refusals) {
          await page.fill('#a-user', f.user);
          await page.fill('#a-oldpass', f.old);
          await clearToasts(page);
          await page.click('#a-save-account');
          assert.equal(await toastText(page, 'err'), message);
        }
        assert.equal(sent.length, 0, 'checked before sending');

        await page.fill('#a-user', 'admin');
        const server = [
          ['wrong-password', 'abcdefgh', '当前密码不正确'],
          [ctx.panel.password, '12345', '新密码至少 6 位'],
        ];
        for (const [old, fresh, message] of server) {
          await page.fill('#a-oldpass', old);
          await page.fill('#a-newpass', fresh);
          await clearToasts(page);
          await page.click('#a-save-account');
          assert.equal(await toastText(page, 'err'), message);
          assert.equal(await page.inputValue('#a-newpass'), fresh);
        }

        const fresh = 'Nw-' + crypto.randomBytes(5).toString('hex');
        await page.fill('#a-oldpass', ctx.panel.password);
        await page.fill('#a-newpass', fresh);
        await clearToasts(page);
        await page.click('#a-save-account');
        assert.equal(await toastText(page, 'ok'), '账号信息已更新');
        // The login card follows a moment later.
        assert.equal(await page.isVisible('#app'), true);
        await page.waitForSelector('#login:not(.hidden)', { timeout: 5000 });
        const old = ctx.panel.password;
        ctx.panel.password = fresh;
        await login(page, 'admin', old);
        await page.waitForFunction(() => document.getElementById('login-error').textContent === '账号或密码错误');
        await login(page, 'admin', fresh);
        await page.waitForSelector('#app:not(.hidden)');
        await page.waitForSelector('#content .metric');
        assert.equal(await page.textContent('#uname'), 'admin');
      }),
  },
  {
    name: 'admin cards: title and theme are previewed, saved and applied; the access card asks before a change',
    fn: (ctx) =>
      withPage(ctx.browser, ctx.panel, async (page) => {
        await loginOk(page, ctx.panel);
        await adminTab(page);
        assert.equal(await page.getAttribute('#a-title', 'maxlength'), '40');
        assert.deepEqual(
          await page.$$eval('#cfg-body .theme-card', (els) => els.map((e) => e.getAttribute('data-theme-key'))),
          ['indigo', 'midnight', 'forest', 'sunset', 'ocean', 'rose']
        );

        await page.fill('#a-title', '   ');
        await page.click('#a-save-look');
        assert.equal(await toastText(page, 'err'), '面板标题不能为空');

        // A click previews at once; the save stores title and theme.
        await page.click('#cfg-body .theme-card[data-theme-key="forest"]');
        assert.equal(await page.getAttribute('html', 'data-theme'), 'forest');
        assert.equal(await page.$$eval('#cfg-body .theme-card.active', (els) => els.map((e) => e.getAttribute('data-theme-key')).join()), 'forest');
        const title = '<b>面板 & "测试"</b>';
        await page.fill('#a-title', '  ' + title + '  ');
        await clearToasts(page);
        await page.click('#a-save-look');
        assert.equal(await toastText(page, 'ok'), '面板设置已保存');
        assert.equal(await page.title(), title + ' · 本地集成环境管理面板');
        assert.equal(await page.textContent('#brand-title'), title);
        const cfg = (await api(page, 'GET', '/api/config')).config;
        assert.deepEqual([cfg.panel.title, cfg.panel.theme, cfg.panel.bind], [title, 'forest', '127.0.0.1']);
        await shot(page, ctx, 'config-admin-forest');

        // A preview is undone by a save of the access card, which here
        // changes nothing and so neither asks nor restarts.
        await page.click('#cfg-body .theme-card[data-theme-key="rose"]');
        assert.equal(await page.getAttribute('html', 'data-theme'), 'rose');
        await clearToasts(page);
        await page.click('#a-save-access');
        assert.equal(await toastText(page, 'ok'), '面板设置已保存');
        assert.equal(await page.getAttribute('html', 'data-theme'), 'forest');
        assert.equal(await page.isHidden('#modal'), true);
        await page.waitForSelector('#cfg-body .theme-card.active[data-theme-key="forest"]');

        // A cleared address counts as 127.0.0.1, the stored one: no question.
        await page.fill('#a-bind', '');
        const puts = countRequests(page, 'PUT', '/api/config/panel');
        await clearToasts(page);
        await page.click('#a-save-access');
        await toastText(page, 'ok');
        assert.equal(JSON.parse(puts[0]).bind, '127.0.0.1');
        // Another address asks first; cancelling sends nothing.
        await page.fill('#a-bind', '127.0.0.2');
        await page.click('#a-save-access');
        await page.waitForSelector('#modal:not(.hidden) #cf-no');
        assert.equal(await page.textContent('#modal .modal-head h3'), '修改监听地址');
        assert.equal(
          await page.textContent('#modal .modal-body'),
          '面板将监听 127.0.0.2 并自动重启，当前会话会失效，需要重新登录。若绑定到具体网卡 IP，请用该地址访问面板。确定继续？'
        );
        await page.click('#cf-no');
        await sleep(200);
        assert.equal(puts.length, 1);
        // An address the server refuses keeps the input.
        await page.fill('#a-bind', 'localhost');
        await page.click('#a-save-access');
        await page.click('#cf-yes');
        assert.equal(await toastText(page, 'err'), '监听地址不合法，可填 127.0.0.1、0.0.0.0 或本机 IP');
        assert.equal(await page.inputValue('#a-bind'), 'localhost');

        // Ports outside 1024-65535 never leave the page.
        const posts = countRequests(page, 'POST', '/api/admin/port');
        for (const port of ['80', '65536', '']) {
          await page.fill('#a-port', port);
          await clearToasts(page);
          await page.click('#a-save-port');
          assert.equal(await toastText(page, 'err'), '端口范围应为 1024-65535');
        }
        assert.equal(posts.length, 0);
        // Put title and theme back for the tests that follow.
        await api(page, 'PUT', '/api/config/panel', { bind: '127.0.0.1', title: 'Varnoke', theme: 'indigo', autoStart: false });
      }),
  },
  {
    name: 'admin cards: a port change restarts the panel and the page follows it',
    fn: (ctx) =>
      withPage(ctx.browser, ctx.panel, async (page) => {
        await loginOk(page, ctx.panel);
        await adminTab(page);
        assert.equal(await page.inputValue('#a-port'), String(ctx.panel.port));
        const port = await freePort();
        await page.fill('#a-port', String(port));
        await page.click('#a-save-port');
        await page.waitForSelector('#modal:not(.hidden) #cf-yes');
        assert.equal(await page.textContent('#modal .modal-head h3'), '修改面板端口');
        assert.equal(
          await page.textContent('#modal .modal-body'),
          '面板将切换到端口 ' + port + ' 并自动重启，当前会话会失效，需要在新地址重新登录。确定继续？'
        );
        ctx.panel.spent = true;
        const moved = page.waitForURL('http://127.0.0.1:' + port + '/', { timeout: 30000 });
        await page.click('#cf-yes');
        assert.equal(await toastText(page, 'ok'), '面板端口已修改，正在重启面板');
        await moved;
        ctx.panel.port = port;
        // The new process holds no session: the login card, then the panel.
        await loginOk(page, ctx.panel);
        assert.equal(await page.textContent('#content .metric .value'), port + '127.0.0.1');
      }),
  },
];
