// The scheduled-task page as a user works it: a script task created, run,
// looked up in its history, edited, disabled and deleted; an HTTP task sent
// to a server of the test; and the backup scripts the pickers write, run for
// real with names that try to break out of their quotes.
'use strict';
const assert = require('assert/strict');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const { spawn, spawnSync } = require('child_process');
const { loginOk, freePort } = require('./harness');
const { withPage, api, toastText, clearToasts, shot } = require('./pages-fixture');

// Accepts every confirmation and keeps its text.
function acceptConfirms(page) {
  const seen = [];
  page.on('dialog', (d) => {
    seen.push(d.message());
    d.accept();
  });
  return seen;
}

// A test on a logged-in page with a temporary folder of its own, removed
// afterwards.
function inWorkFolder(prefix, body) {
  return (ctx) =>
    withPage(ctx.browser, ctx.panel, async (page) => {
      await loginOk(page, ctx.panel);
      const work = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
      try {
        await body(page, work);
      } finally {
        fs.rmSync(work, { recursive: true, force: true });
      }
    });
}

// A folder holding links to the named tools only, for a PATH of its own.
function toolsOnly(work, tools) {
  const bin = path.join(work, 'bin');
  fs.mkdirSync(bin);
  for (const tool of tools) fs.symlinkSync(spawnSync('/bin/sh', ['-c', 'command -v ' + tool], { encoding: 'utf8' }).stdout.trim(), path.join(bin, tool));
  return bin;
}

async function openCron(page) {
  await page.click('#nav [data-page="cron"]');
  await page.waitForSelector('#cron-new');
}

async function rowCells(page, name, pattern) {
  const handle = await page.waitForFunction(
    ([n, src]) => {
      const row = Array.from(document.querySelectorAll('#cron-table tbody tr')).find((r) => r.querySelector('td b').textContent === n);
      if (!row || !new RegExp(src).test(row.textContent)) return null;
      return {
        id: row.getAttribute('data-task'),
        cells: Array.from(row.children).map((td) => td.textContent),
        title: row.children[4].getAttribute('title'),
        buttons: Array.from(row.querySelectorAll('.row-actions button')).map((b) => b.textContent),
      };
    },
    [name, (pattern || /./).source]
  );
  return handle.jsonValue();
}

const modalTitle = (page) => page.textContent('#modal:not(.hidden) .modal-head h3');

