// The MySQL page against a real MariaDB server laid out below the panel's
// root: the stopped state and the initialisation, a database created and
// dropped through the page, a table made through the console, a column
// edited and added in the column editor, a view saved in the SQL editor, a
// query run, and names full of markup that must stay text. The tests share
// one panel; the last one stops it.
'use strict';
const assert = require('assert/strict');
const fs = require('fs');
const path = require('path');
const { loginOk } = require('./harness');
const { StackPanel, withPage, api, toastText, clearToasts, shot } = require('./pages-fixture');

const MARIADBD = ['/usr/sbin/mariadbd', '/usr/bin/mariadbd'];

let panel = null;

async function mysqlPanel(ctx) {
  if (panel && !panel.stopped) return panel;
  const p = new StackPanel({
    binary: ctx.panel.binary,
    artifacts: ctx.artifacts,
    // A small server with a temporary folder of its own, so that servers of
    // other test runs on this machine share nothing with it.
    configFor: (root) => {
      fs.mkdirSync(path.join(root, 'tmp'), { recursive: true });
      // The server runs as an account of its own, which writes there.
      fs.chmodSync(path.join(root, 'tmp'), 0o1777);
      return { mysql: { bufferPool: '32M', rootPassword: "r00t'pw\\x", extra: 'tmpdir=' + path.join(root, 'tmp') + '\n' } };
    },
  });
  await p.start();
  panel = p;
  return p;
}

process.on('exit', () => {
  if (panel) panel.stopSync();
});

const HOSTILE = '<img src=x onerror="window.__xss=1">';

async function openMySQL(page, p) {
  await loginOk(page, p);
  await page.click('#nav [data-page="mysql"]');
  await page.waitForSelector('#my-status');
  await dbListLoaded(page);
}

async function dbListLoaded(page) {
  await page.waitForFunction(() => {
    const box = document.getElementById('my-dbs');
    return box && !box.querySelector('.loading');
  });
}

// Waits until the objects card has drawn what it was asked for.
async function objectsShown(page) {
  await page.waitForFunction(() => {
    const card = document.getElementById('my-objects');
    return card && !card.querySelector('.loading') && (card.querySelector('.tabs') || card.querySelector('.toolbar') || card.querySelector('.inline-note'));
  });
}

async function selectDB(page, name) {
  const rows = await page.$$('#my-dbs [data-db]');
  for (const row of rows) {
    if ((await row.getAttribute('data-db')) === name) {
      await row.click();
      await page.waitForSelector('#my-objects .tabs');
      return;
    }
  }
  throw new Error('no database row ' + name);
}

// The button with the label in the objects card's row whose first cell is
// the name.
async function clickRow(page, name, label) {
  // The card may be drawn again after a change: wait for the row to be there.
  await page
    .waitForFunction(
      (n) => Array.from(document.querySelectorAll('#my-objects tbody tr td:first-child')).some((td) => td.textContent === n),
      name,
      { timeout: 10000 }
    )
    .catch(() => {});
  const rows = await page.$$('#my-objects tbody tr');
  for (const row of rows) {
    if ((await row.$eval('td', (td) => td.textContent)) !== name) continue;
    await (await row.$('button:text-is("' + label + '")')).click();
    return;
  }
  throw new Error('no row ' + name);
}

async function firstCells(page) {
  return page.$$eval('#my-objects tbody tr td:first-child', (tds) => tds.map((td) => td.textContent));
}

async function openTab(page, key) {
  await page.click('#my-objects [data-my-tab="' + key + '"]');
  await page.waitForSelector('#my-objects [data-my-tab="' + key + '"].active');
}

async function runSQL(page, sql) {
  await page.fill('#my-q-sql', sql);
  const answered = page.waitForResponse((r) => r.url().endsWith('/api/mysql/query'));
  await page.click('#my-q-run');
  await answered;
  await page.waitForFunction(() => !document.getElementById('my-q-run').disabled);
  return page.textContent('#my-q-result');
}

