// The database backup that the scheduled-task page writes, run for real
// against the panel's own MariaDB: a server on its own port whose root has a
// password full of quotes, blanks and shell characters. The dump reaches it
// through the option file the panel keeps; the password stands in no
// script, answer or log; a wrong or missing option file fails the run.
'use strict';
const assert = require('assert/strict');
const childProcess = require('child_process');
const fs = require('fs');
const path = require('path');
const { loginOk } = require('./harness');
const { StackPanel, withPage, api, toastText, shot } = require('./pages-fixture');

const MARIADBD = ['/usr/sbin/mariadbd', '/usr/bin/mariadbd'];
const PASSWORD = `b"k' p\\w#1 $(touch pwned) ;x`;

// Every file below the folder, with its text.
function filesBelow(dir) {
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const f = path.join(dir, e.name);
    if (e.isDirectory()) return filesBelow(f);
    return e.isFile() ? [{ file: f, text: fs.readFileSync(f, 'utf8') }] : [];
  });
}

function sqlFiles(root) {
  const dir = path.join(root, 'panel', 'backup', 'mysql');
  return fs.existsSync(dir) ? fs.readdirSync(dir).sort() : [];
}

module.exports = [
  {
    name: 'cron page: a database backup task dumps the panel\'s MariaDB with its root password kept out of sight',
    fn: async (ctx) => {
      if (!MARIADBD.some((f) => fs.existsSync(f))) {
        ctx.skip = 'mariadb-server is not installed';
        return;
      }
      const p = new StackPanel({
        binary: ctx.panel.binary,
        artifacts: ctx.artifacts,
        configFor: (root) => {
          fs.mkdirSync(path.join(root, 'tmp'), { recursive: true });
          // The server runs as an account of its own, which writes there.
          fs.chmodSync(path.join(root, 'tmp'), 0o1777);
          return { mysql: { bufferPool: '32M', rootPassword: PASSWORD, extra: 'tmpdir=' + path.join(root, 'tmp') + '\n' } };
        },
      });
      await p.start();
      try {
        const options = path.join(p.root, 'panel', 'config', 'mysql-backup.cnf');
        // Written at start-up, for the owner only.
        assert.equal(fs.statSync(options).mode & 0o777, 0o600);
        const answers = [];
        await withPage(ctx.browser, p, async (page) => {
          page.on('response', async (r) => {
            if (r.url().includes('/api/')) answers.push(await r.text().catch(() => ''));
          });
          page.on('dialog', (d) => d.accept());
          await loginOk(page, p);
          await api(page, 'POST', '/api/mysql/init', {});
          await api(page, 'POST', '/api/mysql/databases', { name: 'shop' });
          await api(page, 'POST', '/api/mysql/query', { database: 'shop', sql: 'CREATE TABLE items (id INT PRIMARY KEY, label VARCHAR(40))' });
          await api(page, 'POST', '/api/mysql/query', { database: 'shop', sql: "INSERT INTO items VALUES (7, 'row 中文 seven')" });
          // One object of every kind a database holds.
          for (const sql of [
            'CREATE VIEW items_v AS SELECT id, label FROM items',
            'CREATE TRIGGER items_bi BEFORE INSERT ON items FOR EACH ROW SET NEW.label = TRIM(NEW.label)',
            "CREATE PROCEDURE add_item(IN i INT) INSERT INTO items VALUES (i, ' added ')",
            'CREATE FUNCTION twice(x INT) RETURNS INT DETERMINISTIC RETURN x * 2',
            'CREATE EVENT tidy ON SCHEDULE EVERY 1 DAY DO DELETE FROM items WHERE id < 0',
          ]) {
            await api(page, 'POST', '/api/mysql/query', { database: 'shop', sql });
          }

          await page.click('#nav [data-page="cron"]');
          await page.waitForSelector('#cron-new');
          await page.click('#cron-new');
          await page.selectOption('#ct-type', 'backup_db');
          await page.waitForSelector('#ct-db-list [data-db="shop"]');
          const script = await page.inputValue('#ct-script');
          assert.match(script, new RegExp("^options='" + options + "'$", 'm'));
          assert.match(script, new RegExp("^dump='" + path.join(p.root, 'service', 'linux', 'mysql', 'bin', 'mysqldump') + "'$", 'm'));
          assert.match(script, /^if "\$dump" --defaults-extra-file="\$options" .* --result-file="\$part" --databases -- "\$db" && \{ moving="\$backupDir\/\.\$\{db\}_\$stamp\.sql\.part\.\$\$"; mv -f -- "\$part" "\$moving" && mv -f -- "\$moving" "\$backupDir\/\$\{db\}_\$stamp\.sql"; \}; then$/m);
          await page.fill('#ct-name', 'db-backup');
          await page.click('#ct-save');
          assert.equal(await toastText(page, 'ok'), '任务已创建');
          const id = await page.getAttribute('#cron-table tbody tr', 'data-task');

          // A backup folder an earlier script left open to everyone.
          const backupDir = path.join(p.root, 'panel', 'backup', 'mysql');
          fs.mkdirSync(backupDir, { recursive: true });
          fs.chmodSync(backupDir, 0o755);
          await page.click('[data-cron-run="' + id + '"]');
          await page.waitForSelector('#rl-output');
          const output = await page.inputValue('#rl-output');
          assert.match(output, /^\[OK\] shop -> .*\/panel\/backup\/mysql\/shop_\d{8}_\d{6}\.sql$/m);
          assert.match(await page.textContent('#modal .modal-body'), /退出码0.*状态ok/);
          await shot(page, ctx, 'cron-db-backup-run');
          await page.click('#modal .modal-foot [data-close]');

          const dumps = sqlFiles(p.root);
          assert.equal(dumps.length, 1, dumps.join(' '));
          const dumpFile = path.join(backupDir, dumps[0]);
          // A dump holds every row: the panel's alone, in a folder only it enters.
          assert.equal(fs.statSync(dumpFile).mode & 0o777, 0o600);
          assert.equal(fs.statSync(backupDir).mode & 0o777, 0o700);
          const dump = fs.readFileSync(dumpFile, 'utf8');
          assert.match(dump, /^CREATE DATABASE .*`shop`/m);
          assert.match(dump, /^CREATE TABLE `items`/m);
          assert.match(dump, /^INSERT INTO `items` VALUES\s*\(7,'row 中文 seven'\);$/m);
          // Nothing but the dump itself: no message of the program inside.
          assert.match(dump, /^(\/\*M!999999\\- enable the sandbox mode \*\/ \n)?-- (MariaDB|MySQL) dump /);
          assert.match(dump, /\n-- Dump completed on [^\n]*\n$/);

          // Restored into an empty server, the dump gives back every object
          // as it was.
          const allOf = () => childProcess.execFileSync('mariadb-dump', ['--defaults-extra-file=' + options, '--default-character-set=utf8mb4', '--routines', '--events', '--triggers', '--skip-dump-date', '--databases', 'shop'], { encoding: 'utf8' });
          const before = allOf();
          for (const name of ['items_v', 'items_bi', 'add_item', 'twice', 'tidy']) assert.match(before, new RegExp('\\b' + name + '\\b'));
          await api(page, 'POST', '/api/mysql/query', { sql: 'DROP DATABASE shop' });
          childProcess.execFileSync('mariadb', ['--defaults-extra-file=' + options, '--default-character-set=utf8mb4'], { input: fs.readFileSync(dumpFile) });
          assert.equal(allOf(), before);
          const called = await api(page, 'POST', '/api/mysql/query', { database: 'shop', sql: 'SELECT twice(21)' });
          assert.deepEqual(called.rows, [[42]]);

          // A wrong password and a missing file: the run fails and leaves no
          // half dump behind.
          const runOnce = async () => (await api(page, 'POST', '/api/cron/tasks/' + id + '/run')).run;
          const good = fs.readFileSync(options);
          fs.writeFileSync(options, good.toString().replace(/^password=.*$/m, 'password=wrong'), { mode: 0o600 });
          let run = await runOnce();
          assert.equal(run.exitCode, 1, run.output);
          assert.notEqual(run.state, 'ok');
          assert.match(run.output, /^\[FAIL\] shop$/m);
          assert.match(run.output, /Access denied/);
          fs.rmSync(options);
          run = await runOnce();
          assert.equal(run.exitCode, 1, run.output);
          assert.match(run.output, /^\[FAIL\] shop$/m);
          assert.match(run.output, /mysql-backup\.cnf/);
          assert.deepEqual(sqlFiles(p.root), dumps);

          // Saving the MySQL settings writes the file again.
          const mysql = (await api(page, 'GET', '/api/config')).config.mysql;
          await api(page, 'PUT', '/api/config/mysql', mysql);
          assert.equal(fs.statSync(options).mode & 0o777, 0o600);
          assert.deepEqual(fs.readFileSync(options), good);
          run = await runOnce();
          assert.equal(run.exitCode, 0, run.output);
          assert.equal(run.state, 'ok');

          // The password is in the panel's configuration and the option file
          // only: not in the task's script, its runs, the logs, nor in any
          // answer but the settings form's.
          const leaks = [
            ...filesBelow(path.join(p.root, 'panel', 'scripts')),
            ...filesBelow(path.join(p.root, 'panel', 'logs')),
            ...filesBelow(path.join(p.root, 'panel', 'backup')),
            ...filesBelow(ctx.artifacts).filter((f) => f.file.endsWith('.log')),
          ].filter((f) => f.text.includes(PASSWORD) || f.text.includes(JSON.stringify(PASSWORD).slice(1, -1)));
          assert.deepEqual(leaks.map((f) => f.file), []);
          const tasks = await api(page, 'GET', '/api/cron/tasks');
          assert.ok(tasks.tasks[0].scriptContent.includes('mysql-backup.cnf'));
          const shown = answers.filter((a) => a.includes(JSON.stringify(PASSWORD).slice(1, -1)));
          assert.ok(shown.every((a) => a.includes('"config"')), 'the password left in an answer: ' + shown.filter((a) => !a.includes('"config"')).join('\n'));
          assert.equal(fs.existsSync(path.join(p.root, 'pwned')), false);
        });
      } finally {
        p.stopSync();
      }
    },
  },
  {
    name: 'cron page: the PowerShell form names the option file and the dump program as Windows paths',
    fn: (ctx) =>
      withPage(ctx.browser, ctx.panel, async (page) => {
        await loginOk(page, ctx.panel);
        const text = await page.evaluate(() => {
          const was = state.os;
          state.os = 'windows';
          try {
            return buildBackupDbScriptContent(['-x'], { optionFile: "C:/it's panel/panel/config/mysql-backup.cnf", dump: 'C:\\it\u2019s panel\\service\\windows\\mysql\\bin\\mysqldump.exe' });
          } finally {
            state.os = was;
          }
        });
        const lines = text.split('\n');
        for (const line of [
          "$dump = 'C:\\it\u2019\u2019s panel\\service\\windows\\mysql\\bin\\mysqldump.exe'",
          "$options = 'C:\\it''s panel\\panel\\config\\mysql-backup.cnf'",
          "$db = '-x'",
          "$part = Join-Path $staging ($db + '_' + $stamp + '.sql.tmp')",
          "& $dump ('--defaults-extra-file=' + $options) --default-character-set=utf8mb4 --single-transaction --routines --events --triggers ('--result-file=' + $part) --databases '--' $db",
        ]) {
          assert.ok(lines.includes(line), line + '\n---\n' + text);
        }
        // The move goes through a name of its own and fails as a failure.
        assert.match(text, /\{ try \{ Move-Whole \$part \$target; Write-Output/);
        assert.match(text, /-Destination \$moving -Force -ErrorAction Stop; Move-Item -LiteralPath \$moving -Destination \$target -Force -ErrorAction Stop/);
        assert.doesNotMatch(text, /-uroot|-p\S|--password/);
      }),
  },
];
