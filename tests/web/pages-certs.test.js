// The certificates page as a user works it: the domain list and its pager,
// pasting a certificate and key (a mismatched pair refused), deploying into
// the site, the settings with the EAB fields, the history with its pages and
// clearing, the forced check and the issue dialog. Certificates and keys are
// made with openssl. The panel has no Nginx program, so reloads report that
// it is not running; the issue request never leaves the browser.
'use strict';
const assert = require('assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const { loginOk } = require('./harness');
const { withPage, api, toastText, clearToasts, shot } = require('./pages-fixture');

// A self-signed certificate for name and its key, as PEM texts.
function makeCert(name) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vq-cert-'));
  try {
    const key = path.join(dir, 'key.pem');
    const crt = path.join(dir, 'crt.pem');
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
      '-keyout', key, '-out', crt, '-days', '90', '-subj', '/CN=' + name], { stdio: 'ignore' });
    return { cert: fs.readFileSync(crt, 'utf8'), key: fs.readFileSync(key, 'utf8') };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

async function modalTitle(page) {
  return page.textContent('#modal:not(.hidden) .modal-head h3');
}

// The list's rows by domain: the cell texts and whether deploying is offered.
async function certRows(page) {
  return page.$$eval('#content tbody tr', (rows) =>
    Object.fromEntries(
      rows.map((r) => [
        r.children[0].textContent,
        {
          cells: Array.from(r.children).slice(1, 7).map((td) => td.textContent),
          deployOff: r.querySelector('[data-cert-deploy]').disabled,
        },
      ])
    )
  );
}

// Waits until the row of domain matches check, then answers all rows.
async function rowsAfter(page, domain, check) {
  await page.waitForFunction(
    ([d, src]) => {
      const row = Array.from(document.querySelectorAll('#content tbody tr')).find((r) => r.children[0].textContent === d);
      return row && new RegExp(src).test(row.textContent);
    },
    [domain, check.source]
  );
  return certRows(page);
}

async function openCerts(page) {
  await page.click('#nav [data-page="certs"]');
  await page.waitForSelector('[data-cert-tool="refresh"]');
}

// Waits for the row, so that it also serves right after a change whose
// redraw is still under way.
async function clickRow(page, action, domain) {
  await page.click('#content tr:has([data-cert-name="' + domain + '"]) [data-cert-' + action + ']');
}