module.exports = [
  {
    name: 'cron page: a script task is created, run, paged, found in its history, edited, disabled and deleted',
    fn: (ctx) =>
      withPage(ctx.browser, ctx.panel, async (page) => {
        const confirms = acceptConfirms(page);
        await loginOk(page, ctx.panel);
        await openCron(page);
        assert.equal(await page.textContent('#page-title'), '定时任务');
        assert.equal(await page.textContent('#cron-table .empty'), '尚未创建定时任务，点击左上角「+ 新建任务」开始。');

        // A new task's defaults.
        await page.click('#cron-new');
        assert.equal(await modalTitle(page), '新建定时任务');
        assert.equal(await page.inputValue('#ct-type'), 'script_cmd');
        assert.equal(await page.inputValue('#ct-cron'), '0 9 * * *');
        assert.equal(await page.inputValue('#ct-timeout'), '60');
        assert.equal(await page.isChecked('#ct-enabled'), true);
        assert.match(await page.inputValue('#ct-script'), /Hello from cron script/);
        assert.equal(await page.isVisible('#ct-http-block'), false);

        // A refused expression keeps the dialog and what was typed.
        await page.fill('#ct-name', 'lines');
        await page.fill('#ct-cron', 'not a cron');
        const script = '\n   \necho start here\ni=1; while [ $i -le 449 ]; do echo "line $i"; i=$((i+1)); done\n';
        await page.fill('#ct-script', script);
        await page.click('#ct-save');
        assert.match(await toastText(page, 'err'), /^cron 表达式不正确：/);
        assert.equal(await modalTitle(page), '新建定时任务');
        assert.equal(await page.inputValue('#ct-script'), script);
        await page.fill('#ct-cron', '0 3 * * *');
        await page.click('#ct-save');
        assert.equal(await toastText(page, 'ok'), '任务已创建');
        let row = await rowCells(page, 'lines');
        assert.deepEqual(row.cells.slice(0, 6), ['已启用', '执行脚本命令', 'lines', '0 3 * * *', 'echo start here', '尚未执行']);
        assert.equal(row.title, script);
        assert.deepEqual(row.buttons, ['编辑', '执行', '日志', '删除']);
        const id = row.id;

        // Run now: 450 lines at 200 a page make three pages; the line feed
        // the run log adds after the output starts no line of its own.
        await page.click('[data-cron-run="' + id + '"]');
        await page.waitForSelector('#rl-output');
        assert.equal(confirms.pop(), '立即执行该定时任务？（会写入执行日志）');
        assert.match(await modalTitle(page), /^执行结果 · \S/);
        const body = await page.textContent('#modal .modal-body');
        assert.match(body, /状态ok/);
        assert.match(body, /退出码0/);
        assert.match(body, /共 450 行/);
        let lines = (await page.inputValue('#rl-output')).split('\n');
        assert.deepEqual([lines.length, lines[0], lines[199]], [200, 'start here', 'line 199']);
        assert.deepEqual(await page.$$eval('#rl-pager [data-rl-page]', (bs) => bs.map((b) => b.textContent)), ['上一页', '1', '2', '3', '下一页']);
        // The line numbers beside a page go on from the pages before it.
        const gutter = () => page.$eval('#rl-output', (ta) => ta.closest('.ln-editor').querySelector('.ln-gutter').textContent.trim().split('\n'));
        await page.waitForFunction(() => document.querySelector('#rl-output').closest('.ln-editor'));
        let numbers = await gutter();
        assert.deepEqual([numbers.length, numbers[0], numbers[199]], [200, '1', '200']);
        await page.click('#rl-pager [data-rl-page="3"]');
        lines = (await page.inputValue('#rl-output')).split('\n');
        assert.deepEqual([lines.length, lines[0], lines[49]], [50, 'line 400', 'line 449']);
        numbers = await gutter();
        assert.deepEqual([numbers.length, numbers[0], numbers[49]], [50, '401', '450']);
        await page.selectOption('#rl-size', '500');
        assert.equal((await page.inputValue('#rl-output')).split('\n').length, 450);
        numbers = await gutter();
        assert.deepEqual([numbers.length, numbers[0], numbers[449]], [450, '1', '450']);
        assert.equal(await page.$('#rl-pager [data-rl-page]'), null);
        await page.click('#modal .modal-foot [data-close]');
        row = await rowCells(page, 'lines', /最近：/);
        assert.match(row.cells[5], /^最近：.+ · ok$/);

        // The history shows the run; "查看" opens its result.
        await page.click('[data-cron-logs="' + id + '"]');
        assert.equal(await modalTitle(page), '定时任务执行历史');
        await page.waitForSelector('#rh-body [data-run-view]');
        const hist = await page.$$eval('#rh-body tbody tr', (rs) => rs.map((r) => Array.from(r.children).slice(2, 4).map((td) => td.textContent)));
        assert.deepEqual(hist, [['ok', '0']]);
        await page.click('#rh-body [data-run-view]');
        await page.waitForSelector('#rl-output');
        assert.match(await page.textContent('#modal .modal-body'), /共 450 行/);
        await page.click('#modal .modal-foot [data-close]');

        // Edit: disabled, a new expression, an empty time-out sent as 0.
        await page.click('[data-cron-edit="' + id + '"]');
        assert.equal(await modalTitle(page), '编辑定时任务');
        assert.equal(await page.textContent('#ct-save'), '保存修改');
        assert.equal(await page.inputValue('#ct-script'), script);
        await page.uncheck('#ct-enabled');
        await page.fill('#ct-cron', '*/5 * * * *');
        await page.fill('#ct-timeout', '');
        await page.fill('#ct-note', '  nightly  ');
        await page.click('#ct-save');
        assert.equal(await toastText(page, 'ok', /更新/), '任务已更新');
        row = await rowCells(page, 'lines', /已停用/);
        assert.deepEqual(row.cells.slice(0, 4), ['已停用', '执行脚本命令', 'lines', '*/5 * * * *']);
        const stored = (await api(page, 'GET', '/api/cron/tasks/' + id)).task;
        assert.deepEqual([stored.enabled, stored.timeout || 0, stored.note, stored.scriptContent], [false, 0, 'nightly', script]);

        // Clearing the history keeps the task.
        await page.click('[data-cron-logs="' + id + '"]');
        await page.waitForSelector('#rh-body [data-run-view]');
        await page.click('#rh-clear');
        assert.equal(await toastText(page, 'ok', /清空/), '日志已清空');
        assert.equal(confirms.pop(), '确认清空该定时任务的所有执行日志？（任务本身保留）');
        assert.equal((await api(page, 'GET', '/api/cron/tasks/' + id + '/runs')).total, 0);

        // Delete: the script file goes with the task.
        const scripts = path.join(ctx.panel.root, 'panel', 'scripts', 'cron');
        assert.equal(fs.readdirSync(scripts).some((f) => f.startsWith(id + '.')), true);
        await clearToasts(page);
        await page.click('[data-cron-del="' + id + '"]');
        assert.equal(await toastText(page, 'ok'), '任务及其日志已删除');
        assert.equal(confirms.pop(), '确认删除定时任务「lines」？对应的所有执行日志和临时脚本文件将一并删除。');
        await page.waitForSelector('#cron-table .empty');
        assert.equal(fs.readdirSync(scripts).some((f) => f.startsWith(id + '.')), false);
      }),
  },
  {
    name: 'cron page: a time that daylight saving skips or repeats is named beside its expression',
    fn: (ctx) =>
      withPage(ctx.browser, ctx.panel, async (page) => {
        await loginOk(page, ctx.panel);
        const made = [];
        for (const [name, cron] of [['spring', 'TZ=America/New_York 30 2 * * *'], ['autumn', 'TZ=America/New_York 30 1 * * *'], ['noon', 'TZ=America/New_York 0 12 * * *']]) {
          made.push((await api(page, 'POST', '/api/cron/tasks', { name, type: 'script_cmd', cron, enabled: false, scriptContent: 'true' })).task);
        }
        try {
          await openCron(page);
          const spring = await rowCells(page, 'spring', /夏令时/);
          assert.match(spring.cells[3], /按America\/New_York 时间，\d{4}-03-\d\d 02:30 因夏令时开始而不存在，当天这一次不会执行/);
          const autumn = await rowCells(page, 'autumn', /夏令时/);
          assert.match(autumn.cells[3], /\d{4}-11-\d\d 01:30 因夏令时结束而出现两次，当天会执行两次/);
          const noon = await rowCells(page, 'noon');
          assert.equal(noon.cells[3], 'TZ=America/New_York 0 12 * * *');
        } finally {
          for (const t of made) await api(page, 'DELETE', '/api/cron/tasks/' + t.id);
        }
      }),
  },
  {
    name: 'cron page: an HTTP task sends its method, cleaned headers and body to a local server',
    fn: async (ctx) => {
      const got = [];
      const server = http.createServer((req, res) => {
        let data = '';
        req.on('data', (c) => (data += c));
        req.on('end', () => {
          got.push({ method: req.method, url: req.url, headers: req.headers, body: data });
          res.writeHead(201, { 'Content-Type': 'text/plain' });
          res.end('created <b>here</b>\r\nsecond\r\n');
        });
      });
      const port = await freePort();
      await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
      try {
        await withPage(ctx.browser, ctx.panel, async (page) => {
          acceptConfirms(page);
          await loginOk(page, ctx.panel);
          await openCron(page);
          await page.click('#cron-new');
          await page.selectOption('#ct-type', 'http');
          assert.equal(await page.isVisible('#ct-script-block'), false);
          assert.equal(await page.isVisible('#ct-http-block'), true);
          await page.fill('#ct-name', 'ping');
          await page.selectOption('#ct-method', 'POST');
          await page.fill('#ct-url', ' http://127.0.0.1:' + port + '/hook?x=1 ');
          await page.fill('#ct-headers', ':Skipped: 1\nno colon here\nX-A: first\nX-B:  two words  \nX-A: second');
          await page.fill('#ct-body', '{"k": 1}');
          await page.click('#ct-save');
          assert.equal(await toastText(page, 'ok'), '任务已创建');
          const url = 'http://127.0.0.1:' + port + '/hook?x=1';
          const row = await rowCells(page, 'ping');
          assert.deepEqual(row.cells.slice(1, 5), ['访问 HTTP(S) 地址', 'ping', '0 9 * * *', 'POST ' + url]);
          const stored = (await api(page, 'GET', '/api/cron/tasks/' + row.id)).task;
          assert.deepEqual(stored.headers, { 'X-A': 'second', 'X-B': 'two words' });

          await page.click('[data-cron-run="' + row.id + '"]');
          await page.waitForSelector('#rl-output');
          assert.equal(await page.inputValue('#rl-output'), 'created <b>here</b>\nsecond');
          assert.match(await page.textContent('#modal .modal-body'), /退出码201/);
          assert.equal(got.length, 1);
          assert.deepEqual(
            [got[0].method, got[0].url, got[0].headers['x-a'], got[0].headers['x-b'], got[0].headers.skipped, got[0].body],
            ['POST', '/hook?x=1', 'second', 'two words', undefined, '{"k": 1}']
          );
          await page.click('#modal .modal-foot [data-close]');
          await page.click('[data-cron-del="' + row.id + '"]');
          await page.waitForSelector('#cron-table .empty');
        });
      } finally {
        server.close();
      }
    },
  },
  {
    name: 'cron page: backup scripts keep hostile names literal and fail when any backup fails',
    fn: inWorkFolder('vq-cron-backup-', async (page, work) => {
      const hostile = "it's $HOME `touch pwned` \"q\"";
      fs.mkdirSync(path.join(work, 'www', hostile), { recursive: true });
      fs.writeFileSync(path.join(work, 'www', hostile, 'index.html'), 'hello');
      const scripts = await page.evaluate((h) => {
        state.os = 'linux';
        const sites = [
          { name: "a'b;touch pwned;'", root: 'www/' + h },
          { name: 'gone', root: '' },
        ];
        return {
          site: buildBackupSiteScriptContent(sites),
          onlyGood: buildBackupSiteScriptContent(sites.slice(0, 1)),
          db: buildBackupDbScriptContent(["x'; touch pwned; '", 'b $(touch pwned)']),
          noDb: buildBackupDbScriptContent([]),
          psDb: (state.os = 'windows', buildBackupDbScriptContent(["o'brien\u2019s"])),
          psSite: buildBackupSiteScriptContent([{ name: "o'brien", root: '' }]),
        };
      }, hostile);
      // Only the tools the scripts need, so that no dump program is found.
      const bin = toolsOnly(work, ['date', 'mkdir', 'mv', 'rm', 'zip']);
      const run = (text) => {
        const file = path.join(work, 'job.sh');
        fs.writeFileSync(file, text);
        return spawnSync('/bin/sh', [file], { cwd: work, encoding: 'utf8', env: { PATH: bin, HOME: '/nonexistent' } });
      };

      let res = run(scripts.site);
      assert.equal(res.status, 1, res.stderr);
      assert.match(res.stdout, /^\[OK\] a'b;touch pwned;' -> .*\/panel\/backup\/web\/a'b;touch pwned;'_\d{8}_\d{6}\.zip$/m);
      assert.match(res.stdout, /^\[SKIP\] gone 目录不存在 .*\/www\/gone$/m);
      const zips = fs.readdirSync(path.join(work, 'panel', 'backup', 'web'));
      assert.equal(zips.length, 1);
      const listing = spawnSync('unzip', ['-Z1', path.join(work, 'panel', 'backup', 'web', zips[0])], { encoding: 'utf8' });
      assert.deepEqual(listing.stdout.trim().split('\n'), ['index.html']);
      assert.equal(run(scripts.onlyGood).status, 0);

      // No dump program on that PATH: every database fails, and so
      // does the script, without running any of the names.
      res = run(scripts.db);
      assert.equal(res.status, 1);
      assert.deepEqual(res.stdout.trim().split('\n'), ["[FAIL] x'; touch pwned; '", '[FAIL] b $(touch pwned)']);
      assert.equal(run(scripts.noDb).stdout, '请在前端勾选需要备份的数据库\n');
      assert.equal(fs.existsSync(path.join(work, 'pwned')), false);
      assert.match(scripts.psDb, /^\$db = 'o''brien\u2019\u2019s'$/m);
      // Windows packs the folder itself, leaving links and junctions out.
      assert.match(scripts.psSite, /^\$name = 'o''brien'$/m);
      assert.match(scripts.psSite, /ReparsePoint\) \{ continue \}/);
      assert.match(scripts.psSite, /Add-ZipTree \$zip \$src \(\(Get-Item -LiteralPath \$src\)\.Name \+ '\/'\)/);
    }),
  },
  {
    name: 'cron page: a backup cut off at its time-out leaves nothing behind, also when killed outright; a link is kept as a link',
    fn: inWorkFolder('vq-cron-cut-', async (page, work) => {
      fs.mkdirSync(path.join(work, 'www', 'site'), { recursive: true });
      fs.writeFileSync(path.join(work, 'www', 'site', 'index.html'), 'hello');
      fs.writeFileSync(path.join(work, 'secret.txt'), 'not for the backup');
      fs.symlinkSync(path.join(work, 'secret.txt'), path.join(work, 'www', 'site', 'link.txt'));
      // Stand-ins that stall as a slow zip or dump would: zip writes
      // its temporary file beside the archive it makes, the dump its
      // result file, each a part only.
      const bin = toolsOnly(work, ['date', 'mkdir', 'mv', 'rm', 'dirname', 'sleep']);
      fs.writeFileSync(path.join(bin, 'zip'), '#!/bin/sh\nprintf part > "$(dirname -- "$2")/zi4Qx2Lb"\nexec sleep 600\n', { mode: 0o755 });
      const dump = path.join(work, 'dump');
      fs.writeFileSync(dump, '#!/bin/sh\nfor a; do case $a in --result-file=*) f=${a#--result-file=} ;; esac; done\nprintf part > "$f"\nexec sleep 600\n', { mode: 0o755 });
      const scripts = await page.evaluate((d) => {
        state.os = 'linux';
        return { site: buildBackupSiteScriptContent([{ name: 'site', root: 'www/site' }]), db: buildBackupDbScriptContent(['shop'], { dump: d }) };
      }, dump);
      const env = { PATH: bin, HOME: '/nonexistent' };
      const staging = path.join(work, 'panel', 'temp', 'backup');
      // Runs the script until the stand-in has written its part (in the
      // run's own folder under the staging folder), then ends its whole
      // process group as the run's time-out does: SIGTERM first, which the
      // script's trap answers, or SIGKILL outright.
      const inStaging = () => (fs.existsSync(staging) ? fs.readdirSync(staging, { recursive: true }) : []);
      const cutOff = async (text, part, signal) => {
        const file = path.join(work, 'job.sh');
        fs.writeFileSync(file, text);
        const child = spawn('/bin/sh', [file], { cwd: work, env, detached: true, stdio: 'ignore' });
        const ended = new Promise((resolve) => child.on('exit', resolve));
        const began = Date.now();
        const written = () => inStaging().some((n) => part.test(path.basename(n)));
        while (!written() && Date.now() - began < 20000) await new Promise((r) => setTimeout(r, 20));
        assert.ok(written(), 'the stand-in never wrote its part');
        process.kill(-child.pid, signal);
        await ended;
        if (signal === 'SIGTERM') {
          // The stand-in's sleep ends with the group; the trap has run.
          assert.deepEqual(inStaging(), []);
        }
      };
      for (const signal of ['SIGTERM', 'SIGKILL']) {
        await cutOff(scripts.site, /^zi/, signal);
        assert.deepEqual(fs.readdirSync(path.join(work, 'panel', 'backup', 'web')), []);
        await cutOff(scripts.db, /^shop\.sql$/, signal);
        assert.deepEqual(fs.readdirSync(path.join(work, 'panel', 'backup', 'mysql')), []);
      }
      // What the killed runs left is removed by the next run.
      assert.notDeepEqual(inStaging(), []);
      const next = spawnSync('/bin/sh', ['-c', scripts.db.replace(/\nif "\$dump"[\s\S]*$/, '\nexit 0\n')], { cwd: work, encoding: 'utf8', env });
      assert.equal(next.status, 0, next.stdout + next.stderr);
      assert.deepEqual(inStaging(), []);

      // With the real zip, the link goes into the archive as a link.
      const realZip = spawnSync('/bin/sh', ['-c', 'command -v zip'], { encoding: 'utf8' }).stdout.trim();
      fs.rmSync(path.join(bin, 'zip'));
      fs.symlinkSync(realZip, path.join(bin, 'zip'));
      const file = path.join(work, 'job.sh');
      fs.writeFileSync(file, scripts.site);
      const res = spawnSync('/bin/sh', [file], { cwd: work, encoding: 'utf8', env });
      assert.equal(res.status, 0, res.stdout + res.stderr);
      const zips = fs.readdirSync(path.join(work, 'panel', 'backup', 'web'));
      assert.equal(zips.length, 1);
      const info = spawnSync('unzip', ['-Z', path.join(work, 'panel', 'backup', 'web', zips[0]), 'link.txt'], { encoding: 'utf8' });
      assert.match(info.stdout, /^l/m, info.stdout);
      const content = spawnSync('unzip', ['-p', path.join(work, 'panel', 'backup', 'web', zips[0]), 'link.txt'], { encoding: 'utf8' });
      assert.doesNotMatch(content.stdout, /not for the backup/);
    }),
  },
  {
    name: 'cron page: a site backup whose folder is a disk too small for it fails and leaves no part there',
    fn: inWorkFolder('vq-cron-full-', async (page, work) => {
      if (process.getuid() !== 0 || spawnSync('unshare', ['--mount', 'true']).status !== 0) return;
      fs.mkdirSync(path.join(work, 'www', 'site'), { recursive: true });
      // Random bytes, which zip cannot make smaller than the disk.
      fs.writeFileSync(path.join(work, 'www', 'site', 'big.bin'), require('crypto').randomBytes(1 << 20));
      const backups = path.join(work, 'panel', 'backup', 'web');
      fs.mkdirSync(backups, { recursive: true });
      const script = await page.evaluate(() => {
        state.os = 'linux';
        return buildBackupSiteScriptContent([{ name: 'site', root: 'www/site' }]);
      });
      fs.writeFileSync(path.join(work, 'job.sh'), script);
      // The backup folder a small file system of its own, in a mount
      // namespace of the run's own.
      const res = spawnSync('unshare', ['--mount', '--propagation', 'private', 'sh', '-c', 'mount -t tmpfs -o size=256k tmpfs "$1" && sh job.sh; code=$?; ls -A "$1"; exit $code', 'sh', backups], { cwd: work, encoding: 'utf8' });
      assert.equal(res.status, 1, res.stdout + res.stderr);
      assert.match(res.stdout, /^\[FAIL\] site$/m);
      // What the full disk held after the run: nothing.
      assert.equal(res.stdout.replace(/^\[FAIL\] site\n/m, ''), '');
      assert.deepEqual(fs.readdirSync(path.join(work, 'panel', 'temp', 'backup')), []);
    }),
  },
  {
    name: 'cron page: the pickers write backup scripts; a site backup runs, shows in its folder and goes to the bin',
    fn: (ctx) =>
      withPage(ctx.browser, ctx.panel, async (page) => {
        const confirms = acceptConfirms(page);
        const asked = [];
        page.on('request', (r) => asked.push(new URL(r.url()).pathname));
        await loginOk(page, ctx.panel);
        const site = (await api(page, 'POST', '/api/sites', { name: 'shop', port: 8089, type: 'static' })).site;
        fs.writeFileSync(path.join(ctx.panel.root, 'www', 'shop', 'a.txt'), 'A');
        await openCron(page);

        // The panel has no MySQL: the box says so and a new task's script
        // backs up nothing.
        asked.length = 0;
        await page.click('#cron-new');
        await page.selectOption('#ct-type', 'backup_db');
        await page.waitForFunction(() => /无法连接 MySQL：/.test(document.getElementById('ct-db-list').textContent));
        assert.equal(await page.isVisible('#ct-site-picker'), false);
        assert.match(await page.inputValue('#ct-script'), /请在前端勾选需要备份的数据库/);

        // The site picker: every site ticked; unticking rewrites the script.
        await page.selectOption('#ct-type', 'backup_site');
        await page.waitForSelector('#ct-site-list [data-site-name="shop"]');
        assert.equal(await page.isVisible('#ct-db-picker'), false);
        // The tool named is the one this server's script uses.
        assert.equal(await page.textContent('#ct-site-picker .desc'), '勾选需要定期打包备份的网站目录（自动生成 zip 到 panel/backup/web/）：');
        assert.match(await page.textContent('#ct-site-list'), /shop.*:8089/);
        assert.match(await page.inputValue('#ct-script'), /^src='www\/shop'$/m);
        await shot(page, ctx, 'cron-editor');
        await page.uncheck('#ct-site-list [data-site-name="shop"]');
        assert.match(await page.inputValue('#ct-script'), /请在前端勾选需要备份的网站/);
        await page.check('#ct-site-list [data-site-name="shop"]');
        assert.match(await page.inputValue('#ct-script'), /^src='\/.*\/www\/shop'$/m);
        // Back and forth asks for neither list again.
        await page.selectOption('#ct-type', 'backup_db');
        await page.selectOption('#ct-type', 'backup_site');
        assert.equal(asked.filter((p) => p === '/api/sites').length, 1);
        assert.equal(asked.filter((p) => p === '/api/mysql/databases').length, 1);

        // The clean-up type replaces edits each time it is chosen.
        const siteScript = await page.inputValue('#ct-script');
        await page.selectOption('#ct-type', 'clean_cache');
        const clean = await page.inputValue('#ct-script');
        assert.match(clean, /定时清理开始/);
        await page.fill('#ct-script', 'edited');
        await page.selectOption('#ct-type', 'script_cmd');
        assert.equal(await page.inputValue('#ct-script'), 'edited');
        await page.selectOption('#ct-type', 'clean_cache');
        assert.equal(await page.inputValue('#ct-script'), clean);
        await page.selectOption('#ct-type', 'backup_site');
        await page.fill('#ct-script', siteScript);
        await page.fill('#ct-name', 'site-backup');
        await page.click('#ct-save');
        assert.equal(await toastText(page, 'ok'), '任务已创建');
        const row = await rowCells(page, 'site-backup');
        assert.deepEqual(row.buttons, ['编辑', '执行', '日志', '🗄 备份目录', '删除']);

        // Editing keeps the script when the picker loads.
        await page.click('[data-cron-edit="' + row.id + '"]');
        await page.waitForSelector('#ct-site-list [data-site-name="shop"]');
        assert.equal(await page.inputValue('#ct-script'), siteScript);
        await page.click('#modal [data-close]');

        // Before any run the folder is empty.
        await page.click('[data-cron-backup="' + row.id + '"]');
        assert.equal(await modalTitle(page), '🗄 备份目录 · panel/backup/web');
        await page.waitForSelector('#bk-body .empty');
        assert.equal(await page.textContent('#bk-body .empty'), '暂无备份文件，执行该备份任务后生成');
        await page.click('#modal [data-close]');

        await page.click('[data-cron-run="' + row.id + '"]');
        await page.waitForSelector('#rl-output');
        assert.match(await page.inputValue('#rl-output'), /^\[OK\] shop -> .*\/panel\/backup\/web\/shop_\d{8}_\d{6}\.zip$/m);
        assert.match(await page.textContent('#modal .modal-body'), /状态ok/);
        await page.click('#modal .modal-foot [data-close]');

        await page.click('[data-cron-backup="' + row.id + '"]');
        await page.waitForSelector('#bk-body [data-bk-del]');
        assert.match(await page.textContent('#bk-body .toolbar'), /^共 1 个备份，本页占用 \d/);
        const file = await page.getAttribute('#bk-body [data-bk-del]', 'data-bk-del');
        assert.match(file, /^panel\/backup\/web\/shop_\d{8}_\d{6}\.zip$/);
        await shot(page, ctx, 'cron-backups');
        await page.click('#bk-body [data-bk-del]');
        assert.equal(await toastText(page, 'ok', /回收站/), '备份已移入回收站');
        assert.equal(confirms.pop(), '确认删除备份文件「' + file + '」？将移入回收站，可在回收站中恢复。');
        await page.waitForSelector('#bk-body .empty');
        const bin = await api(page, 'GET', '/api/recycle');
        assert.deepEqual(
          bin.items.filter((i) => i.source === 'cron-backup').map((i) => i.originalPath),
          [file]
        );
        await page.click('#modal [data-close]');
        await page.click('[data-cron-del="' + row.id + '"]');
        await page.waitForSelector('#cron-table .empty');
        await api(page, 'DELETE', '/api/sites/' + site.id + '?files=1');
      }),
  },
  {
    name: 'cron page: an empty run shows no lines, and the clean-up template spares shared temporary folders',
    fn: (ctx) =>
      withPage(ctx.browser, ctx.panel, async (page) => {
        acceptConfirms(page);
        await loginOk(page, ctx.panel);
        await openCron(page);
        // The note names the files as this server writes them.
        assert.match(await page.textContent('#content .toolbar'), /脚本文件保存在 panel\/scripts\/cron\/\{taskId\}\.sh$/);

        const created = await api(page, 'POST', '/api/cron/tasks', { name: 'quiet', type: 'script_cmd', cron: '@daily', enabled: false, scriptContent: 'true' });
        const id = created.task.id;
        assert.equal(fs.existsSync(path.join(ctx.panel.root, 'panel', 'scripts', 'cron', id + '.sh')), true);
        await page.click('#cron-refresh');
        await page.waitForSelector('[data-cron-run="' + id + '"]');
        await page.click('[data-cron-run="' + id + '"]');
        await page.waitForSelector('#rl-output');
        assert.match(await page.textContent('#modal .modal-body'), /共 0 行/);
        assert.equal(await page.inputValue('#rl-output'), '(无输出)');
        await page.click('#modal .modal-foot [data-close]');
        await api(page, 'DELETE', '/api/cron/tasks/' + id);

        // The clean-up template as the editor writes it, run by the shell
        // from the script folder of a temporary root.
        await page.click('#cron-new');
        await page.selectOption('#ct-type', 'clean_cache');
        const clean = await page.inputValue('#ct-script');
        await page.click('#modal [data-close]');
        assert.doesNotMatch(clean, /:-\/tmp/);
        const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vq-cron-clean-'));
        try {
          const panelDir = path.join(work, 'panel');
          const old = (Date.now() - 30 * 24 * 3600 * 1000) / 1000;
          const plant = (rel) => {
            const file = path.join(panelDir, rel);
            fs.mkdirSync(path.dirname(file), { recursive: true });
            fs.writeFileSync(file, 'x');
            fs.utimesSync(file, old, old);
            return file;
          };
          const script = path.join(panelDir, 'scripts', 'cron', 'clean.sh');
          fs.mkdirSync(path.dirname(script), { recursive: true });
          fs.writeFileSync(script, clean);
          const run = (tmpdir) => {
            const env = { PATH: process.env.PATH };
            if (tmpdir) env.TMPDIR = tmpdir;
            const res = spawnSync('/bin/sh', [script], { cwd: work, encoding: 'utf8', env });
            assert.equal(res.status, 0, res.stdout + res.stderr);
            return res.stdout;
          };

          // A folder others write into (as /tmp is), named by TMPDIR.
          const shared = path.join(work, 'shared');
          fs.mkdirSync(shared);
          fs.chmodSync(shared, 0o1777);
          const theirs = [path.join(shared, 'svc.log'), path.join(shared, 'a', 'b.tmp')];
          for (const f of theirs) {
            fs.mkdirSync(path.dirname(f), { recursive: true });
            fs.writeFileSync(f, 'x');
            fs.utimesSync(f, old, old);
          }
          const ownOld = plant('temp/old.tmp');
          const panelLog = plant('logs/old.log');
          let out = run(shared);
          assert.ok(out.includes('[临时清理] 跳过系统共享目录 ' + shared), out);
          assert.doesNotMatch(out, /已处理面板临时目录/);
          for (const f of theirs) assert.equal(fs.existsSync(f), true, f);
          assert.equal(fs.existsSync(panelLog), false);
          assert.equal(fs.existsSync(ownOld), true);

          // Without TMPDIR the panel's own temporary folder is cleaned.
          out = run(null);
          assert.match(out, /\[临时清理\] 已处理面板临时目录/);
          assert.equal(fs.existsSync(ownOld), false);
          for (const f of theirs) assert.equal(fs.existsSync(f), true, f);
        } finally {
          fs.rmSync(work, { recursive: true, force: true });
        }
      }),
  },
];