// The notification of a kind that the action brings.
async function toastAfter(page, kind, action) {
  await clearToasts(page);
  await action();
  return toastText(page, kind);
}

async function confirm(page) {
  await page.waitForSelector('#cf-yes');
  await page.click('#cf-yes');
}

function mysqlTest(name, body, last) {
  return {
    name,
    fn: async (ctx) => {
      if (!MARIADBD.some((f) => fs.existsSync(f))) {
        ctx.skip = 'mariadb-server is not installed';
        return;
      }
      const p = await mysqlPanel(ctx);
      try {
        await withPage(ctx.browser, p, async (page) => {
          await openMySQL(page, p);
          await body(page, ctx, p);
          assert.equal(await page.evaluate(() => window.__xss), undefined, 'markup from a name ran');
        });
      } finally {
        if (last) {
          panel.stopSync();
          panel = null;
        }
      }
    },
  };
}

module.exports = [
  mysqlTest('mysql: a stopped, uninitialised server offers the initialisation, which starts it', async (page, ctx) => {
    assert.equal(await page.textContent('#page-title'), '数据库管理');
    assert.equal(await page.textContent('#page-desc'), 'MySQL 数据库与 SQL 执行');
    assert.equal(await page.textContent('#my-status .pill'), '已停止');
    assert.equal(await page.textContent('#my-status h3'), 'MySQL 5.7');
    const buttons = await page.$$eval('#my-status .service-actions button', (bs) => bs.map((b) => b.textContent));
    assert.deepEqual(buttons, ['初始化数据目录', '启动', '刷新状态']);
    const notes = await page.$$eval('#my-status .inline-note', (ns) => ns.map((n) => n.textContent));
    assert.deepEqual(notes, ['数据目录尚未初始化，首次使用请点击“初始化数据目录”，面板会自动生成 data/mysql 并设置 root 密码。']);
    // No server: the list tells why, and the console offers no database.
    assert.match(await page.textContent('#my-dbs .inline-note.warn'), /^无法连接 MySQL: /);
    assert.deepEqual(await page.$$eval('#my-q-db option', (os) => os.map((o) => o.textContent)), ['不指定（使用默认）']);
    assert.equal(await page.textContent('#my-objects'), '请在左侧选择一个数据库');
    await shot(page, ctx, 'mysql-uninitialised');

    const answered = page.waitForResponse((r) => r.url().endsWith('/api/mysql/init'), { timeout: 85000 });
    await page.click('#my-init');
    await page.waitForFunction(() => {
      const b = document.getElementById('my-init');
      return !b || (b.disabled && b.textContent === '初始化中...');
    });
    const res = await answered;
    assert.equal(res.status(), 200, await res.text());
    await toastText(page, 'ok');
    await page.waitForFunction(() => {
      const pill = document.querySelector('#my-status .pill');
      return pill && pill.textContent === '运行中';
    });
    await dbListLoaded(page);
    const after = await page.$$eval('#my-status .service-actions button', (bs) => bs.map((b) => b.textContent));
    assert.deepEqual(after, ['停止', '重启', '刷新状态']);
    const dbs = await page.$$eval('#my-dbs [data-db]', (rows) => rows.map((r) => [r.getAttribute('data-db'), !!r.querySelector('.badge'), !!r.querySelector('[data-db-drop]')]));
    assert.ok(dbs.some(([n, sys, drop]) => n === 'mysql' && sys && !drop), JSON.stringify(dbs));
  }),

  mysqlTest('mysql: an underscore in a name is seen in every theme, and a restart waits for connections', async (page) => {
    await api(page, 'POST', '/api/mysql/databases', { name: 'a_b' });
    await page.click('#my-refresh');
    await page.waitForSelector('#my-dbs [data-db="a_b"]');
    // The name's box clips (the ellipsis): what it shows of a_b must differ
    // from what it shows of "a b", in each theme.
    const name = '#my-dbs [data-db="a_b"] .db-item-name';
    const themes = await page.evaluate(() => THEMES);
    for (const theme of themes) {
      await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
      const under = await page.locator(name).screenshot();
      await page.evaluate((sel) => (document.querySelector(sel).textContent = 'a b'), name);
      const blank = await page.locator(name).screenshot();
      await page.evaluate((sel) => (document.querySelector(sel).textContent = 'a_b'), name);
      assert.notDeepEqual(under, blank, 'the underscore of a_b is cut off in theme ' + theme);
    }
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), themes[0]);

    // A restart: the page is busy until the server takes connections again,
    // then draws its status once, connected.
    await page.evaluate(() => (document.getElementById('my-status').dataset.before = '1'));
    await clearToasts(page);
    await page.click('#my-status [data-my-service="restart"]');
    await toastText(page, 'ok');
    await page.waitForFunction(() => {
      const card = document.getElementById('my-status');
      return card && !card.dataset.before;
    });
    assert.equal(await page.textContent('#my-status .pill'), '运行中');
    const notes = await page.$$eval('#my-status .inline-note', (ns) => ns.map((n) => n.textContent));
    assert.deepEqual(notes, []);
    await dbListLoaded(page);
    assert.ok(await page.$('#my-dbs [data-db="a_b"]'), 'the list is drawn from a connected server');
    await api(page, 'DELETE', '/api/mysql/databases/a_b');
  }),

  mysqlTest('mysql: a database, a table through the console and its columns edited', async (page, ctx) => {
    await page.click('#my-new-db');
    await page.waitForSelector('#my-db-name');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'my-db-name');
    assert.equal(await toastAfter(page, 'err', () => page.click('#my-db-create')), '请填写数据库名');
    await page.fill('#my-db-name', '  shop  ');
    await page.click('#my-db-create');
    await toastText(page, 'ok', /shop/);
    // The new database is selected at once, on its empty tables tab.
    await page.waitForSelector('#my-objects .tabs');
    assert.equal(await page.getAttribute('#my-dbs .db-item.active', 'data-db'), 'shop');
    assert.equal(await page.textContent('#my-objects .empty'), '该数据库没有表');
    assert.equal(await page.inputValue('#my-q-db'), 'shop');

    await page.fill('#my-q-sql', '  \n ');
    assert.equal(await toastAfter(page, 'err', () => page.click('#my-q-run')), '请输入 SQL 语句');
    let out = await runSQL(page, 'CREATE TABLE items (id INT UNSIGNED NOT NULL PRIMARY KEY, name VARCHAR(20) NULL, price DECIMAL(10,2) NOT NULL DEFAULT 0)');
    assert.match(out, /^执行成功 · 影响行数 0 · 耗时 \d+ ms$/);
    out = await runSQL(page, 'CREATE TABLE `' + HOSTILE + '` (v INT)');
    assert.match(out, /^执行成功/);
    out = await runSQL(page, 'SELECT * FROM nowhere');
    assert.match(await page.textContent('#my-q-result .inline-note.warn'), /^Error 1146 \(42S02\): /);

    await selectDB(page, 'shop');
    assert.deepEqual((await firstCells(page)).sort(), [HOSTILE, 'items'].sort());
    assert.match(await page.textContent('#my-objects [data-my-tab="tables"]'), /表 \(2\)/);

    // The columns view and the editor of one column.
    await clickRow(page, 'items', '字段');
    await page.waitForSelector('#my-objects [data-my-act="column-new"]');
    assert.match(await page.textContent('#my-objects .toolbar'), /表：items · 共 3 个字段/);
    assert.deepEqual(await firstCells(page), ['id', 'name', 'price']);
    await clickRow(page, 'id', '修改');
    await page.waitForSelector('#my-col-save');
    assert.equal(await page.textContent('.modal-head h3'), '修改字段：id');
    assert.equal(await page.inputValue('#my-col-type'), 'int(10) unsigned');
    assert.equal(await page.inputValue('#my-col-unsigned'), '1');
    assert.equal(await page.inputValue('#my-col-pk'), '1');
    assert.equal(await page.inputValue('#my-col-null'), '0');
    // Saved as it was offered: the key column stays the table's key.
    assert.equal(await toastAfter(page, 'ok', () => page.click('#my-col-save')), '字段 id 已更新');
    await page.waitForFunction(() => !document.querySelector('.modal-box'));
    assert.equal(await page.textContent('#my-objects tbody tr:first-child .badge.green'), 'PK');

    await clickRow(page, 'name', '修改');
    await page.waitForSelector('#my-col-save');
    assert.equal(await page.inputValue('#my-col-null'), '1');
    assert.equal(await page.inputValue('#my-col-defkind'), 'none');
    await page.fill('#my-col-name', ' title ');
    await page.fill('#my-col-type', 'VARCHAR(50)');
    await page.selectOption('#my-col-null', '0');
    await page.selectOption('#my-col-defkind', 'value');
    await page.fill('#my-col-default', "it's");
    await page.fill('#my-col-comment', '名称');
    await page.selectOption('#my-col-pos', 'AFTER');
    await page.waitForSelector('#my-col-after-field:not(.hidden)');
    await page.selectOption('#my-col-after', 'price');
    await shot(page, ctx, 'mysql-column-editor');
    assert.equal(await toastAfter(page, 'ok', () => page.click('#my-col-save')), '字段 title 已更新');
    await page.waitForFunction(() => document.querySelectorAll('#my-objects tbody tr').length === 3 && !document.querySelector('.modal-box'));
    assert.deepEqual(await firstCells(page), ['id', 'price', 'title']);
    const title = await page.$$eval('#my-objects tbody tr:last-child td', (tds) => tds.map((td) => td.textContent));
    assert.deepEqual(title.slice(0, 7), ['title', 'varchar(50)', '否', '', "it's", '', '名称']);
    assert.equal(await page.textContent('#my-objects tbody tr:first-child .badge.green'), 'PK');

    // A second primary key is the server's refusal, shown with the dialog kept.
    await clickRow(page, 'price', '修改');
    await page.waitForSelector('#my-col-save');
    await page.selectOption('#my-col-pk', '1');
    assert.match(await toastAfter(page, 'err', () => page.click('#my-col-save')), /^修改字段失败: Error 1068 /);
    assert.ok(await page.$('#my-col-save'), 'the dialog stays open');
    await page.click('[data-close]');

    // A column added first to the table with the hostile name, then dropped.
    await page.click('#my-objects [data-my-act="back"]');
    await page.waitForSelector('#my-objects .tabs');
    await clickRow(page, HOSTILE, '字段');
    await page.waitForSelector('#my-objects [data-my-act="column-new"]');
    await page.click('#my-objects [data-my-act="column-new"]');
    await page.waitForSelector('#my-col-save');
    assert.equal(await toastAfter(page, 'err', () => page.click('#my-col-save')), '请填写字段名');
    await page.fill('#my-col-name', HOSTILE);
    assert.equal(await toastAfter(page, 'err', () => page.click('#my-col-save')), '请填写字段类型');
    await page.fill('#my-col-type', 'INT');
    await page.selectOption('#my-col-pos', 'FIRST');
    await page.click('#my-col-save');
    await toastText(page, 'ok', /已添加$/);
    await page.waitForFunction(() => document.querySelectorAll('#my-objects tbody tr').length === 2);
    assert.deepEqual(await firstCells(page), [HOSTILE, 'v']);
    await clickRow(page, HOSTILE, '删除');
    assert.equal(await page.textContent('.confirm-text'), '确定删除表 ' + HOSTILE + ' 的字段 ' + HOSTILE + ' 吗？该字段的所有数据将丢失。');
    await confirm(page);
    await toastText(page, 'ok', /已删除$/);
    await page.waitForFunction(() => document.querySelectorAll('#my-objects tbody tr').length === 1);
    await shot(page, ctx, 'mysql-columns');
  }),

  mysqlTest('mysql: BIGINT values shown exactly, a name folded by the server, hosts in other letters, a large result', async (page) => {
    // Created in capitals, listed and selected as the server stores it.
    await page.click('#my-new-db');
    await page.waitForSelector('#my-db-name');
    await page.fill('#my-db-name', 'Page_DB');
    await page.click('#my-db-create');
    await toastText(page, 'ok', /Page_DB/);
    await page.waitForSelector('#my-objects .tabs');
    assert.equal(await page.getAttribute('#my-dbs .db-item.active', 'data-db'), 'page_db');
    assert.equal(await page.inputValue('#my-q-db'), 'page_db');

    // Integers beyond 2^53, in the console and in the rows view.
    await runSQL(page, 'CREATE TABLE nums (u BIGINT UNSIGNED, s BIGINT)');
    await runSQL(page, 'INSERT INTO nums VALUES (18446744073709551615, 9007199254740993), (9007199254740992, -9223372036854775807)');
    await runSQL(page, 'SELECT * FROM nums ORDER BY s DESC');
    const exact = [
      ['18446744073709551615', '9007199254740993'],
      ['9007199254740992', '-9223372036854775807'],
    ];
    const cells = (sel) => page.$$eval(sel + ' tbody tr', (trs) => trs.map((tr) => Array.from(tr.children).map((td) => td.textContent)));
    assert.deepEqual(await cells('#my-q-result'), exact);
    await selectDB(page, 'page_db');
    await clickRow(page, 'nums', '浏览');
    await page.waitForSelector('#my-rows tbody tr');
    const shown = await cells('#my-rows');
    assert.deepEqual(shown.slice().sort(), exact.slice().sort());

    // A stored host typed again in other letters is the same host: no new
    // password is asked for.
    await api(page, 'POST', '/api/mysql/databases/page_db/accounts', { user: 'pg_app', password: 'pg-pw-1', hosts: ['localhost'] });
    await selectDB(page, 'page_db');
    await openTab(page, 'accounts');
    await clickRow(page, 'pg_app', '编辑');
    await page.waitForSelector('#my-acc-save');
    await page.fill('#my-acc-hosts', 'LocalHost');
    assert.equal(await toastAfter(page, 'ok', () => page.click('#my-acc-save')), '账号 pg_app 已保存，授权主机 1 个');

    // Grants made by hand that reach the database are listed too: a table
    // grant marked with the grant itself, a role as a role (removable, not
    // editable); removing them leaves the panel's own account.
    for (const sql of [
      "CREATE USER 'reader'@'%' IDENTIFIED BY 'r-pw'",
      "GRANT SELECT ON page_db.nums TO 'reader'@'%'",
      'CREATE ROLE pg_role',
      'GRANT SELECT ON page_db.* TO pg_role',
    ]) {
      await api(page, 'POST', '/api/mysql/query', { database: '', sql });
    }
    await selectDB(page, 'page_db');
    await openTab(page, 'accounts');
    const accountRows = () =>
      page.$$eval('#my-objects tbody tr', (trs) =>
        trs.map((tr) => [tr.children[0].textContent, tr.children[1].textContent, Array.from(tr.querySelectorAll('button')).map((b) => b.textContent)])
      );
    assert.deepEqual(await accountRows(), [
      ['pg_app', 'localhost', ['编辑', '移除']],
      ['pg_role 角色', '`page_db`.*', ['移除']],
      ['reader 其它授权', '%`page_db`.`nums` @ %', ['编辑', '移除']],
    ]);
    for (const [row, message] of [
      ['reader 其它授权', '账号 reader 的本库授权已移除（账号已无其它权限，一并删除）'],
      ['pg_role 角色', '账号 pg_role 的本库授权已移除'],
    ]) {
      await clickRow(page, row, '移除');
      assert.equal(await toastAfter(page, 'ok', () => confirm(page)), message);
      await page.waitForFunction(
        (n) => !Array.from(document.querySelectorAll('#my-objects tbody tr td:first-child')).some((td) => td.textContent === n),
        row
      );
    }
    await page.waitForFunction(() => document.querySelectorAll('#my-objects tbody tr').length === 1);
    assert.deepEqual((await accountRows())[0][0], 'pg_app');
    await api(page, 'POST', '/api/mysql/query', { database: '', sql: 'DROP ROLE pg_role' });

    // 500 rows of 20 KB: only the rows near the view are drawn, the last
    // one once scrolled to.
    await runSQL(page, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) SELECT i, REPEAT('x', 20000) AS pad FROM n");
    const drawn = () => page.$$eval('#my-q-result tbody tr:not(.db-pad)', (trs) => trs.map((tr) => tr.children[0].textContent));
    let rows = await drawn();
    assert.ok(rows.length > 0 && rows.length < 200, 'rows drawn: ' + rows.length);
    assert.equal(rows[0], '1');
    await page.$eval('#my-q-result .db-rows', (box) => {
      box.scrollTop = box.scrollHeight;
    });
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#my-q-result tbody tr:not(.db-pad)')).some((tr) => tr.children[0].textContent === '500'));
    rows = await drawn();
    assert.ok(rows.length < 200, 'rows drawn after the scroll: ' + rows.length);
    await api(page, 'DELETE', '/api/mysql/databases/page_db/accounts/pg_app');
    await api(page, 'DELETE', '/api/mysql/databases/page_db');
  }),

  mysqlTest('mysql: a running statement stopped from the page, a comment with a line break kept, the anonymous account listed and removed', async (page, ctx) => {
    await api(page, 'POST', '/api/mysql/databases', { name: 'slow_db' });
    await api(page, 'POST', '/api/mysql/query', { database: 'slow_db', sql: 'CREATE TABLE t (id INT PRIMARY KEY, n INT)' });
    await api(page, 'POST', '/api/mysql/query', { database: 'slow_db', sql: 'INSERT INTO t SELECT seq, 0 FROM seq_1_to_300' });
    const scalar = async (sql) => (await api(page, 'POST', '/api/mysql/query', { sql })).rows[0][0];
    const running = () => scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'UPDATE slow_db.t%'");

    // 0.2 s a row, a minute in all: stopped long before.
    assert.ok(await page.$('#my-q-stop.hidden'), 'no stop without a run');
    await page.fill('#my-q-sql', 'UPDATE slow_db.t SET n = n + 1 WHERE SLEEP(0.2) = 0');
    const answered = page.waitForResponse((r) => r.url().endsWith('/api/mysql/query') && r.request().postData().includes('SLEEP'));
    await page.click('#my-q-run');
    await page.waitForSelector('#my-q-stop:not(.hidden)');
    for (const end = Date.now() + 20000; (await running()) !== 1; ) {
      assert.ok(Date.now() < end, 'the statement never ran');
      await page.waitForTimeout(50);
    }
    await shot(page, ctx, 'mysql-query-running');
    assert.match(await toastAfter(page, 'ok', () => page.click('#my-q-stop')), /^SQL 已停止（KILL QUERY \d+）$/);
    await answered;
    await page.waitForSelector('#my-q-stop.hidden', { state: 'attached' });
    assert.match(await page.textContent('#my-q-result'), /^SQL 已停止（KILL QUERY \d+）: Error 1317 /);
    assert.equal(await running(), 0);
    assert.equal(await scalar('SELECT SUM(n) FROM slow_db.t'), '0');

    // A comment with a line break comes back whole from an unchanged save.
    await api(page, 'POST', '/api/mysql/query', { sql: "ALTER TABLE slow_db.t MODIFY n INT COMMENT 'line one\\nline two'" });
    // The list drawn again, with the new database in it.
    await page.click('#my-refresh');
    await page.waitForSelector('#my-dbs [data-db="slow_db"]');
    await dbListLoaded(page);
    await selectDB(page, 'slow_db');
    await clickRow(page, 't', '字段');
    await clickRow(page, 'n', '修改');
    await page.waitForSelector('#my-col-save');
    assert.equal(await page.inputValue('#my-col-comment'), 'line one\nline two');
    assert.equal(await toastAfter(page, 'ok', () => page.click('#my-col-save')), '字段 n 已更新');
    await page.waitForFunction(() => !document.querySelector('.modal-box'));
    assert.equal(await scalar("SELECT COLUMN_COMMENT FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = 'slow_db' AND COLUMN_NAME = 'n'"), 'line one\nline two');

    // The anonymous account lets every user name in: listed as reaching
    // every account, and removed through its own button.
    await api(page, 'POST', '/api/mysql/query', { sql: "CREATE USER ''@'localhost' IDENTIFIED BY 'anon-pw'; GRANT SELECT ON slow_db.* TO ''@'localhost'" });
    await selectDB(page, 'slow_db');
    await openTab(page, 'accounts');
    assert.deepEqual(await firstCells(page), ['（匿名账号） 所有账号']);
    assert.deepEqual(await page.$$eval('#my-objects tbody tr button', (bs) => bs.map((b) => b.textContent)), ['移除']);
    await clickRow(page, '（匿名账号） 所有账号', '移除');
    assert.equal(await toastAfter(page, 'ok', () => confirm(page)), '账号 （匿名） 的本库授权已移除（账号已无其它权限，一并删除）');
    await page.waitForFunction(() => document.querySelector('#my-objects .empty'));
    assert.equal(await scalar("SELECT COUNT(*) FROM mysql.user WHERE User = ''"), 0);
    await api(page, 'DELETE', '/api/mysql/databases/slow_db');
  }),

  mysqlTest(
    'mysql: a view and an event saved in the SQL editor, a query run, and a database dropped',
    async (page, ctx) => {
      await selectDB(page, 'shop');
      await runSQL(page, "INSERT INTO items (id, price, title) VALUES (1, 2.50, 'a<b>'), (2, 3, 'c')");
      await runSQL(page, 'CREATE VIEW cheap AS SELECT id FROM items');
      await selectDB(page, 'shop');
      await openTab(page, 'views');
      assert.deepEqual(await firstCells(page), ['cheap']);

      await clickRow(page, 'cheap', '编辑');
      await page.waitForSelector('#my-def-sql');
      assert.equal(await page.textContent('.modal-head h3'), '视图：cheap');
      const ddl = await page.inputValue('#my-def-sql');
      assert.match(ddl, /VIEW `cheap` AS select/);
      // The statement as shown fails: the view is there.
      assert.match(await toastAfter(page, 'err', () => page.click('#my-def-save')), /^保存视图失败: Error 1050 /);
      await page.fill('#my-def-sql', ' ');
      assert.equal(await toastAfter(page, 'err', () => page.click('#my-def-save')), 'SQL 不能为空');
      await page.fill('#my-def-sql', 'CREATE OR REPLACE VIEW cheap AS SELECT id, title FROM items WHERE price < 3');
      await shot(page, ctx, 'mysql-view-editor');
      assert.equal(await toastAfter(page, 'ok', () => page.click('#my-def-save')), '视图 cheap 已保存');
      await page.waitForSelector('#my-objects .tabs');
      assert.equal(await page.getAttribute('#my-objects .tabs button.active', 'data-my-tab'), 'views');

      // A query through the view, with a NULL and markup in the values.
      await runSQL(page, "INSERT INTO items (id, price, title) VALUES (3, 1, 'd')");
      const note = await runSQL(page, 'SELECT id, title, NULL AS nothing FROM cheap ORDER BY id');
      assert.match(note, /^返回 2 行 · 耗时 \d+ ms/);
      assert.deepEqual(await page.$$eval('#my-q-result th', (ths) => ths.map((t) => t.textContent)), ['id', 'title', 'nothing']);
      const cells = await page.$$eval('#my-q-result tbody tr', (trs) => trs.map((tr) => Array.from(tr.children).map((td) => td.textContent)));
      assert.deepEqual(cells, [['1', 'a<b>', 'NULL'], ['3', 'd', 'NULL']]);
      assert.equal(await page.textContent('#my-q-result tbody .muted'), 'NULL');
      await shot(page, ctx, 'mysql-query');
      await page.click('#my-q-clear');
      assert.equal(await page.textContent('#my-q-result'), '');

      // The view dropped, then the database.
      await clickRow(page, 'cheap', '删除');
      assert.equal(await page.textContent('.confirm-text'), '确定删除视图 cheap 吗？');
      assert.equal(await toastAfter(page, 'ok', () => confirm(page)), '视图 cheap 已删除');
      await page.waitForSelector('#my-objects .tabs');
      assert.equal(await page.textContent('#my-objects .empty'), '该数据库没有视图');

      // Events: their state as badges, and the editor's text run as it stands.
      await runSQL(page, 'CREATE EVENT ev1 ON SCHEDULE EVERY 1 DAY DO SELECT 1');
      await runSQL(page, 'CREATE EVENT ev2 ON SCHEDULE EVERY 1 HOUR DISABLE DO SELECT 1');
      await selectDB(page, 'shop');
      await openTab(page, 'events');
      const badges = async () => page.$$eval('#my-objects tbody tr', (trs) => trs.map((tr) => [tr.children[0].textContent, tr.children[1].textContent, tr.children[3].textContent]));
      assert.deepEqual(await badges(), [['ev1', '启用', '1 DAY'], ['ev2', '禁用', '1 HOUR']]);
      await clickRow(page, 'ev1', '编辑');
      await page.waitForSelector('#my-def-sql');
      assert.equal(await page.textContent('.modal-head h3'), '事件：ev1');
      assert.match(await page.inputValue('#my-def-sql'), /EVENT `ev1` ON SCHEDULE EVERY 1 DAY/);
      await page.fill('#my-def-sql', 'ALTER EVENT ev1 DISABLE');
      assert.equal(await toastAfter(page, 'ok', () => page.click('#my-def-save')), '事件 ev1 已保存');
      await page.waitForFunction(() => !document.querySelector('.modal-box') && document.querySelector('#my-objects .tabs button.active[data-my-tab="events"]'));
      assert.deepEqual(await badges(), [['ev1', '禁用', '1 DAY'], ['ev2', '禁用', '1 HOUR']]);

      // An account with a new host but no password is refused on the page.
      await openTab(page, 'accounts');
      assert.equal(await page.textContent('#my-objects .empty'), '该数据库还没有独立账号（默认通过 root 访问）');
      await page.click('#my-objects [data-my-act="account-new"]');
      await page.waitForSelector('#my-acc-save');
      assert.equal(await page.inputValue('#my-acc-hosts'), 'localhost');
      await page.fill('#my-acc-user', 'shop_app');
      assert.equal(
        await toastAfter(page, 'err', () => page.click('#my-acc-save')),
        '新增授权主机时必须设置密码（密码将应用到该账号的所有授权主机）'
      );
      await page.click('[data-close]');

      await page.click('#my-dbs [data-db="shop"] [data-db-drop]');
      assert.equal(await page.textContent('.confirm-text'), '确定删除数据库 shop 吗？该操作不可恢复，库内所有表都会被删除。');
      await confirm(page);
      await toastText(page, 'ok', /shop/);
      await page.waitForFunction(() => !document.querySelector('#my-dbs [data-db="shop"]'));
      assert.equal(await page.textContent('#my-objects'), '请在左侧选择一个数据库');
      const left = await api(page, 'GET', '/api/mysql/databases');
      assert.ok(!left.databases.some((d) => d.name === 'shop'));
    },
    true
  ),
];
