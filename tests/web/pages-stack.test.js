// The service stack's pages against real components on a temporary root:
// the overview's service cards, the configuration page with its tabs, file
// editor and PHP extension picker, the access card's autostart switch, and
// the Tomcat page with upload and delete. The tests share one panel with
// components; the last one stops it.
'use strict';
const assert = require('assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const { loginOk } = require('./harness');
const { stackPanel, stopStackPanel, withPage, api, toastText, clearToasts, shot, sleep } = require('./pages-fixture');

async function enter(page, panel) {
  await loginOk(page, panel);
}

const card = (name) => '#content .service-card[data-card="' + name + '"]';

async function cardState(page, name) {
  return page.$eval(card(name), (el) => ({
    pill: el.querySelector('.pill').textContent,
    meta: el.querySelector('.meta').textContent,
    buttons: Array.from(el.querySelectorAll('.service-actions button')).map((b) => b.textContent),
  }));
}

async function waitPill(page, name, text, timeout) {
  await page.waitForFunction(
    ([sel, t]) => {
      const el = document.querySelector(sel + ' .pill');
      return el && el.textContent === t;
    },
    [card(name), text],
    { timeout: timeout || 30000 }
  );
}

// Waits until the overview shows every component that the panel's delayed
// start brings up as running.
async function waitAllRunning(page) {
  for (let i = 0; i < 60; i++) {
    const res = await api(page, 'GET', '/api/services');
    const down = res.services.filter((s) => s.installed && !s.running && s.name !== 'mysql');
    if (!down.length) return res.services;
    await sleep(500);
  }
  throw new Error('components did not come up');
}

async function openTab(page, key) {
  await page.click('#cfg-tabs [data-tab="' + key + '"]');
  await page.waitForSelector('#cfg-tabs [data-tab="' + key + '"].active');
}

// Clicks the save button with its request held back for a moment, so the
// busy state can be seen before the answer arrives.
async function clickBusy(page, selector, urlPart) {
  let release;
  const gate = new Promise((r) => {
    release = r;
  });
  let passed;
  const handled = new Promise((r) => {
    passed = r;
  });
  const handler = async (route) => {
    await gate;
    await route.continue();
    passed();
  };
  const matcher = (url) => url.pathname.includes(urlPart);
  await page.route(matcher, handler);
  await page.click(selector);
  await page.waitForFunction((s) => {
    const b = document.querySelector(s);
    return b && b.disabled && b.classList.contains('is-busy');
  }, selector);
  release();
  await handled;
  await page.unroute(matcher, handler);
}

module.exports = [
  {
    name: 'service cards: components without their programs offer nothing to run',
    fn: (ctx) =>
      withPage(ctx.browser, ctx.panel, async (page) => {
        await enter(page, ctx.panel);
        await page.waitForSelector(card('tomcat'));
        for (const name of ['nginx', 'php', 'mysql', 'redis', 'tomcat']) {
          const st = await cardState(page, name);
          assert.equal(st.pill, '未部署', name);
          assert.deepEqual(st.buttons, ['请先部署程序'], name);
          assert.match(st.meta, /^版本未知 · 端口 \d+$/, name);
          assert.equal(await page.isDisabled(card(name) + ' .service-actions button'), true);
        }
        assert.equal(await page.$$eval('#content [data-service]', (els) => els.length), 0);
        // A test that cannot run answers without output: a notification, no dialog.
        await page.evaluate(() => doServiceAction('nginx', 'test'));
        assert.equal(await toastText(page, 'err'), '配置检测未通过');
        assert.equal(await page.isHidden('#modal'), true);
        // An action the server does not know shows its words.
        await page.evaluate(() => doServiceAction('php', 'reload'));
        assert.equal(await toastText(page, 'err', /reload/), '只有 Nginx 支持 reload');
      }),
  },
  {
    name: 'service cards: actions change the cards, the nginx test shows its output',
    fn: async (ctx) => {
      const panel = await stackPanel(ctx);
      await withPage(ctx.browser, panel, async (page) => {
        await enter(page, panel);
        await waitAllRunning(page);
        await page.evaluate(() => goPage('overview'));
        await page.waitForSelector(card('tomcat'));
        const names = await page.$$eval('#service-grid .service-card', (els) => els.map((e) => e.getAttribute('data-card')));
        assert.deepEqual(names, ['nginx', 'php', 'mysql', 'redis', 'tomcat']);

        const nginx = await cardState(page, 'nginx');
        assert.equal(nginx.pill, '运行中');
        assert.deepEqual(nginx.buttons, ['停止', '重启', '重载配置', '配置检测']);
        assert.match(nginx.meta, / · 端口 \d+ · PID \d+$/);
        assert.deepEqual((await cardState(page, 'php')).buttons, ['停止', '重启']);
        // MySQL's data folder is not initialised: stopped, with the note.
        const mysql = await cardState(page, 'mysql');
        assert.equal(mysql.pill, '已停止');
        assert.deepEqual(mysql.buttons, ['启动', '重启']);
        assert.doesNotMatch(mysql.meta, /PID/);
        assert.equal(await page.textContent(card('mysql') + ' .inline-note.warn'), '数据目录未初始化');
        assert.equal(await page.$eval(card('redis') + ' .mono-wrap', (e) => e.textContent.endsWith('redis-server')), true);
        await shot(page, ctx, 'overview-services');

        // Stop Redis from its card: the card shows it stopped.
        // While the action runs, its button shows that it is busy.
        await clickBusy(page, card('redis') + ' [data-act="stop"]', '/api/services/redis/stop');
        assert.equal(await toastText(page, 'ok', /Redis/), 'Redis 已停止');
        await waitPill(page, 'redis', '已停止');
        assert.deepEqual((await cardState(page, 'redis')).buttons, ['启动', '重启']);
        // Start it again.
        await page.click(card('redis') + ' [data-act="start"]');
        assert.equal(await toastText(page, 'ok', /已启动/), 'Redis 已启动');
        await waitPill(page, 'redis', '运行中');
        const pidBefore = (await cardState(page, 'redis')).meta.match(/PID (\d+)/)[1];

        // A restart asks first; cancelling leaves the component alone.
        await page.click(card('redis') + ' [data-act="restart"]');
        assert.equal(await page.textContent('#modal .modal-body'), '确定重启 Redis 吗？');
        await page.click('#cf-no');
        await page.click(card('redis') + ' [data-act="restart"]');
        await page.click('#cf-yes');
        assert.equal(await toastText(page, 'ok', /已重启/), 'Redis 已重启');
        await page.waitForFunction(
          ([sel, old]) => {
            const m = document.querySelector(sel + ' .meta');
            return m && /PID \d+/.test(m.textContent) && !m.textContent.endsWith('PID ' + old);
          },
          [card('redis'), pidBefore]
        );

        // A failed start shows the service manager's words.
        await clearToasts(page);
        await page.click(card('mysql') + ' [data-act="start"]');
        const err = await toastText(page, 'err');
        assert.ok(err.length > 0);
        assert.equal((await cardState(page, 'mysql')).pill, '已停止');

        // The configuration test: a passing test shows Nginx's output.
        await page.click(card('nginx') + ' [data-act="test"]');
        await page.waitForSelector('#modal:not(.hidden) .value-box');
        assert.equal(await page.textContent('#modal .modal-head h3'), 'Nginx 配置检测');
        assert.match(await page.textContent('#modal .value-box'), /test is successful|syntax is ok/);
        await page.click('#modal .modal-foot [data-close]');
        assert.equal(await page.isHidden('#modal'), true);
        // A failing one too, in the dialog rather than a notification. The
        // panel refuses to save what Nginx refuses (and puts the files back),
        // so the breakage comes from outside it: a line added to mime.types.
        const bad = await api(page, 'PUT', '/api/config/nginx', { port: panel.ports.nginx, clientMaxBodySize: '64m', gzip: true, extra: 'no_such_directive on;' }).catch((e) => e);
        assert.match(String(bad.message || bad), /Nginx 配置检测未通过，已还原/);
        const mimeTypes = path.join(panel.root, 'service', 'linux', 'nginx', 'conf', 'mime.types');
        const mimeText = fs.readFileSync(mimeTypes);
        fs.appendFileSync(mimeTypes, '\nno_such_directive on;\n');
        await page.evaluate(() => goPage('overview'));
        await page.waitForSelector(card('nginx'));
        await page.click(card('nginx') + ' [data-act="test"]');
        await page.waitForSelector('#modal:not(.hidden) .value-box');
        assert.match(await page.textContent('#modal .value-box'), /no_such_directive/);
        await shot(page, ctx, 'nginx-test-failed');
        await page.click('#modal .modal-foot [data-close]');
        fs.writeFileSync(mimeTypes, mimeText);
        await page.evaluate(() => goPage('overview'));
        await page.waitForSelector(card('nginx'));
        await page.click(card('nginx') + ' [data-act="reload"]');
        assert.equal(await toastText(page, 'ok', /重载/), 'Nginx 配置已重载');
      });
    },
  },
  {
    name: 'configuration page: every tab saves and shows the answer, bad input keeps the form',
    fn: async (ctx) => {
      const panel = await stackPanel(ctx);
      await withPage(ctx.browser, panel, async (page) => {
        await enter(page, panel);
        await waitAllRunning(page);
        await page.click('#nav [data-page="config"]');
        await page.waitForSelector('#cfg-body .card');
        assert.deepEqual(
          await page.$$eval('#cfg-tabs button', (els) => els.map((e) => e.textContent)),
          ['Nginx', 'PHP', 'MySQL', 'Redis', 'Java', 'Tomcat', '管理员']
        );
        assert.equal(await page.inputValue('#c-nginx-port'), String(panel.ports.nginx));
        assert.equal(await page.inputValue('#c-nginx-gzip'), 'true');
        await shot(page, ctx, 'config-nginx');

        // An empty port is sent as 0 and refused; the form keeps the input.
        await page.fill('#c-nginx-port', '');
        await page.fill('#c-nginx-body', '32m');
        await page.click('#cfg-save');
        assert.equal(await toastText(page, 'err'), 'Nginx 端口不合法');
        assert.equal(await page.inputValue('#c-nginx-body'), '32m');

        const saves = [
          [
            'nginx',
            async () => {
              await page.fill('#c-nginx-port', String(panel.ports.nginx));
              await page.fill('#c-nginx-body', '32m');
            },
            'Nginx 配置已保存，并已重载',
          ],
          ['php', async () => page.fill('#c-php-memory', '200M'), 'PHP 配置已保存，PHP 已重启'],
          ['mysql', async () => page.fill('#c-my-maxconn', '0'), 'MySQL 配置已保存，重启 MySQL 后生效'],
          ['redis', async () => page.selectOption('#c-rd-policy', 'volatile-ttl'), 'Redis 配置已保存，重启 Redis 后生效'],
          ['java', async () => page.fill('#c-java-args', '-Dfile.encoding=UTF-8'), 'Java 配置已保存，重启 Tomcat 后生效'],
          ['tomcat', async () => page.fill('#c-tc-port', String(panel.ports.tomcat)), 'Tomcat 配置已保存，重启 Tomcat 后生效'],
        ];
        for (const [tab, edit, message] of saves) {
          await openTab(page, tab);
          await edit();
          await clearToasts(page);
          if (tab === 'php') await clickBusy(page, '#cfg-save', '/api/config/php');
          else await page.click('#cfg-save');
          assert.equal(await toastText(page, 'ok'), message, tab);
          await page.waitForSelector('#cfg-save:not([disabled])');
        }
        // The tab was drawn again from the answer: the stored values show.
        await openTab(page, 'mysql');
        assert.equal(await page.inputValue('#c-my-maxconn'), '200');
        await openTab(page, 'nginx');
        assert.equal(await page.inputValue('#c-nginx-body'), '32m');
        await openTab(page, 'redis');
        assert.equal(await page.inputValue('#c-rd-policy'), 'volatile-ttl');
        assert.equal((await api(page, 'GET', '/api/config')).config.redis.policy, 'volatile-ttl');
        await openTab(page, 'java');
        assert.equal(await page.inputValue('#c-java-args'), '-Dfile.encoding=UTF-8');
        // The laid-out JDK is offered by name and path.
        assert.equal(await page.inputValue('#c-java-jdk'), 'jdk8');
        assert.match(await page.textContent('#c-java-jdk option'), /^jdk8（.+jdk8）$/);
        await shot(page, ctx, 'config-java');

        // A stored JDK folder that is not found shows first, marked, and a
        // save without touching it keeps it.
        await api(page, 'PUT', '/api/config/java', { jdkDir: 'jdk-gone', xms: '256m', xmx: '1024m', args: '' });
        await page.evaluate(() => goPage('config'));
        await page.waitForSelector('#c-java-jdk');
        assert.equal(await page.textContent('#c-java-jdk option:checked'), 'jdk-gone（未检测到）');
        await page.click('#cfg-save');
        await toastText(page, 'ok', /Java/);
        assert.equal((await api(page, 'GET', '/api/config')).config.java.jdkDir, 'jdk-gone');
        await page.selectOption('#c-java-jdk', 'jdk8');
        await page.click('#cfg-save');
        await page.waitForFunction(() => !document.querySelector('#c-java-jdk option:checked').textContent.includes('未检测到'));
        assert.equal((await api(page, 'GET', '/api/config')).config.java.jdkDir, 'jdk8');
      });
    },
  },
  {
    name: 'configuration files and PHP extensions: php.ini edited, nginx.conf read-only, an extension switched',
    fn: async (ctx) => {
      const panel = await stackPanel(ctx);
      await withPage(ctx.browser, panel, async (page) => {
        await enter(page, panel);
        await waitAllRunning(page);
        // PHP's stop takes its full grace time here, so this test edits with
        // PHP stopped; the configuration test covers a save that restarts it.
        await api(page, 'POST', '/api/services/php/stop');
        await page.click('#nav [data-page="config"]');
        await page.waitForSelector('#cfg-body .card');

        // nginx.conf opens read-only with the note and only "关闭".
        await openTab(page, 'nginx');
        await page.click('[data-open-file="nginx"]');
        await page.waitForSelector('#modal:not(.hidden) #file-content');
        assert.equal(await page.textContent('#modal .modal-head h3'), '配置文件 · nginx');
        assert.match(await page.inputValue('#file-content'), /本文件由 Varnoke 自动生成/);
        assert.equal(await page.textContent('#modal .inline-note.warn'), '该文件由面板自动生成，只读。请通过“系统配置”表单修改。');
        assert.deepEqual(await page.$$eval('#modal .modal-foot button', (els) => els.map((e) => e.textContent)), ['关闭']);
        assert.equal(await page.$('#file-save'), null);
        await page.waitForSelector('#modal .ln-editor .ln-gutter');
        await page.click('#modal .modal-foot [data-close]');

        // php.ini: an empty text is refused by the page, an edit is saved
        // and PHP restarts.
        await openTab(page, 'php');
        await page.click('[data-open-file="php"]');
        await page.waitForSelector('#modal:not(.hidden) #file-content');
        const ini = path.join(panel.root, 'panel', 'config', 'php', 'php.ini');
        assert.equal(fs.realpathSync(await page.textContent('#modal .modal-body .mono-wrap')), fs.realpathSync(ini));
        const original = await page.inputValue('#file-content');
        assert.equal(original, fs.readFileSync(ini, 'utf8'));
        await page.fill('#file-content', '  \n ');
        await page.click('#file-save');
        assert.equal(await toastText(page, 'err'), '内容不能为空');
        assert.equal(await page.isVisible('#file-content'), true);
        // The whole php.ini (~70 KB) typed into the editor: more than the default
        // action time on a loaded machine.
        await page.fill('#file-content', original + '\n; edited in the browser test\n', { timeout: 90000 });
        await shot(page, ctx, 'config-file-editor');
        await clearToasts(page);
        await clickBusy(page, '#file-save', '/api/config/file');
        assert.equal(await toastText(page, 'ok', /已保存/), 'php 已保存，重启对应服务后生效');
        assert.equal(await page.isHidden('#modal'), true);
        assert.match(fs.readFileSync(ini, 'utf8'), /; edited in the browser test/);

        // The extension picker lists Debian's PHP build.
        await page.waitForSelector('#php-ext-body .ext-group');
        const groups = await page.$$eval('#php-ext-body .ext-group-title span:first-child', (els) => els.map((e) => e.textContent));
        const order = ['图像处理', '文件处理', '网络通信', '数据库连接', '字符编码', '数学与数据', '性能与其他', '其他扩展'];
        const known = groups.filter((g) => order.includes(g));
        assert.deepEqual(known, order.filter((g) => known.includes(g)));
        assert.deepEqual(groups.slice(0, known.length), known);
        assert.match(await page.textContent('#php-ext-body'), /PHP 版本：8\.2\./);
        // Debian's PHP: its extensions are the system's packages, and nothing
        // of Windows is offered for download.
        assert.match(await page.textContent('#php-ext-body'), /扩展来自系统软件包.*apt-get install php8\.2-gd/);
        assert.equal(await page.$('#php-ext-download'), null);
        await shot(page, ctx, 'config-php');
        // A catalogue extension with a module file that is not compiled in.
        const ext = await page.evaluate(() => {
          const x = state.phpExt.extensions.find((e) => e.available && !e.builtin && !e.enabled && e.file);
          return x ? x.name : null;
        });
        assert.ok(ext, 'no extension to switch on');
        const box = '#php-ext-body input[data-ext="' + ext + '"]';
        assert.equal(await page.isDisabled(box), false);
        await page.check(box);
        const builtin = await page.evaluate(() => state.phpExt.extensions.filter((e) => e.builtin).map((e) => e.name));
        let sent = null;
        page.on('request', (r) => {
          if (r.method() === 'POST' && r.url().endsWith('/api/php/extensions')) sent = JSON.parse(r.postData());
        });
        await clearToasts(page);
        await clickBusy(page, '#php-ext-save', '/api/php/extensions');
        // php.ini may switch on extensions that this PHP build lacks: the
        // answer names them. A stopped PHP is not started.
        const saved = await toastText(page, 'ok', /PHP 扩展设置已保存/);
        const count = Number((saved.match(/^PHP 扩展设置已保存，启用 (\d+) 个(；以下扩展(未找到 DLL|未安装（请用系统的包管理器安装）)：.+)?$/) || [])[1]);
        assert.ok(count >= 1, saved);
        // The compiled-in extensions go with the request, disabled as they are.
        assert.ok(sent.enable.includes(ext));
        for (const b of builtin) assert.ok(sent.enable.includes(b), b);
        await page.waitForFunction((sel) => {
          const b = document.querySelector(sel);
          return b && b.checked && b.closest('.ext-item').querySelector('.badge.blue');
        }, box);
        assert.match(fs.readFileSync(ini, 'utf8'), new RegExp('^(zend_)?extension\\s*=\\s*"?' + ext, 'm'));
        // Switching it off again.
        await page.uncheck(box);
        await page.click('#php-ext-save');
        assert.doesNotMatch(await toastText(page, 'ok', new RegExp('启用 ' + (count - 1) + ' 个')), /重启/);
        await page.waitForFunction((sel) => {
          const b = document.querySelector(sel);
          return b && !b.checked && !b.closest('.ext-item').querySelector('.badge');
        }, box);
        // The download asks first and names what it would fetch; no test
        // reaches outside the host, so it is cancelled here.
        if (await page.$('#php-ext-download')) {
          const missing = await page.evaluate(() => state.phpExt.extensions.filter((e) => !e.available && !e.builtin).map((e) => e.name));
          await page.click('#php-ext-download');
          if (missing.length === 0) {
            assert.equal(await toastText(page, 'err', /没有/), '没有缺失的扩展需要下载');
          } else {
            await page.waitForSelector('#modal:not(.hidden) #cf-no');
            assert.equal(await page.textContent('#modal .modal-head h3'), '下载 PHP 扩展');
            assert.ok((await page.textContent('#modal .modal-body')).includes('：\n' + missing.join('、') + '\n\n下载需要服务器可访问外网，确定继续？'));
            await page.click('#cf-no');
          }
        }
        await api(page, 'POST', '/api/services/php/start');
      });
    },
  },
  {
    name: 'access card: the autostart switch alone saves without a restart',
    fn: async (ctx) => {
      const panel = await stackPanel(ctx);
      await withPage(ctx.browser, panel, async (page) => {
        await enter(page, panel);
        await page.click('#nav [data-page="config"]');
        await page.waitForSelector('#cfg-body .card');
        await openTab(page, 'admin');
        await page.waitForSelector('#a-autostart');
        assert.equal(await page.isChecked('#a-autostart'), false);
        await page.check('#a-autostart');
        await page.click('#a-save-access');
        const msg = await toastText(page, 'ok', /面板设置已保存/);
        assert.match(msg, /^面板设置已保存，(已设置开机自启动并自动拉起全部服务|但开机启动设置失败: .+)$/);
        assert.equal(await page.isHidden('#modal'), true);
        // Drawn again from the answer; the panel did not restart.
        await page.waitForSelector('#a-autostart:checked');
        assert.equal((await api(page, 'GET', '/api/config')).config.panel.autoStart, true);
        await page.uncheck('#a-autostart');
        await page.click('#a-save-access');
        await toastText(page, 'ok', /已取消开机自启动|开机启动设置失败/);
        const session = await api(page, 'GET', '/api/session');
        assert.equal(session.logged, true);
      });
    },
  },
  {
    name: 'tomcat page: stop and start, upload a .war and see it listed and deployed, delete it',
    fn: async (ctx) => {
      const panel = await stackPanel(ctx);
      const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vq-war-'));
      try {
        fs.mkdirSync(path.join(work, 'app'));
        fs.writeFileSync(path.join(work, 'app', 'index.html'), '<p>hello from the war</p>\n');
        // The JDK's jar makes the archive: a minimal system has no zip.
        execFileSync('jar', ['--create', '--no-manifest', '--file', path.join(work, 'hello.war'), '-C', path.join(work, 'app'), '.']);
        fs.writeFileSync(path.join(work, 'notes.txt'), 'not an archive');

        await withPage(ctx.browser, panel, async (page) => {
          await enter(page, panel);
          await waitAllRunning(page);
          await page.click('#nav [data-page="tomcat"]');
          await page.waitForSelector('#war-upload');
          assert.equal(await page.textContent('#page-title'), 'Tomcat 管理');
          assert.equal(await page.textContent('#content .card h3'), 'Tomcat + JDK');
          assert.equal(await page.textContent('#content .pill'), '运行中');
          assert.match(await page.textContent('#content .meta'), new RegExp('^端口 ' + panel.ports.tomcat + ' · '));
          const kv = await page.$$eval('#content .kv', (els) => els.map((e) => [e.querySelector('.k').textContent, e.querySelector('.v').textContent]));
          assert.equal(kv[0][0], 'CATALINA_BASE');
          assert.equal(kv[1][1], kv[0][1] + '/webapps');
          // The laid-out ROOT application is listed as a folder.
          assert.ok(await page.$('#content [data-del-app="ROOT"]'));
          assert.equal(await page.getAttribute('#content tr:has([data-del-app="ROOT"]) .fs-link', 'data-open-fs'), 'java/webapps/ROOT');

          // Stop, then start again.
          await page.click('#tc-stop');
          // Tomcat's own stop command ends it, through the shutdown port the base's server.xml was given.
          assert.equal(await toastText(page, 'ok', /Tomcat/), 'Tomcat + JDK 已停止');
          await page.waitForSelector('#tc-start');
          assert.equal(await page.textContent('#content .pill'), '已停止');
          await clearToasts(page);
          await clickBusy(page, '#tc-start', '/api/services/tomcat/start');
          assert.equal(await toastText(page, 'ok', /Tomcat/), 'Tomcat + JDK 已启动');
          await page.waitForSelector('#tc-stop');

          // Upload without a file, and of a file that is no archive.
          await page.click('#war-upload');
          assert.equal(await toastText(page, 'err'), '请选择 .war 或 .zip 文件');
          await page.setInputFiles('#war-file', path.join(work, 'notes.txt'));
          await page.click('#war-upload');
          assert.equal(await toastText(page, 'err', /只支持/), '只支持 .war / .zip 文件');
          assert.equal(await page.textContent('#war-upload'), '上传并部署');
          assert.equal(await page.isDisabled('#war-upload'), false);
          assert.equal(await page.$eval('#war-file', (i) => i.files[0].name), 'notes.txt');

          // The upload shows that it runs, then the list holds the archive.
          await page.setInputFiles('#war-file', path.join(work, 'hello.war'));
          await clearToasts(page);
          let release;
          const gate = new Promise((r) => {
            release = r;
          });
          let passed;
          const handled = new Promise((r) => {
            passed = r;
          });
          await page.route('**/api/tomcat/deploy', async (route) => {
            await gate;
            await route.continue();
            passed();
          });
          await page.click('#war-upload');
          await page.waitForFunction(() => {
            const b = document.getElementById('war-upload');
            return b.disabled && b.textContent === '上传中...';
          });
          release();
          await handled;
          await page.unroute('**/api/tomcat/deploy');
          assert.match(await toastText(page, 'ok'), /^已上传 hello\.war（0\.0 MB），Tomcat 运行中会自动部署，否则启动后生效$/);
          await page.waitForSelector('#content [data-del-app="hello.war"]');
          const row = '#content tr:has([data-del-app="hello.war"])';
          assert.equal(await page.textContent(row + ' .badge'), 'WAR');
          assert.equal(await page.getAttribute(row + ' .fs-link', 'data-open-fs'), 'java/webapps');
          // The running Tomcat deploys it by itself.
          let served = '';
          for (let i = 0; i < 60 && !served.includes('hello from the war'); i++) {
            await sleep(500);
            try {
              served = await (await fetch('http://127.0.0.1:' + panel.ports.tomcat + '/hello/')).text();
            } catch (e) {
              served = '';
            }
          }
          assert.match(served, /hello from the war/);
          await page.click('#tc-refresh');
          await page.waitForSelector('#content [data-del-app="hello"]');
          assert.equal(await page.textContent('#content tr:has([data-del-app="hello"]) .badge'), '目录');
          await shot(page, ctx, 'tomcat');

          // Delete asks first, then moves the archive into the recycle bin.
          await page.click('#content [data-del-app="hello.war"]');
          assert.equal(await page.textContent('#modal .modal-body'), '确定删除应用 hello.war 吗？将移入回收站，可在回收站中恢复。');
          await page.click('#cf-no');
          assert.ok(await page.$('#content [data-del-app="hello.war"]'));
          await page.click('#content [data-del-app="hello.war"]');
          await page.click('#cf-yes');
          assert.equal(await toastText(page, 'ok', /回收站/), '应用 hello.war 已移入回收站');
          await page.waitForFunction(() => !document.querySelector('#content [data-del-app="hello.war"]'));
          assert.ok(fs.readdirSync(path.join(panel.root, 'panel', 'recycle')).length > 0);

          // A folder link opens the file manager page at that folder.
          await page.click('#content tr:has([data-del-app="ROOT"]) .fs-link');
          await page.waitForFunction(() => state.page === 'files');
        });
      } finally {
        fs.rmSync(work, { recursive: true, force: true });
        stopStackPanel();
      }
    },
  },
];
