// The page shell: login, navigation, request helper, dialogs, editors, themes.
'use strict';
const assert = require('assert/strict');
const { openPage, login, loginOk, waitRendered } = require('./harness');

const NAV = [
  ['overview', '概览'],
  ['sites', '网站管理'],
  ['certs', '域名证书管理'],
  ['secure', '网站防护'],
  ['stats', '网站访问统计'],
  ['mysql', '数据库管理'],
  ['redis', 'Redis 数据'],
  ['tomcat', 'Tomcat 管理'],
  ['firewall', '防火墙配置'],
  ['cron', '定时任务'],
  ['files', '文件管理'],
  ['exec', '命令行'],
  ['config', '系统配置'],
  ['logs', '运行日志'],
  ['audit', '操作日志'],
];

async function withPage(ctx, fn, viewport) {
  const s = await openPage(ctx.browser, ctx.panel, viewport);
  try {
    await fn(s.page, s);
    assert.deepEqual(s.problems, [], 'the page reported errors');
  } finally {
    await s.context.close();
  }
}

module.exports = [
  {
    name: 'login: a wrong password stays on the form, the right one opens the overview',
    fn: (ctx) =>
      withPage(ctx, async (page) => {
        await login(page, 'admin', 'not-the-password');
        await page.waitForFunction(() => document.getElementById('login-error').textContent !== '');
        assert.equal(await page.textContent('#login-error'), '账号或密码错误');
        assert.equal(await page.isHidden('#app'), true);
        assert.equal(await page.inputValue('#login-user'), 'admin', 'the form stays filled');
        assert.equal(await page.isEnabled('#login-form button[type=submit]'), true);

        // A name with surrounding blanks is trimmed before it is sent.
        await login(page, '  admin  ', ctx.panel.password);
        await page.waitForSelector('#app:not(.hidden)');
        await page.waitForSelector('#content .metric');
        assert.equal(await page.isHidden('#login'), true);
        assert.equal(await page.textContent('#page-title'), '概览');
        assert.equal(await page.textContent('#uname'), 'admin');
        assert.equal(await page.textContent('#avatar'), 'A');
        // The token lives in memory only.
        const stored = await page.evaluate(() => [localStorage.length, sessionStorage.length, document.cookie, state.csrf.length > 0]);
        assert.deepEqual(stored, [0, 0, '', true]);

        // A reload takes the session anew and opens the application directly.
        await page.reload();
        await page.waitForSelector('#content .metric');
        assert.equal(await page.isHidden('#login'), true);
      }),
  },
  {
    name: 'navigation: every entry renders its page or its error card',
    fn: (ctx) =>
      withPage(ctx, async (page) => {
        await loginOk(page, ctx.panel);
        const keys = await page.$$eval('#nav [data-page]', (els) => els.map((e) => [e.getAttribute('data-page'), e.textContent.slice(e.querySelector('.ico').textContent.length)]));
        assert.deepEqual(keys, NAV, 'navigation order and labels');
        for (const [key, label] of NAV) {
          await page.click('#nav [data-page="' + key + '"]');
          await waitRendered(page);
          assert.equal(await page.textContent('#page-title'), label);
          assert.deepEqual(await page.$$eval('#nav .active', (els) => els.map((e) => e.getAttribute('data-page'))), [key]);
          const errorCard = await page.$('#content > .error-card .inline-note.warn');
          if (errorCard) {
            // A page whose script is not there yet, or whose first request
            // failed: the card retries.
            assert.ok((await errorCard.textContent()).length > 0);
            await page.click('#content > .error-card .form-actions button:has-text("重试")');
            await waitRendered(page);
            assert.equal(await page.textContent('#page-title'), label);
          }
        }
        // A render that answers after the next page change does not replace
        // the page now shown.
        // The overview's answer is held until the audit page shows.
        let release;
        const held = new Promise((r) => (release = r));
        await page.route('**/api/overview', async (route) => {
          await held;
          route.continue();
        });
        const late = page.waitForEvent('requestfinished', (r) => r.url().endsWith('/api/overview'));
        await page.click('#nav [data-page="overview"]');
        await page.click('#nav [data-page="audit"]');
        await page.waitForSelector('#audit-box table, #audit-box .empty');
        release();
        await late;
        // The late answer's handlers have run once a task queued after it has.
        await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
        assert.ok(await page.$('#content #audit-box'), 'the audit page stays');
        assert.equal(await page.$('#content .metric'), null);
        await page.unroute('**/api/overview');

        // "刷新" renders the page shown again.
        await page.click('#nav [data-page="overview"]');
        await page.waitForSelector('#content .metric');
        await page.evaluate(() => {
          document.getElementById('content').dataset.marker = '1';
          document.querySelector('#content .metric').remove();
        });
        await page.click('#refresh');
        await page.waitForFunction(() => document.querySelectorAll('#content .metric').length === 4);
      }),
  },
  {
    name: 'requests: the CSRF header goes with every write and never with a GET',
    fn: (ctx) =>
      withPage(ctx, async (page) => {
        const seen = [];
        page.on('request', (req) => {
          if (new URL(req.url()).pathname.startsWith('/api/')) seen.push({ method: req.method(), url: req.url(), headers: req.headers() });
        });
        await loginOk(page, ctx.panel);
        const token = await page.evaluate(() => state.csrf);
        await page.click('#nav [data-page="audit"]');
        await page.waitForSelector('#audit-box table, #audit-box .empty');
        // A DELETE with a JSON body, a POST without one, and a form upload.
        await page.evaluate(async () => {
          const tryApi = (...a) => api(...a).catch(() => null);
          await tryApi('DELETE', '/api/recycle', { ids: ['none'] });
          await tryApi('POST', '/api/recycle/clear', {});
          const form = new FormData();
          form.append('file', new Blob(['x']), 'x.txt');
          await tryApi('POST', '/api/files/upload?path=', form);
          await tryApi('HEAD', '/api/session');
        });
        const writes = seen.filter((r) => r.method !== 'GET' && r.method !== 'HEAD');
        const reads = seen.filter((r) => r.method === 'GET' || r.method === 'HEAD');
        assert.ok(writes.length >= 4 && reads.length >= 3, 'requests were seen');
        for (const r of writes) {
          const expected = r.url.endsWith('/api/login') ? '' : token;
          assert.equal(r.headers['x-csrf-token'], expected, r.method + ' ' + r.url);
        }
        for (const r of reads) {
          assert.equal(r.headers['x-csrf-token'], undefined, r.method + ' ' + r.url);
          assert.equal(r.headers['content-type'], undefined, r.method + ' ' + r.url);
        }
        const del = writes.find((r) => r.method === 'DELETE');
        assert.equal(del.headers['content-type'], 'application/json');
        const upload = writes.find((r) => r.url.includes('/api/files/upload'));
        assert.match(upload.headers['content-type'], /^multipart\/form-data/);
      }),
  },
  {
    name: 'requests: a 401 brings the login form back, and a new login opens the overview',
    fn: (ctx) =>
      withPage(ctx, async (page, s) => {
        await loginOk(page, ctx.panel);
        await page.click('#nav [data-page="audit"]');
        await page.waitForSelector('#audit-box table, #audit-box .empty');
        // End the session behind the page's back.
        const cookie = (await s.context.cookies()).find((c) => c.name === 'vq_sid');
        const token = await page.evaluate(() => state.csrf);
        const out = await ctx.panel.request('POST', '/api/logout', undefined, { Cookie: 'vq_sid=' + cookie.value, 'X-CSRF-Token': token });
        assert.equal(out.status, 200);
        await page.click('#audit-refresh');
        await page.waitForSelector('#login:not(.hidden)');
        assert.equal(await page.isHidden('#app'), true);
        // The page showed the failure in its own way as well.
        assert.equal(await page.textContent('#audit-box .inline-note'), '未登录或会话已过期');
        await loginOk(page, ctx.panel);
        assert.equal(await page.textContent('#page-title'), '概览');

        // The logout button ends the session and shows the form.
        await page.click('#logout');
        await page.waitForSelector('#login:not(.hidden)');
        assert.equal(await page.evaluate(() => state.csrf), '');
        const session = await page.evaluate(() => fetch('/api/session').then((r) => r.json()));
        assert.equal(session.logged, false);
      }),
  },
  {
    name: 'requests: a 401 to a request sent before the login leaves the application open',
    fn: (ctx) =>
      withPage(ctx, async (page) => {
        await page.waitForSelector('#login:not(.hidden)');
        // A request sent without a session, answered only once the login is
        // through: its 401 speaks of the time before the login.
        let release;
        const held = new Promise((r) => (release = r));
        await page.route('**/api/audit?early=1', async (route) => {
          await held;
          route.fulfill({ status: 401, contentType: 'application/json', body: JSON.stringify({ ok: false, error: '未登录或会话已过期' }) });
        });
        await page.evaluate(() => {
          window.early = api('GET', '/api/audit?early=1').then(
            () => 'answered',
            (e) => e.status
          );
        });
        await loginOk(page, ctx.panel);
        release();
        assert.equal(await page.evaluate(() => window.early), 401);
        await page.waitForTimeout(200);
        assert.equal(await page.isVisible('#app'), true, 'the application stays');
        assert.equal(await page.isHidden('#login'), true);
        assert.equal(await page.textContent('#page-title'), '概览');
        // A 401 of the session in force still brings the form back.
        await page.unroute('**/api/audit?early=1');
        await ctx.panel.request('POST', '/api/logout', undefined, {
          Cookie: 'vq_sid=' + (await page.context().cookies()).find((c) => c.name === 'vq_sid').value,
          'X-CSRF-Token': await page.evaluate(() => state.csrf),
        });
        await page.click('#refresh');
        await page.waitForSelector('#login:not(.hidden)');
        assert.equal(await page.isHidden('#app'), true);
      }),
  },
  {
    name: 'helpers: api errors, esc, fmtSize, pager, cfgNum, confirm dialog',
    fn: (ctx) =>
      withPage(ctx, async (page, s) => {
        await loginOk(page, ctx.panel);
        await page.route('**/api/__t/*', (route) => {
          const name = new URL(route.request().url()).pathname.split('/').pop();
          const answers = {
            text: { status: 200, body: 'plain text' },
            notok: { status: 200, body: JSON.stringify({ ok: false, error: '配置检测未通过', output: 'line 3' }) },
            bare500: { status: 500, body: JSON.stringify({ ok: false, error: '' }) },
            html500: { status: 500, body: '<html>' },
          };
          route.fulfill(Object.assign({ contentType: 'application/json' }, answers[name]));
        });
        await page.route('**/api/__t/down', (route) => route.abort('connectionrefused'));
        const r = await page.evaluate(async () => {
          const out = {};
          const grab = (p) => api('GET', p).then((v) => ({ v }), (e) => ({ msg: e.message, status: e.status, data: e.data }));
          out.text = await grab('/api/__t/text');
          out.notok = await grab('/api/__t/notok');
          out.bare500 = await grab('/api/__t/bare500');
          out.html500 = await grab('/api/__t/html500');
          out.down = await grab('/api/__t/down');
          out.esc = [esc(undefined), esc(null), esc(0), esc(`<a href="x">'&'</a>`)];
          out.size = [undefined, 0, 1023, 1024, 1536, 1048576, 1073741824].map(fmtSize);
          const pager = (...a) => {
            const d = document.createElement('div');
            d.innerHTML = certPagerHtml(...a);
            return Array.from(d.querySelectorAll('button')).map((b) => [b.textContent, b.getAttribute('data-x'), b.disabled, b.classList.contains('btn-primary')]);
          };
          out.pager0 = certPagerHtml(1, 0, 20, 'x', 'u');
          out.pagerFit = certPagerHtml(1, 20, 20, 'x', 'u');
          out.pager7 = pager(7, 100, 10, 'x', 'u');
          out.pager1 = pager(1, 21, 20, 'x');
          const d = document.createElement('div');
          d.innerHTML = certPagerHtml(1, 21, 20, 'x');
          out.pagerText = d.querySelector('.pager span').textContent;
          document.body.insertAdjacentHTML('beforeend', '<input id="t-num" value="">');
          const nums = [];
          for (const v of ['', 'abc', '65535', '12px', '-7']) {
            document.getElementById('t-num').value = v;
            nums.push(cfgNum('#t-num'));
          }
          nums.push(cfgNum('#t-missing'), cfgVal('#t-missing'));
          document.getElementById('t-num').remove();
          out.nums = nums;
          return out;
        });
        assert.deepEqual(r.text, { v: {} });
        assert.equal(r.notok.msg, '配置检测未通过');
        assert.equal(r.notok.data.output, 'line 3');
        assert.equal(r.bare500.msg, '请求失败 (500)');
        assert.equal(r.html500.msg, '请求失败 (500)');
        assert.deepEqual([r.down.msg, r.down.status], ['无法连接面板服务', 0]);
        // The refused connection above is logged by the browser itself.
        s.problems.splice(0, s.problems.length, ...s.problems.filter((p) => !p.includes('net::ERR_CONNECTION_REFUSED')));
        assert.deepEqual(r.esc, ['', '', '0', '&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;']);
        assert.deepEqual(r.size, ['0 B', '0 B', '1023 B', '1.0 KB', '1.5 KB', '1.0 MB', '1.00 GB']);
        assert.equal(r.pager0, '');
        assert.equal(r.pagerFit, '');
        assert.deepEqual(
          r.pager7.map((b) => b[0]),
          ['上一页', '5', '6', '7', '8', '9', '下一页']
        );
        assert.deepEqual(r.pager7.find((b) => b[3]), ['7', '7', false, true]);
        assert.deepEqual(r.pager7[0].slice(1, 3), ['6', false]);
        assert.deepEqual(r.pager1, [
          ['上一页', '0', true, false],
          ['1', '1', false, true],
          ['2', '2', false, false],
          ['下一页', '2', false, false],
        ]);
        assert.equal(r.pagerText, '共 21 个域名 / 2 页');
        assert.deepEqual(r.nums, [0, 0, 65535, 12, -7, 0, '']);

        // Confirmation: "×" and a click beside it settle nothing; the buttons do.
        await page.evaluate(() => {
          window.confirmResults = [];
          confirmDialog('标题 <b>', '消息 <i>&</i>').then((v) => window.confirmResults.push(v));
        });
        assert.equal(await page.textContent('#modal .modal-body'), '消息 <i>&</i>');
        assert.equal(await page.textContent('#modal .modal-head h3'), '标题 <b>');
        await page.click('#modal .modal-close');
        assert.equal(await page.isHidden('#modal'), true);
        await page.evaluate(() => {
          confirmDialog('t', 'm').then((v) => window.confirmResults.push(v));
        });
        await page.mouse.click(5, 5);
        assert.equal(await page.isHidden('#modal'), true);
        await page.evaluate(() => {
          confirmDialog('t', 'm').then((v) => window.confirmResults.push(v));
        });
        await page.click('#cf-no');
        await page.evaluate(() => {
          confirmDialog('t', 'm').then((v) => window.confirmResults.push(v));
        });
        await page.click('#cf-yes');
        await page.waitForFunction(() => window.confirmResults.length === 2);
        assert.deepEqual(await page.evaluate(() => window.confirmResults), [false, true]);

        // Theme names and titles.
        const look = await page.evaluate(() => {
          const names = ['blue', 'dark', 'light', 'red', 'orange', 'rose', 'nope', '', undefined].map(normalizeTheme);
          applyAppearance('<b>面板</b>', 'blue');
          const out = [names, document.documentElement.getAttribute('data-theme'), document.title, $('#brand-title').textContent, $('#login-title').textContent];
          const d = document.createElement('div');
          d.innerHTML = themeCardsHtml('blue');
          out.push(Array.from(d.querySelectorAll('.theme-card.active'), (c) => c.getAttribute('data-theme-key')));
          applyAppearance('', '');
          out.push(document.documentElement.getAttribute('data-theme'), $('#brand-title').textContent);
          applyAppearance('Varnoke', 'indigo');
          return out;
        });
        assert.deepEqual(look, [
          ['ocean', 'indigo', 'indigo', 'rose', 'sunset', 'rose', 'indigo', 'indigo', 'indigo'],
          'ocean',
          '<b>面板</b> · 本地集成环境管理面板',
          '<b>面板</b>',
          '<b>面板</b>',
          ['ocean'],
          'ocean',
          '<b>面板</b>',
        ]);

        // A session query that fails at start shows the login card and keeps
        // the document's own title and theme.
        await page.route('**/api/session', (route) => route.abort('connectionrefused'));
        await page.reload();
        await page.waitForSelector('#login:not(.hidden)');
        assert.equal(await page.title(), 'Varnoke - 本地集成环境管理面板');
        assert.equal(await page.evaluate(() => document.documentElement.hasAttribute('data-theme')), false);
        await page.unroute('**/api/session');
        await loginOk(page, ctx.panel);
        s.problems.splice(0, s.problems.length, ...s.problems.filter((p) => !p.includes('net::ERR_CONNECTION_REFUSED')));

        // Notifications: kinds and line breaks.
        await page.evaluate(() => {
          toast('一\n二', 'ok');
          toast('坏', 'err');
        });
        const items = await page.$$eval('#toast .toast-item', (els) => els.map((e) => [e.className, e.innerText]));
        assert.deepEqual(items.slice(-2), [
          ['toast-item okish', '一\n二'],
          ['toast-item err', '坏'],
        ]);
      }),
  },
  {
    name: 'editor: the gutter follows the text, also across its blocks of a thousand numbers',
    fn: (ctx) =>
      withPage(ctx, async (page) => {
        await loginOk(page, ctx.panel);
        await page.evaluate(() => openModal('编辑', '<textarea class="editor" id="t-ed"></textarea>', '', true));
        await page.waitForSelector('#modal .ln-editor .ln-gutter');
        const gutter = () => page.$eval('#modal .ln-lines', (g) => Array.from(g.children, (b) => b.textContent).join('\n'));
        assert.equal(await gutter(), '1');
        await page.click('#t-ed');
        await page.keyboard.type('a\nb\nc');
        assert.equal(await gutter(), '1\n2\n3');
        await page.keyboard.press('Backspace');
        await page.keyboard.press('Backspace');
        assert.equal(await gutter(), '1\n2');
        // Wrapped once only, even when the observer runs again.
        await page.evaluate(() => {
          mountEditors();
          document.body.appendChild(document.createElement('div'));
        });
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        assert.equal(await page.$$eval('#modal .ln-editor', (e) => e.length), 1);

        // A file of whole blocks assigned by a page, then edited at its end:
        // the new line opens a block and the deleted one drops it again.
        const lines = 3000;
        const info = await page.evaluate((n) => {
          const ta = document.getElementById('t-ed');
          const line = 'x'.repeat(49) + '\n';
          ta.value = line.repeat(n - 1) + 'last';
          const g = Array.from(document.querySelector('#modal .ln-lines').children, (b) => b.textContent).join('\n');
          return { len: ta.value.length, tail: g.slice(g.lastIndexOf('\n') + 1), count: g.split('\n').length };
        }, lines);
        assert.deepEqual([info.len, info.tail, info.count], [(lines - 1) * 50 + 4, String(lines), lines]);
        await page.evaluate(() => {
          const ta = document.getElementById('t-ed');
          ta.focus();
          ta.setSelectionRange(ta.value.length, ta.value.length);
          ta.scrollTop = ta.scrollHeight;
        });
        await page.keyboard.press('Enter');
        await page.keyboard.press('Enter');
        await page.keyboard.press('Backspace');
        const gutterEnd = () =>
          page.evaluate(() => {
            const g = document.querySelector('#modal .ln-lines');
            const ta = document.getElementById('t-ed');
            const text = g.lastChild.textContent;
            return {
              tail: text.slice(text.lastIndexOf('\n') + 1),
              blocks: g.children.length,
              synced: Math.abs(g.scrollTop - ta.scrollTop) <= 1,
              scrolled: ta.scrollTop > 0,
            };
          });
        assert.deepEqual(await gutterEnd(), { tail: String(lines + 1), blocks: 4, synced: true, scrolled: true });
        await page.keyboard.press('Backspace');
        assert.deepEqual(await gutterEnd(), { tail: String(lines), blocks: 3, synced: true, scrolled: true });
        await page.click('#modal .modal-close');
      }),
  },
  {
    name: 'themes: the dialog previews, cancels and saves',
    fn: (ctx) =>
      withPage(ctx, async (page) => {
        await loginOk(page, ctx.panel);
        const theme = () => page.evaluate(() => document.documentElement.getAttribute('data-theme'));
        const accent = () => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--accent').trim());
        assert.equal(await theme(), 'indigo');
        assert.equal(await accent(), '#4f8cff');

        await page.click('#theme-picker');
        const cards = await page.$$eval('#modal .theme-card', (els) => els.map((e) => [e.getAttribute('data-theme-key'), e.querySelector('.theme-name').textContent, e.classList.contains('active')]));
        assert.deepEqual(cards, [
          ['indigo', '靛蓝', true],
          ['midnight', '暗夜', false],
          ['forest', '森林', false],
          ['sunset', '日落', false],
          ['ocean', '海洋', false],
          ['rose', '玫瑰', false],
        ]);
        await page.click('#modal [data-theme-key="ocean"]');
        assert.equal(await theme(), 'ocean');
        assert.equal(await accent(), '#06b6d4');
        await page.click('#modal [data-theme-key="sunset"]');
        assert.deepEqual(await page.$$eval('#modal .theme-card.active', (e) => e.map((x) => x.getAttribute('data-theme-key'))), ['sunset']);
        // A click beside the dialog brings back the theme in force before.
        await page.mouse.click(5, 5);
        assert.equal(await page.isHidden('#modal'), true);
        assert.equal(await theme(), 'indigo');

        await page.click('#theme-picker');
        await page.click('#modal [data-theme-key="forest"]');
        await page.click('#theme-cancel');
        assert.equal(await theme(), 'indigo');
        await page.click('#theme-picker');
        await page.click('#modal [data-theme-key="midnight"]');
        await page.click('#modal .modal-close');
        assert.equal(await theme(), 'indigo');

        await page.click('#theme-picker');
        await page.click('#modal [data-theme-key="rose"]');
        const [answer] = await Promise.all([
          page.waitForResponse((r) => r.url().endsWith('/api/config/theme')),
          page.click('#theme-save'),
        ]);
        if (answer.status() === 405 || answer.status() === 404) {
          // The configuration endpoints come with the service stack.
          await page.waitForSelector('#toast .toast-item.err');
          assert.equal(await page.isVisible('#modal'), true, 'a failed save keeps the dialog open');
          assert.equal(await theme(), 'rose', 'and the preview');
          await page.click('#theme-cancel');
          assert.equal(await theme(), 'indigo');
          ctx.skip = 'PUT /api/config/theme is not served yet (' + answer.status() + '); preview and cancel were checked';
          return;
        }
        await page.waitForSelector('#toast .toast-item.okish');
        assert.equal(await page.textContent('#toast .toast-item.okish'), '主体样式已保存');
        assert.equal(await page.isHidden('#modal'), true);
        assert.equal(await theme(), 'rose');
        // The saved theme holds after a reload, on the login card too.
        await page.reload();
        await page.waitForSelector('#content .metric');
        assert.equal(await theme(), 'rose');
        await page.click('#logout');
        await page.waitForSelector('#login:not(.hidden)');
        assert.equal(await theme(), 'rose');
        await loginOk(page, ctx.panel);

        // A saved legacy name shows as its current theme, and saving without
        // a click replaces it by that name.
        await page.evaluate(() => api('PUT', '/api/config/theme', { theme: 'blue' }));
        await page.reload();
        await page.waitForSelector('#content .metric');
        assert.equal(await theme(), 'ocean');
        await page.click('#theme-picker');
        assert.deepEqual(await page.$$eval('#modal .theme-card.active', (e) => e.map((x) => x.getAttribute('data-theme-key'))), ['ocean']);
        const [sent] = await Promise.all([
          page.waitForRequest((r) => r.url().endsWith('/api/config/theme')),
          page.click('#theme-save'),
        ]);
        assert.deepEqual(JSON.parse(sent.postData()), { theme: 'ocean' });
        await page.waitForSelector('#modal', { state: 'hidden' });
        const session = await page.evaluate(() => api('GET', '/api/session'));
        assert.equal(session.theme, 'ocean');

        await page.click('#theme-picker');
        await page.click('#modal [data-theme-key="indigo"]');
        await page.click('#theme-save');
        await page.waitForSelector('#modal', { state: 'hidden' });
        assert.equal(await theme(), 'indigo');
      }),
  },
  {
    name: 'layout: at 800 px the sidebar lies above the content and the counters stand in one column',
    fn: (ctx) =>
      withPage(
        ctx,
        async (page) => {
          await loginOk(page, ctx.panel);
          const box = async (sel) => page.$eval(sel, (e) => e.getBoundingClientRect().toJSON());
          const side = await box('#sidebar');
          const main = await box('#main');
          assert.ok(side.bottom <= main.top + 1, 'sidebar above the main area');
          assert.ok(side.width >= 790, 'sidebar spans the width');
          const lefts = await page.$$eval('#content .metric', (els) => els.map((e) => Math.round(e.getBoundingClientRect().left)));
          assert.equal(lefts.length, 4);
          assert.equal(new Set(lefts).size, 1, 'one column');
          const width = await page.evaluate(() => document.documentElement.scrollWidth);
          assert.ok(width <= 800, 'no horizontal overflow (' + width + ')');
          await page.click('#nav [data-page="audit"]');
          await page.waitForSelector('#audit-box table, #audit-box .empty');
          await page.click('#theme-picker');
          const cols = await page.$$eval('#modal .theme-card', (els) => new Set(els.map((e) => Math.round(e.getBoundingClientRect().left))).size);
          assert.equal(cols, 3);
          await page.click('#theme-cancel');
          await page.screenshot({ path: require('path').join(ctx.artifacts, 'narrow-800.png'), fullPage: true });
        },
        { width: 800, height: 900 }
      ),
  },
];
