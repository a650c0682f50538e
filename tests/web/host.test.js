// The host cards of the configuration page's admin tab, on a panel whose
// PATH holds nothing but stand-ins for date, hwclock and timedatectl: the
// host's own clock and zone tools cannot be reached by it, and every
// stand-in logs its call. A password change works on a throwaway account
// made and removed here (as root), or shows the refusal for an account that
// does not exist.
'use strict';
const assert = require('assert/strict');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync, spawnSync } = require('child_process');
const { Panel, loginOk } = require('./harness');
const { withPage, toastText, clearToasts, shot } = require('./pages-fixture');

const FAKE_NOW = '2031-02-03 04:05:06';

const TOOLS = {
  date: [
    'case "$1" in',
    '  -s) exit 0;;',
    'esac',
    "echo '" + FAKE_NOW + "'",
  ],
  hwclock: ["echo 'hwclock: Cannot access the Hardware Clock via any known method.' >&2", 'exit 1'],
  timedatectl: [
    'case "$1" in',
    "  show) echo 'Asia/Shanghai';;",
    "  list-timezones) printf 'Africa/Abidjan\\nAsia/Shanghai\\nUTC\\n';;",
    '  set-timezone) case "$2" in Asia/*|UTC) ;; *) echo "Failed to set time zone: Invalid or not installed time zone \'$2\'" >&2; exit 1;; esac;;',
    'esac',
  ],
};

// A folder of stand-ins that log "name [arg]..." with shell built-ins only.
function makeTools() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vq-host-tools-'));
  const log = path.join(dir, 'calls.log');
  for (const [name, body] of Object.entries(TOOLS)) {
    const text =
      '#!/bin/sh\n' +
      // The line is written in one piece: calls made side by side must not
      // mix their words.
      "line='" + name + "'; for a in \"$@\"; do line=\"$line [$a]\"; done; printf '%s\\n' \"$line\" >>'" + log + "'\n" +
      body.join('\n') + '\n';
    fs.writeFileSync(path.join(dir, name), text, { mode: 0o755 });
  }
  return {
    dir,
    takeCalls() {
      const text = fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '';
      fs.rmSync(log, { force: true });
      return text;
    },
    remove() {
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A panel of its own on the stand-ins, for one test.
async function withHostPanel(ctx, fn) {
  const tools = makeTools();
  const panel = new Panel({ binary: ctx.panel.binary, artifacts: ctx.artifacts, env: { PATH: tools.dir } });
  await panel.start();
  try {
    await withPage(ctx.browser, panel, (page) => fn(page, panel, tools));
  } finally {
    await panel.stop();
    tools.remove();
  }
}

async function hostCards(page, panel) {
  await loginOk(page, panel);
  await page.click('#nav [data-page="config"]');
  await page.waitForSelector('#cfg-tabs');
  await page.click('#cfg-tabs [data-tab="admin"]');
  await page.waitForSelector('#h-save-pass');
  // The cards' first read of the host is answered: the clock and zone, and
  // the zone list (a request of its own that may be answered later).
  await page.waitForFunction(
    () => document.getElementById('h-cur').value !== '' && document.querySelectorAll('#h-tz-list option').length > 0
  );
}

// The calls that change the host, in their order; the reads of the clock,
// the zone and the zone list the page makes around them are left out.
const READS = [/^date \[\+/, /^timedatectl \[show\]/, /^timedatectl \[list-timezones\]/];
function changes(log) {
  return log.split('\n').filter((line) => line !== '' && !READS.some((r) => r.test(line)));
}

// The bodies of the host requests the page sends from now on.
function hostRequests(page) {
  const seen = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && r.url().includes('/api/system/')) seen.push(r.url() + ' ' + r.postData());
  });
  return seen;
}

// Answers the browser's next confirmation and keeps its text.
function nextConfirm(page, accept) {
  return new Promise((resolve) => {
    page.once('dialog', async (d) => {
      const text = d.message();
      if (accept) await d.accept();
      else await d.dismiss();
      resolve(text);
    });
  });
}

async function expectToast(page, kind, text) {
  assert.equal(await toastText(page, kind), text);
}

function randomName(prefix) {
  return prefix + crypto.randomBytes(4).toString('hex');
}