module.exports = [
  {
    name: 'certificates page: list, editor, deploy, settings, history, forced check and the issue dialog',
    fn: async (ctx) => {
      const panel = ctx.panel;
      const blogCert = makeCert('blog.test');
      const other = makeCert('other.test');
      await withPage(ctx.browser, panel, async (page) => {
        await loginOk(page, panel);

        // A failed list answer leaves only its message.
        const listUrl = (u) => u.pathname === '/api/certs';
        await page.route(listUrl, (route) => route.fulfill({ status: 500, contentType: 'application/json', body: '{"ok":false,"error":"坏了 <b>"}' }));
        await page.click('#nav [data-page="certs"]');
        assert.equal(await toastText(page, 'err'), '坏了 <b>');
        await page.waitForSelector('#content .empty');
        assert.equal(await page.textContent('#content'), '坏了 <b>');
        await page.unroute(listUrl);
        await clearToasts(page);

        await openCerts(page);
        assert.equal(await page.textContent('#page-title'), '域名证书管理');
        assert.equal(await page.textContent('#content .empty'), '暂无已绑定域名的站点，请先在「网站管理」中为站点绑定域名');
        assert.equal(await page.textContent('#cert-renew'), '自动续期未开启');

        await api(page, 'POST', '/api/sites', { name: 'blog', domain: 'blog.test', port: 80, php: false });
        await api(page, 'POST', '/api/sites', { name: 'shop', domain: 'shop.test www.shop.test', port: 80, php: false });
        await page.click('[data-cert-tool="refresh"]');
        let rows = await rowsAfter(page, 'www.shop.test', /未上传/);
        assert.deepEqual(Object.keys(rows), ['blog.test', 'shop.test', 'www.shop.test']);
        assert.deepEqual(rows['shop.test'].cells, ['shop', '未上传', '—', '—', '—', '未启用']);
        assert.equal(rows['shop.test'].deployOff, true);

        // The editor: blank fields and a key of another certificate are refused.
        await clickRow(page, 'edit', 'blog.test');
        assert.equal(await modalTitle(page), '编辑证书内容 · blog.test');
        assert.equal(await page.textContent('#ce-info'), '当前还没有可用的证书文件，请粘贴 PEM 格式的证书与私钥。');
        assert.match(await page.textContent('#modal .modal-body'), /证书保存路径：panel\/certs\/\S+私钥保存路径：panel\/certs\//);
        await page.click('#ce-save');
        assert.equal(await toastText(page, 'err'), '证书内容与私钥内容都不能为空');
        await page.fill('#ce-cert', blogCert.cert);
        await page.fill('#ce-key', other.key);
        await page.click('#ce-save');
        assert.equal(await toastText(page, 'err', /不匹配/), '证书与私钥不匹配，请检查是否粘贴了对应的密钥');
        assert.equal(await modalTitle(page), '编辑证书内容 · blog.test');
        assert.equal(await page.textContent('#ce-save'), '保存证书');
        assert.equal(await page.isDisabled('#ce-save'), false);
        await page.fill('#ce-key', blogCert.key);
        await page.click('#ce-save');
        assert.match(await toastText(page, 'ok'), /^证书已保存到 panel\/certs\/\S+$/);
        assert.equal(await page.isHidden('#modal'), true);
        rows = await rowsAfter(page, 'blog.test', /有效/);
        assert.equal(rows['blog.test'].cells[1], '有效');
        assert.equal(rows['blog.test'].cells[2], '手动上传');
        assert.match(rows['blog.test'].cells[4], /^\d+ 天$/);
        assert.equal(rows['blog.test'].cells[5], '未启用');
        assert.equal(rows['blog.test'].deployOff, false);

        // Opened again: the stored certificate, its summary, and no key.
        await clickRow(page, 'edit', 'blog.test');
        assert.match(await page.textContent('#ce-info'), /^当前证书：.*blog\.test.* · 签发者 .*blog\.test.* · 到期 .+（剩余 \d+ 天）$/);
        assert.equal((await page.inputValue('#ce-cert')).trim(), blogCert.cert.trim());
        assert.equal(await page.inputValue('#ce-key'), '');
        await page.click('#ce-save');
        assert.equal(await toastText(page, 'err'), '证书内容与私钥内容都不能为空');
        await page.click('#modal [data-close]');

        // Deploy into the site.
        await clickRow(page, 'deploy', 'blog.test');
        assert.equal(await modalTitle(page), '部署证书到站点 · blog.test');
        assert.equal(await page.inputValue('#cd-port'), '443');
        assert.equal(await page.isChecked('#cd-force'), false);
        await page.fill('#cd-port', '8443');
        await page.check('#cd-force');
        await page.click('#cd-ok');
        assert.match(await toastText(page, 'ok', /部署/), /^证书已部署到站点 blog，/);
        rows = await rowsAfter(page, 'blog.test', /已部署/);
        const blog = (await api(page, 'GET', '/api/sites')).sites.find((s) => s.name === 'blog');
        assert.equal(blog.ssl.enabled, true);
        assert.equal(blog.ssl.port, 8443);
        assert.equal(blog.ssl.forceHttps, true);
        await shot(page, ctx, 'certs-list');

        // A site whose SSL points at other files is enabled but not deployed.
        fs.writeFileSync(path.join(panel.root, 'other.pem'), other.cert);
        fs.writeFileSync(path.join(panel.root, 'other.key'), other.key);
        const shop = (await api(page, 'GET', '/api/sites')).sites.find((s) => s.name === 'shop');
        await api(page, 'PUT', '/api/sites/' + encodeURIComponent(shop.id), {
          domain: shop.domain,
          port: 80,
          php: false,
          remark: '',
          defend: false,
          extra: '',
          ssl: { enabled: true, certFile: 'other.pem', keyFile: 'other.key', port: 9443, forceHttps: false, eabKid: '', eabHmac: '' },
        });
        // An expired certificate counts its days without the sign.
        await page.route(listUrl, async (route) => {
          const res = await route.fetch();
          const data = await res.json();
          for (const item of data.items) {
            if (item.domain === 'blog.test') Object.assign(item, { daysLeft: -3, status: 'expired' });
          }
          await route.fulfill({ response: res, json: data });
        });
        await page.click('[data-cert-tool="refresh"]');
        rows = await rowsAfter(page, 'shop.test', /已启用未指向/);
        assert.deepEqual(rows['shop.test'].cells.slice(4), ['—', '已启用未指向']);
        assert.deepEqual(rows['blog.test'].cells.slice(1), ['已过期', '手动上传', rows['blog.test'].cells[3], '已过期 3 天', '已部署']);
        await page.unroute(listUrl);

        // Settings: the EAB fields follow the authority and keep their text.
        await page.click('[data-cert-tool="settings"]');
        assert.equal(await modalTitle(page), '证书设置');
        assert.equal(await page.inputValue('#cs-provider'), 'letsencrypt');
        assert.equal(await page.inputValue('#cs-days'), '30');
        assert.equal(await page.isVisible('#cs-kid'), false);
        await page.selectOption('#cs-provider', 'zerossl');
        assert.equal(await page.isVisible('#cs-kid'), true);
        await page.fill('#cs-kid', ' kid-1 ');
        await page.fill('#cs-hmac', 'secret-hmac');
        await page.selectOption('#cs-provider', 'letsencrypt');
        assert.equal(await page.isVisible('#cs-kid'), false);
        await page.selectOption('#cs-provider', 'zerossl');
        assert.equal(await page.inputValue('#cs-kid'), ' kid-1 ');
        await page.check('#cs-auto');
        await page.fill('#cs-days', '500');
        await page.fill('#cs-email', ' a@b.test ');
        await page.click('#cs-ok');
        assert.equal(await toastText(page, 'ok', /设置/), '证书设置已保存，定时续期已开启');
        await page.waitForFunction(() => /已开启/.test(document.getElementById('cert-renew').textContent));
        assert.equal(await page.textContent('#cert-renew'), '自动续期已开启 提前 120 天');
        const listed = await api(page, 'GET', '/api/certs');
        assert.equal(JSON.stringify(listed).includes('secret-hmac'), false);
        await page.click('[data-cert-tool="settings"]');
        assert.equal(await page.inputValue('#cs-provider'), 'zerossl');
        assert.equal(await page.inputValue('#cs-kid'), 'kid-1');
        assert.equal(await page.inputValue('#cs-hmac'), '');
        assert.equal(await page.inputValue('#cs-email'), 'a@b.test');
        await page.click('#modal [data-close]');

        // The issue dialog takes the settings' authority and sends what it
        // shows; a failure keeps it open for another try.
        const posted = [];
        let answer = { status: 500, body: '{"ok":false,"error":"校验失败 <i>"}' };
        await page.route('**/api/certs/issue', (route) => {
          posted.push(JSON.parse(route.request().postData()));
          route.fulfill({ status: answer.status, contentType: 'application/json', body: answer.body });
        });
        await clickRow(page, 'issue', 'shop.test');
        assert.equal(await modalTitle(page), '申请免费证书 · shop.test');
        assert.equal(await page.inputValue('#ci-provider'), 'zerossl');
        assert.equal(await page.inputValue('#ci-email'), 'a@b.test');
        assert.equal(await page.inputValue('#ci-kid'), 'kid-1');
        assert.equal(await page.isVisible('#ci-kid'), true);
        assert.equal(await page.getAttribute('#ci-email', 'placeholder'), '用于接收证书到期提醒，可留空');
        await page.fill('#ci-hmac', ' h2 ');
        await page.click('#ci-ok');
        assert.equal(await toastText(page, 'err', /校验/), '校验失败 <i>');
        assert.equal(await page.textContent('#ci-line'), '申请失败：校验失败 <i>');
        assert.equal(await page.textContent('#ci-ok'), '重新申请');
        assert.equal(await page.isDisabled('#ci-ok'), false);
        answer = { status: 200, body: '{"ok":true,"message":"已签发"}' };
        await page.click('#ci-ok');
        assert.equal(await toastText(page, 'ok', /签发/), '已签发');
        assert.equal(await page.isHidden('#modal'), true);
        assert.deepEqual(posted, [
          { domain: 'shop.test', provider: 'zerossl', email: 'a@b.test', eabKid: 'kid-1', eabHmac: 'h2' },
          { domain: 'shop.test', provider: 'zerossl', email: 'a@b.test', eabKid: 'kid-1', eabHmac: 'h2' },
        ]);
        await page.unroute('**/api/certs/issue');

        // A run under way keeps its domain from a second one, also after its
        // dialog was closed.
        let release;
        const held = new Promise((resolve) => {
          release = resolve;
        });
        await page.route('**/api/certs/issue', async (route) => {
          await held;
          await route.fulfill({ status: 502, contentType: 'application/json', body: '{"ok":false,"error":"超时了"}' });
        });
        await clickRow(page, 'issue', 'www.shop.test');
        await page.click('#ci-ok');
        assert.equal(await page.textContent('#ci-line'), '正在与证书机构通信，请勿关闭窗口…');
        assert.equal(await page.textContent('#ci-ok'), '申请中…');
        await page.click('#modal [data-close]');
        const issueBtn = '[data-cert-name="www.shop.test"]';
        assert.equal(await page.isDisabled(issueBtn), true);
        assert.equal(await page.textContent(issueBtn), '申请中…');
        release();
        assert.equal(await toastText(page, 'err', /超时/), '超时了');
        await page.waitForFunction((sel) => !document.querySelector(sel).disabled, issueBtn);
        assert.equal(await page.textContent(issueBtn), '申请证书');
        assert.equal(await page.isHidden('#modal'), true);
        await page.unroute('**/api/certs/issue');

        // The history: 16 more saves make two pages of 15.
        for (let i = 0; i < 16; i++) {
          await api(page, 'PUT', '/api/certs/domain', { domain: 'blog.test', cert: blogCert.cert, key: blogCert.key });
        }
        await page.click('[data-cert-tool="records"]');
        await page.waitForSelector('#cr-summary');
        assert.equal(await modalTitle(page), '证书申请记录');
        assert.equal(await page.textContent('#cr-summary'), '共 18 条记录 / 第 1 / 2 页');
        assert.equal(await page.$$eval('#modal tbody tr', (r) => r.length), 15);
        assert.equal(await page.textContent('#modal .pager-info'), '共 18 条记录 / 2 页');
        await page.click('#modal [data-cert-rec-page="2"]');
        await page.waitForFunction(() => /第 2 \//.test(document.getElementById('cr-summary').textContent));
        const last = await page.$$eval('#modal tbody tr', (rows) => rows.map((r) => Array.from(r.children).slice(1).map((td) => td.textContent)));
        assert.deepEqual(last.slice(1), [
          ['blog.test', '部署', '手动上传', '成功', '已部署到站点 blog（端口 8443）'],
          ['blog.test', '手动保存', '手动上传', '成功', '手动保存证书内容'],
        ]);
        await page.selectOption('#cr-size', '30');
        await page.waitForFunction(() => /\/ 1 页$/.test(document.getElementById('cr-summary').textContent));
        assert.equal(await page.textContent('#cr-summary'), '共 18 条记录 / 第 1 / 1 页');
        assert.equal(await page.$$eval('#modal tbody tr', (r) => r.length), 18);

        // Clearing asks first; cancelling leaves no dialog.
        await page.click('#cr-clear');
        assert.equal(await modalTitle(page), '清空申请记录');
        assert.equal(await page.textContent('#modal .confirm-text'), '确定清空全部 18 条证书申请记录吗？该操作不可恢复。');
        await page.click('#cf-no');
        assert.equal(await page.isHidden('#modal'), true);
        await page.click('[data-cert-tool="records"]');
        await page.waitForSelector('#cr-clear');
        await page.click('#cr-clear');
        await page.click('#cf-yes');
        assert.equal(await toastText(page, 'ok', /清空/), '已清空 18 条申请记录');
        await page.waitForSelector('#modal .empty');
        assert.equal(await page.textContent('#modal .empty'), '暂无申请记录');
        assert.equal(await page.textContent('#cr-summary'), '共 0 条记录 / 第 1 / 1 页');
        await page.click('#cr-clear');
        assert.equal(await toastText(page, '', /暂无/), '暂无记录可清空');
        await page.click('#modal [data-close]');

        // The forced check asks, then reports the server's summary.
        await clearToasts(page);
        await page.click('[data-cert-tool="check"]');
        assert.equal(await modalTitle(page), '立即检查续期');
        await page.click('#cf-yes');
        assert.equal(await toastText(page, '', /正在/), '正在检查证书有效期…');
        const summary = await toastText(page, 'ok');
        assert.ok(summary.length > 0);
        await page.waitForSelector('[data-cert-tool="refresh"]');

        // 21 domains take two pages; the second holds one row.
        const many = Array.from({ length: 18 }, (_, i) => 'm' + i + '.test').join(' ');
        await api(page, 'POST', '/api/sites', { name: 'many', domain: many, port: 80, php: false });
        await page.click('[data-cert-tool="refresh"]');
        await page.waitForSelector('#content .pager');
        assert.equal(await page.textContent('#content .pager-info'), '共 21 个域名 / 2 页');
        assert.equal(await page.$$eval('#content tbody tr', (r) => r.length), 20);
        await page.click('#content [data-cert-page="2"]');
        await page.waitForFunction(() => document.querySelectorAll('#content tbody tr').length === 1);
        // The page number outlives leaving the page.
        await page.click('#nav [data-page="sites"]');
        await page.waitForSelector('#site-new');
        await openCerts(page);
        await page.waitForSelector('#content tbody tr');
        assert.equal(await page.$$eval('#content tbody tr', (r) => r.length), 1);
        await shot(page, ctx, 'certs-page-2');
      });
      panel.spent = true;
    },
  },
];
