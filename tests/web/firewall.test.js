// The firewall page as an administrator works it, against a panel whose
// rules go into nftables for real: run.js runs this file, browser and
// panels, inside a network namespace of its own, so the machine's firewall
// is never touched.
'use strict';
const assert = require('assert/strict');
const { spawnSync } = require('child_process');
const { Panel, insideTestNamespace, loginOk } = require('./harness');
const { withPage, toastText, clearToasts, shot } = require('./pages-fixture');

function nft(...args) {
  return spawnSync('nft', args, { encoding: 'utf8' });
}

// The table's rules as nft prints them ('' while there is no table).
function varnokeTable() {
  const res = nft('list', 'table', 'inet', 'varnoke');
  return res.status === 0 ? res.stdout : '';
}

async function openFirewall(page) {
  await page.click('#nav [data-page="firewall"]');
  await page.waitForSelector('#fw-add');
}

// Each row's cells as text, with the colour of its badges.
async function rows(page) {
  return page.$$eval('#fw-table tbody tr', (trs) =>
    trs.map((tr) =>
      Array.from(tr.children).map((td) => {
        const badge = td.querySelector('.badge');
        const bold = td.querySelector('b');
        return (badge ? badge.className.replace('badge ', '') + ':' : bold ? 'b:' : '') + td.textContent;
      })
    )
  );
}

async function waitRows(page, count) {
  await page.waitForFunction((n) => document.querySelectorAll('#fw-table tbody tr').length === n || (n === 0 && document.querySelector('#fw-table .empty')), count);
}

async function formValues(page) {
  return page.evaluate(() => ['#fw-name', '#fw-direction', '#fw-action', '#fw-protocol', '#fw-port'].map((s) => document.querySelector(s).value));
}

// Rules as a configuration written elsewhere holds them.
const LEGACY = [
  { id: 'legacy000001', name: '旧 iptables 规则', direction: 'in', action: 'allow', protocol: 'TCP', port: '22', backend: 'iptables' },
  { id: 'legacy000002', name: '未知后端', direction: 'out', action: 'block', protocol: 'UDP', port: '53', backend: 'pf' },
];