module.exports = [
  {
    name: 'host cards: the zone from the host, checks before any call, refused confirmations send nothing',
    fn: (ctx) =>
      withHostPanel(ctx, async (page, panel, tools) => {
        await hostCards(page, panel);
        assert.equal(await page.inputValue('#h-cur'), FAKE_NOW + '  (Asia/Shanghai)');
        assert.equal(await page.inputValue('#h-tz'), 'Asia/Shanghai');
        assert.equal(await page.textContent('#h-tz-cur'), '当前时区：Asia/Shanghai');
        await page.waitForFunction(() => document.querySelectorAll('#h-tz-list option').length === 3);
        assert.deepEqual(
          await page.$$eval('#h-tz-list option', (os) => os.map((o) => [o.value, o.textContent])),
          [['Africa/Abidjan', 'Africa/Abidjan'], ['Asia/Shanghai', 'Asia/Shanghai'], ['UTC', 'UTC']]
        );
        assert.equal(await page.inputValue('#h-user'), 'root');
        assert.equal(await page.getAttribute('#h-pass', 'autocomplete'), 'new-password');
        assert.equal(await page.getAttribute('#h-admin', 'autocomplete'), 'current-password');
        await shot(page, ctx, 'config-host-cards');
        assert.match(tools.takeCalls(), /^date \[\+%Y-%m-%d %H:%M:%S\]$/m);

        const sent = hostRequests(page);
        const refusals = [
          ['#h-save-pass', { '#h-pass': '', '#h-pass2': '', '#h-admin': 'x' }, '请输入新密码'],
          ['#h-save-pass', { '#h-pass': 'one', '#h-pass2': 'two', '#h-admin': 'x' }, '两次输入的新密码不一致'],
          ['#h-save-pass', { '#h-pass': 'one', '#h-pass2': 'one', '#h-admin': '' }, '请输入面板管理员密码以验证身份'],
          ['#h-save-time', { '#h-time': '2031-02-03T04:05:00' }, '时间格式应为 YYYY-MM-DD HH:MM:SS'],
          ['#h-save-time', { '#h-time': '2031-2-03 04:05:00' }, '时间格式应为 YYYY-MM-DD HH:MM:SS'],
          ['#h-save-tz', { '#h-tz': '   ' }, '请选择或输入主机时区'],
        ];
        for (const [button, fields, message] of refusals) {
          for (const [sel, value] of Object.entries(fields)) await page.fill(sel, value);
          await clearToasts(page);
          await page.click(button);
          await expectToast(page, 'err', message);
        }

        await page.fill('#h-user', '  web-1 ');
        await page.fill('#h-pass', 'secret-1');
        await page.fill('#h-pass2', 'secret-1');
        await page.fill('#h-admin', panel.password);
        let asked = nextConfirm(page, false);
        await page.click('#h-save-pass');
        assert.equal(await asked, '确认修改系统用户「web-1」的密码？');
        await page.fill('#h-tz', ' UTC ');
        asked = nextConfirm(page, false);
        await page.click('#h-save-tz');
        assert.equal(await asked, '确认将主机时区设置为「UTC」？');
        await page.waitForTimeout(300);
        assert.deepEqual(sent, [], 'nothing was sent');
        assert.equal(await page.inputValue('#h-pass'), 'secret-1');
        assert.equal(await page.inputValue('#h-admin'), panel.password);
        assert.equal(tools.takeCalls(), '');

        await page.click('#h-use-now');
        assert.match(await page.inputValue('#h-time'), /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/);
      }),
  },
  {
    name: 'host cards: a clock and a zone set through the host tools',
    fn: (ctx) =>
      withHostPanel(ctx, async (page, panel, tools) => {
        await hostCards(page, panel);
        tools.takeCalls();
        // Each change reads the host again; its calls are waited for.
        const reread = () => page.waitForResponse((r) => r.url().endsWith('/api/system/host'));
        await page.fill('#h-time', ' 2031-02-03 04:05:00 ');
        await clearToasts(page);
        let again = reread();
        await page.click('#h-save-time');
        await expectToast(page, 'ok', '系统时间已设置');
        await again;
        assert.deepEqual(changes(tools.takeCalls()), ['date [-s] [2031-02-03 04:05:00]', 'hwclock [--systohc]']);

        await page.fill('#h-tz', 'UTC');
        await clearToasts(page);
        let asked = nextConfirm(page, true);
        again = reread();
        await page.click('#h-save-tz');
        assert.equal(await asked, '确认将主机时区设置为「UTC」？');
        await expectToast(page, 'ok', '主机时区已设置为 UTC');
        await again;
        assert.deepEqual(changes(tools.takeCalls()), ['timedatectl [set-timezone] [UTC]']);

        await page.fill('#h-tz', 'Mars/Olympus');
        await clearToasts(page);
        asked = nextConfirm(page, true);
        await page.click('#h-save-tz');
        await asked;
        await expectToast(
          page,
          'err',
          "设置主机时区失败：Failed to set time zone: Invalid or not installed time zone 'Mars/Olympus'"
        );
      }),
  },
  {
    name: 'host cards: a password change on a throwaway account, and the refusal for an unknown one',
    fn: (ctx) =>
      withHostPanel(ctx, async (page, panel, tools) => {
        await hostCards(page, panel);
        const change = async (user, password, admin) => {
          await page.fill('#h-user', user);
          await page.fill('#h-pass', password);
          await page.fill('#h-pass2', password);
          await page.fill('#h-admin', admin);
          await clearToasts(page);
          const asked = nextConfirm(page, true);
          await page.click('#h-save-pass');
          await asked;
        };

        const ghost = randomName('vqnone');
        await change(ghost, 'pw-ghost', panel.password);
        await expectToast(page, 'err', '修改主机密码失败：user \'' + ghost + "' does not exist");
        assert.equal(await page.inputValue('#h-pass'), 'pw-ghost', 'the fields keep their values');

        await change(ghost, 'pw-ghost', 'not-the-password');
        await expectToast(page, 'err', '面板管理员密码不正确');

        if (process.getuid() !== 0) return;
        const account = randomName('vqtest');
        execFileSync('/usr/sbin/useradd', ['-M', '-s', '/usr/sbin/nologin', account]);
        try {
          const password = 'Pw ' + crypto.randomBytes(6).toString('hex');
          await change(account, password, panel.password);
          await expectToast(page, 'ok', '主机用户 ' + account + ' 的密码已修改');
          for (const id of ['#h-pass', '#h-pass2', '#h-admin']) assert.equal(await page.inputValue(id), '');
          const line = fs
            .readFileSync('/etc/shadow', 'utf8')
            .split('\n')
            .find((l) => l.startsWith(account + ':'));
          const hash = line.split(':')[1];
          // crypt(3) of the system, fed the password on standard input.
          const check = spawnSync('python3', ['-W', 'ignore', '-c', 'import crypt,sys; h=sys.argv[1]; print(crypt.crypt(sys.stdin.read(), h) == h)', hash], {
            input: password,
            encoding: 'utf8',
          });
          assert.equal(check.stdout.trim(), 'True', check.stderr);
        } finally {
          spawnSync('/usr/sbin/userdel', [account]);
        }
        assert.equal(tools.takeCalls().includes('date [-s]'), false);
      }),
  },
];