module.exports = [
  {
    name: 'firewall page: rules listed with their state, added (refusals shown, form kept) and deleted after confirmation',
    netns: true,
    fn: async (ctx) => {
      // Never against the machine's own firewall.
      assert.equal(insideTestNamespace(), true, 'not inside a fresh network namespace');
      const ruleset = nft('list', 'ruleset');
      if (ruleset.status !== 0) {
        ctx.skip = 'nft does not work in this namespace: ' + ruleset.stderr.trim();
        return;
      }
      assert.equal(ruleset.stdout, '', 'the namespace has firewall rules already');

      const panel = new Panel({ binary: ctx.panel.binary, artifacts: ctx.artifacts, config: { firewall: LEGACY } });
      await panel.start();
      try {
        await withPage(ctx.browser, panel, async (page) => {
          const posts = [];
          page.on('request', (r) => {
            if (r.method() === 'POST' && r.url().endsWith('/api/firewall')) posts.push(r.postDataJSON());
          });
          await loginOk(page, panel);
          await openFirewall(page);
          assert.equal(await page.textContent('#page-title'), '防火墙配置');
          const cards = await page.$$eval('#content .card', (cs) => cs.map((c) => [c.querySelector('h3').textContent, c.querySelector('.desc').textContent]));
          assert.deepEqual(cards, [
            // What the Linux panel does, not the Windows tool.
            [
              '新增端口规则',
              '通过 nftables 在 inet varnoke 表中创建规则（入站规则在 input 链、出站规则在 output 链，以系统规则名作注释），需要面板以 root 身份运行。' +
                '“允许”规则不会放行其他防火墙（iptables、firewalld、ufw 等）拦截的端口。云服务器还需在厂商控制台的安全组中放行端口。',
            ],
            ['已配置规则', '规则由面板创建，删除时会同步移除系统防火墙规则。'],
          ]);
          const options = await page.$$eval('#content select', (ss) => ss.map((s) => Array.from(s.options).map((o) => o.value + '=' + o.textContent)));
          assert.deepEqual(options, [
            ['in=入站（本地端口）', 'out=出站（远程端口）'],
            ['allow=允许', 'block=阻止'],
            ['TCP=TCP', 'UDP=UDP'],
          ]);
          assert.equal(await page.getAttribute('#fw-name', 'placeholder'), '例如 开放网站 80');
          assert.equal(await page.getAttribute('#fw-port', 'placeholder'), '例如 80 或 8080-8090 或 80,443');

          // Stored rules of other tools: the tool in the system-rule column,
          // inactive since the namespace has none of them.
          assert.deepEqual(await rows(page), [
            ['b:旧 iptables 规则', 'blue:入站', 'green:允许', 'TCP', '22', 'iptables', 'amber:未生效', '删除'],
            ['b:未知后端', 'amber:出站', 'red:阻止', 'UDP', '53', 'pf', 'amber:未生效', '删除'],
          ]);

          // The two empty fields are refused here, nothing is sent.
          await page.click('#fw-add');
          assert.equal(await toastText(page, 'err'), '请填写规则名称');
          await page.fill('#fw-name', '  网站 <b>x</b>  ');
          await page.fill('#fw-port', '   ');
          await page.click('#fw-add');
          assert.equal(await toastText(page, 'err'), '请填写端口');
          assert.equal(posts.length, 0);

          // The server's refusal is shown and the form keeps what was typed.
          await clearToasts(page);
          await page.selectOption('#fw-direction', 'out');
          await page.selectOption('#fw-action', 'block');
          await page.selectOption('#fw-protocol', 'UDP');
          await page.fill('#fw-port', '80,');
          await page.click('#fw-add');
          assert.equal(await toastText(page, 'err'), '端口格式不正确，例如 80 或 8080-8090 或 80,443');
          assert.deepEqual(await formValues(page), ['  网站 <b>x</b>  ', 'out', 'block', 'UDP', '80,']);
          assert.deepEqual(posts[0], { name: '网站 <b>x</b>', direction: 'out', action: 'block', protocol: 'UDP', port: '80,' });

          // Accepted: the notification, an empty form and the new row.
          await page.fill('#fw-port', '9000-8000');
          await page.click('#fw-add');
          assert.equal(await toastText(page, 'ok'), '防火墙规则“网站 <b>x</b>”已添加（nftables）');
          await waitRows(page, 3);
          assert.deepEqual(await formValues(page), ['', 'in', 'allow', 'TCP', '']);
          const added = (await page.evaluate(() => api('GET', '/api/firewall'))).rules[2];
          // The system rule's name, which the nftables rule carries as its comment.
          assert.deepEqual((await rows(page))[2], ['b:网站 <b>x</b>', 'amber:出站', 'red:阻止', 'UDP', '9000-8000', 'Varnoke-' + added.id, 'green:生效', '删除']);
          assert.match(varnokeTable(), new RegExp('udp dport 8000-9000 drop comment "Varnoke-' + added.id + '"'));
          await shot(page, ctx, 'firewall-rules');

          // Removed outside the panel: after a refresh the rule is inactive.
          nft('flush', 'chain', 'inet', 'varnoke', 'output');
          await page.click('#fw-refresh');
          await page.waitForFunction(() => document.querySelectorAll('#fw-table tbody tr')[2].textContent.includes('未生效'));

          // Deleting asks first; cancelling keeps the row.
          await clearToasts(page);
          const del = (i) => page.click('#fw-table tbody tr:nth-child(' + (i + 1) + ') .fw-del');
          await del(2);
          await page.waitForSelector('#modal:not(.hidden)');
          assert.equal(await page.textContent('#modal .modal-head h3'), '删除防火墙规则');
          assert.equal(await page.textContent('#modal .confirm-text'), '确定删除规则“网站 <b>x</b>”吗？系统防火墙规则会一并移除。');
          await page.click('#cf-no');
          await page.waitForSelector('#modal', { state: 'hidden' });
          assert.equal((await rows(page)).length, 3);
          await del(2);
          await page.click('#cf-yes');
          assert.equal(await toastText(page, 'ok'), '防火墙规则已删除');
          await waitRows(page, 2);

          // A rule that cannot be removed: the server's message, the row stays.
          await del(1);
          await page.click('#cf-yes');
          assert.equal(await toastText(page, 'err'), '删除系统防火墙规则失败：当前系统未检测到可用防火墙');
          assert.equal((await rows(page)).length, 2);

          // An iptables rule without its system counterpart goes.
          await del(0);
          await page.click('#cf-yes');
          await waitRows(page, 1);
          assert.equal((await rows(page))[0][0], 'b:未知后端');
        });
      } finally {
        await panel.stop();
      }
    },
  },
];
