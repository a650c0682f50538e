// The lists that fill up on a busy server read on one line per row at the
// narrowest supported screen (1366 px) and at 1440 px, in every theme: the
// websites and statistics tables with their action buttons, the certificate
// history and the access log dialogs, and the ban list, whose addresses are
// links that must stay readable on the theme's own background. The answers
// are long, made-up lists served in place of the panel's.
'use strict';
const assert = require('assert/strict');
const { openPage, loginOk } = require('./harness');

const THEMES = ['indigo', 'midnight', 'forest', 'sunset', 'ocean', 'rose'];
// The narrowest supported screen, and a common laptop one.
const VIEWPORTS = [
  { width: 1366, height: 768 },
  { width: 1440, height: 900 },
];
const TIME = '2026-12-17 09:41:27';
const CHROME_UA =
  'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36 Edg/131.0.2903.86';

const SITES = [
  { id: 's1', name: 'shop-example-store', domain: 'www.shop-example-store.test', port: 8443, php: true, ssl: { enabled: true }, defend: true, confEdited: true, exists: true, root: '/opt/varnoke/www/shop-example-store' },
  { id: 's2', name: 'blog', domain: 'blog.example.test', port: 80, php: false, ssl: {}, defend: false, closed: true, exists: true, root: '/opt/varnoke/www/blog' },
  { id: 's3', name: 'api-gateway-internal', domain: 'api.internal-services.example.test', port: 8080, php: true, ssl: {}, defend: true, exists: false, root: '/opt/varnoke/www/api-gateway-internal' },
];

const STATS = SITES.map((s, i) => ({
  id: s.id, name: s.name, domain: s.domain, statsEnabled: i !== 1,
  pv: 1284567, uv: 98231, ip: 45872, bytes: 98765432101, totalBytes: 1234567890123,
  reqs: 2345678, totalReqs: 123456789, spiders: 34567,
}));

const LOG_ENTRIES = [200, 304, 404, 502].map((status, i) => ({
  time: TIME, ip: '127.0.' + (10 + i) + '.' + (200 + i), method: i === 3 ? 'POST' : 'GET', status: String(status),
  proto: 'HTTP/1.1', uri: '/index.php?route=product/category&path=20_27&sort=p.price&order=DESC&limit=100&page=' + i,
  bytes: 48213 * (i + 1), referer: 'https://www.shop-example-store.test/index.php?route=common/home&utm_source=newsletter',
  ua: CHROME_UA,
}));

const CERT_RECORDS = [
  ['issue', 'failed', "Let's Encrypt", 'acme: error: 403 :: urn:ietf:params:acme:error:unauthorized :: Invalid response from http://www.shop-example-store.test/.well-known/acme-challenge/k3Jd9: 404'],
  ['renew', 'success', "Let's Encrypt", '续期成功，新证书有效期至 2027-03-17 09:41:27'],
  ['deploy', 'success', '手动上传', '已部署到站点 shop-example-store（端口 8443）'],
  ['manual', 'success', '手动上传', '手动保存证书内容'],
].map(([action, status, providerCn, message]) => ({ time: TIME, domain: 'api.internal-services.example.test', action, status, providerCn, message }));

const BANS = [
  { id: 'b1', ip: '127.0.33.201', site: 'www.shop-example-store.test', reason: '攻击拦截（SQL 注入 union select）', duration: 4320, status: 'banned', startTime: TIME, endTime: '2026-12-20 09:41:27' },
  { id: 'b2', ip: '127.0.0.0/24', site: '', reason: 'CC 攻击：60 秒内请求 1200 次', duration: 0, status: 'banned', startTime: TIME, endTime: '' },
  { id: 'b3', ip: '127.1.2.3', site: 'blog.example.test', reason: '手动封锁', duration: 60, status: 'unbanned', startTime: TIME, endTime: TIME },
];

const ANSWERS = [
  ['/api/sites', { ok: true, listenPort: 80, sites: SITES }],
  ['/api/stats', { ok: true, date: '2026-12-17', today: true, sites: STATS }],
  ['/api/stats/logs', { ok: true, page: 1, total: LOG_ENTRIES.length, entries: LOG_ENTRIES }],
  ['/api/certs/records', { ok: true, page: 1, total: CERT_RECORDS.length, items: CERT_RECORDS }],
  ['/api/waf/bans', { ok: true, page: 1, total: BANS.length, entries: BANS }],
];

async function fakeAnswers(page) {
  await page.route(
    (url) => ANSWERS.some(([p]) => url.pathname === p),
    (route) => {
      const url = new URL(route.request().url());
      if (route.request().method() !== 'GET') return route.continue();
      const body = ANSWERS.find(([p]) => url.pathname === p)[1];
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
    }
  );
}

// For every cell of the rows under `selector`, the ways it takes more than
// one line: a text broken over lines, or pieces of one block (buttons,
// badges, texts) that do not share a line. A cell may stack blocks on
// purpose (a site's name over its domain); each of them is one line.
function wrappedCells(page, selector) {
  return page.$$eval(selector + ' tbody tr', (rows) => {
    const found = [];
    const blockOf = (el, td) => {
      while (el !== td && getComputedStyle(el).display.startsWith('inline')) el = el.parentElement;
      return el;
    };
    rows.forEach((tr, r) => {
      Array.from(tr.children).forEach((td, c) => {
        const where = 'row ' + r + ' cell ' + c + ' ("' + td.textContent.trim() + '")';
        const blocks = new Map();
        const add = (block, boxes) => blocks.set(block, (blocks.get(block) || []).concat(boxes));
        const walker = document.createTreeWalker(td, NodeFilter.SHOW_TEXT);
        for (let n = walker.nextNode(); n; n = walker.nextNode()) {
          if (!n.textContent.trim()) continue;
          const range = document.createRange();
          range.selectNodeContents(n);
          const lines = Array.from(range.getClientRects()).filter((b) => b.width > 0);
          // A text cut short gives its ellipsis a box of its own, on the same line.
          const tops = new Set(lines.map((b) => Math.round(b.top)));
          if (tops.size > 1) found.push(where + ': "' + n.textContent.trim() + '" takes ' + tops.size + ' lines');
          add(blockOf(n.parentElement, td), lines);
        }
        td.querySelectorAll('button, .badge, input').forEach((el) => add(blockOf(el.parentElement, td), [el.getBoundingClientRect()]));
        for (const boxes of blocks.values()) {
          // One line: some height that every piece crosses.
          const top = Math.max(...boxes.map((b) => b.top));
          const bottom = Math.min(...boxes.map((b) => b.bottom));
          if (boxes.length && top >= bottom) found.push(where + ': its pieces take more than one line');
        }
      });
    });
    return found;
  });
}

// The cell of a column by its heading, checked to be fully inside the area
// its scroll box shows (so it reads without scrolling) and wide enough to
// show the start of its text; and the full text kept as the tooltip.
function visibleColumn(page, boxSelector, heading) {
  return page.$eval(
    boxSelector,
    (wrap, h) => {
      const heads = Array.from(wrap.querySelectorAll('thead th')).map((th) => th.textContent);
      const index = heads.indexOf(h);
      const cell = wrap.querySelector('tbody tr').children[index];
      const shown = wrap.getBoundingClientRect();
      const box = cell.getBoundingClientRect();
      const tip = cell.hasAttribute('title') ? cell : cell.querySelector('[title]');
      return {
        index,
        inside: box.left >= shown.left - 1 && box.right <= shown.right + 1,
        width: box.width,
        title: tip ? tip.getAttribute('title') : null,
      };
    },
    heading
  );
}

// The lowest contrast of each link's colour with what lies behind it: the
// backgrounds of the link and its ancestors laid over one another, each
// gradient taken at its worst colour stop.
function linkContrasts(page, selector) {
  return page.$$eval(selector, (links) => {
    const parse = (text) =>
      Array.from(text.matchAll(/rgba?\(([^)]+)\)/g), (m) => {
        const p = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
        return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
      });
    const over = (top, below) => [0, 1, 2].map((i) => top[i] * top[3] + below[i] * (1 - top[3])).concat(1);
    const lum = (c) => {
      const lin = c.slice(0, 3).map((v) => {
        const s = v / 255;
        return s <= 0.03928 ? s / 12.92 : Math.pow((s + 0.055) / 1.055, 2.4);
      });
      return 0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2];
    };
    const ratio = (a, b) => (Math.max(lum(a), lum(b)) + 0.05) / (Math.min(lum(a), lum(b)) + 0.05);
    return links.map((link) => {
      const chain = [];
      for (let el = link; el; el = el.parentElement) chain.unshift(getComputedStyle(el));
      let behind = [[255, 255, 255, 1]];
      for (const style of chain) {
        const color = parse(style.backgroundColor)[0] || [0, 0, 0, 0];
        const stops = parse(style.backgroundImage);
        behind = behind.map((c) => over(color, c));
        if (stops.length) behind = behind.flatMap((c) => stops.map((s) => over(s, c)));
      }
      const text = parse(getComputedStyle(link).color)[0];
      return { text: link.textContent, ratio: Math.min(...behind.map((b) => ratio(over(text, b), b))) };
    });
  });
}

async function openNav(page, name, ready) {
  await page.click('#nav [data-page="' + name + '"]');
  await page.waitForSelector(ready);
}

// One line per row, and the table as wide as its box at most: a row that
// only fits by scrolling sideways does not read either.
async function expectOneLine(page, selector, what) {
  assert.deepEqual(await wrappedCells(page, selector), [], what + ' has rows over more than one line');
  const sideways = await page.$eval(selector + ' .table-wrap', (w) => w.scrollWidth - w.clientWidth);
  assert.ok(sideways <= 0, what + ' is ' + sideways + ' px wider than its box');
}

// The five views filled with the long answers, each checked as it shows.
async function checkViews(page, at) {
  await openNav(page, 'sites', '[data-site-edit="s3"]');
  await expectOneLine(page, '#content', at + ': the websites table');

  await openNav(page, 'stats', '[data-stats-logs="s3"]');
  await expectOneLine(page, '#stats-box', at + ': the statistics table');
  await page.click('[data-stats-logs="s1"]');
  await page.waitForSelector('#sl-box tbody tr');
  await expectOneLine(page, '#sl-box', at + ': the access log');
  const ua = await visibleColumn(page, '#sl-box .table-wrap', 'User-Agent');
  assert.ok(ua.index >= 0, 'the access log has a User-Agent column');
  assert.ok(ua.inside, at + ': the User-Agent column is cut off by the dialog');
  assert.ok(ua.width >= 160, at + ': the User-Agent column is ' + ua.width + ' px wide');
  assert.equal(ua.title, CHROME_UA);
  await page.click('#modal [data-close]');

  await openNav(page, 'certs', '[data-cert-tool="records"]');
  await page.click('[data-cert-tool="records"]');
  await page.waitForSelector('#modal tbody tr');
  await expectOneLine(page, '#modal', at + ': the certificate history');
  const message = await visibleColumn(page, '#modal .table-wrap', '说明');
  assert.ok(message.inside, at + ': the history message is cut off by the dialog');
  assert.equal(message.title, CERT_RECORDS[0].message);
  await page.click('#modal [data-close]');

  await openNav(page, 'secure', '#secure-tabs [data-secure-tab="bans"]');
  await page.click('#secure-tabs [data-secure-tab="bans"]');
  await page.waitForSelector('#ban-box [data-ban-allow]');
  await expectOneLine(page, '#ban-box', at + ': the ban list');
  for (const link of await linkContrasts(page, '#ban-box [data-ban-allow]')) {
    assert.ok(link.ratio >= 4.5, at + ': the ban address ' + link.text + ' has a contrast of ' + link.ratio.toFixed(2));
  }
}

// The longest names the panel takes: a site name of 60 characters and a
// domain of long labels, none with a place to break.
const LONG_NAME = ('shop-example-store-' + 'x'.repeat(60)).slice(0, 60);
const LONG_DOMAIN = 'l'.repeat(60) + '.' + 'm'.repeat(60) + '.example.test';
const LONG_SITES = [
  { id: 'l1', name: LONG_NAME, domain: LONG_DOMAIN + ' www.' + LONG_DOMAIN, port: 8443, php: true, ssl: { enabled: true }, defend: true, exists: true, root: '/opt/varnoke/www/' + LONG_NAME },
  { id: 'l2', name: 'blog', domain: 'blog.example.test', port: 80, php: false, ssl: {}, defend: false, exists: true, root: '/opt/varnoke/www/blog' },
];
const LONG_ANSWERS = [
  ['/api/sites', { ok: true, listenPort: 80, sites: LONG_SITES }],
  ['/api/certs', {
    ok: true, page: 1, total: 2, settings: {}, providers: [],
    items: LONG_SITES.map((s) => ({ domain: s.domain.split(' ')[0], siteName: s.name, siteId: s.id, status: 'valid', providerCn: "Let's Encrypt", expiresAt: TIME, daysLeft: 80, hasCert: true })),
  }],
  ['/api/waf/sitestats', { ok: true, sites: LONG_SITES.map((s) => ({ ...s, get: 12345, post: 678, ua: 9, cookie: 10, total: 13042 })) }],
  ['/api/waf/log', {
    ok: true, page: 1, total: 1, size: 50, path: '/opt/varnoke/panel/logs/waf-attack.log',
    entries: [{ time: TIME, ip: '127.0.33.201', site: LONG_DOMAIN, type: 'sqli', request: 'GET /index.php?id=1%20union%20select HTTP/1.1', status: '403', ua: CHROME_UA }],
  }],
  ['/api/waf/bans', {
    ok: true, page: 1, total: 1,
    entries: [{ id: 'b9', ip: '127.0.33.201', site: LONG_DOMAIN, reason: '攻击拦截', duration: 161, status: 'banned', startTime: TIME, endTime: TIME }],
  }],
];

async function fakeLongAnswers(page) {
  await page.route(
    (url) => url.pathname === '/api/waf' || LONG_ANSWERS.some(([p]) => url.pathname === p),
    async (route) => {
      const url = new URL(route.request().url());
      if (route.request().method() !== 'GET') return route.continue();
      if (url.pathname === '/api/waf') {
        // The panel's own settings, with the long sites in its site filter.
        const res = await route.fetch();
        const body = { ...(await res.json()), sites: LONG_SITES };
        return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
      }
      const body = LONG_ANSWERS.find(([p]) => url.pathname === p)[1];
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
    }
  );
}

async function openSecureTab(page, tab, ready) {
  await page.click('#secure-tabs [data-secure-tab="' + tab + '"]');
  await page.waitForSelector(ready);
}

async function checkLongNames(page, at) {
  await openNav(page, 'sites', '[data-site-edit="l1"]');
  await expectOneLine(page, '#content', at + ': the websites table');
  const name = await visibleColumn(page, '#content .table-wrap', '名称');
  assert.equal(name.title, LONG_NAME, at + ': the cut site name keeps its full text as the tooltip');

  await openNav(page, 'certs', '[data-cert-edit="0"]');
  await expectOneLine(page, '#content', at + ': the certificates table');
  const domain = await visibleColumn(page, '#content .table-wrap', '域名');
  assert.equal(domain.title, LONG_DOMAIN);

  await openNav(page, 'secure', '#secure-tabs [data-secure-tab="sites"]');
  await openSecureTab(page, 'sites', '[data-waf-defend="l1"]');
  await expectOneLine(page, '#secure-body', at + ': the site protection table');

  await openSecureTab(page, 'logs', '#atk-box tbody tr');
  await expectOneLine(page, '#atk-box', at + ': the attack log');
  const filter = await page.$eval('#atk-site', (el) => {
    const card = el.closest('.card');
    return { width: el.getBoundingClientRect().width, sideways: card.scrollWidth - card.clientWidth };
  });
  assert.ok(filter.width <= 300, at + ': the attack log site filter is ' + filter.width + ' px wide');
  assert.ok(filter.sideways <= 0, at + ': the attack log card is ' + filter.sideways + ' px wider than its box');

  await openSecureTab(page, 'bans', '#ban-box tbody tr');
  await expectOneLine(page, '#ban-box', at + ': the ban list');
  const duration = await page.$eval('#ban-box tbody tr', (tr) => tr.children[4].textContent.trim());
  assert.equal(duration, '2 小时 41 分钟');
}

const LONG_NAME_TEST = {
  name: 'the longest site names and domains are cut with their full text as a tooltip at 1366 px, and ban durations read in days, hours and minutes',
  fn: async (ctx) => {
    const { context, page, problems } = await openPage(ctx.browser, ctx.panel, VIEWPORTS[0]);
    try {
      await loginOk(page, ctx.panel);
      await fakeLongAnswers(page);
      await checkLongNames(page, 'long names at 1366 px');
      assert.deepEqual(problems, [], 'the page reported errors');
    } finally {
      await context.close();
    }
  },
};

// One test per screen width and theme, each in a page of its own.
module.exports = [LONG_NAME_TEST].concat(VIEWPORTS.flatMap((viewport) =>
  THEMES.map((theme) => ({
    name: 'long lists read on one line per row at ' + viewport.width + ' px in the ' + theme + ' theme, with readable ban addresses',
    fn: async (ctx) => {
      const panel = ctx.panel;
      const { context, page, problems } = await openPage(ctx.browser, panel, viewport);
      try {
        await loginOk(page, panel);
        await fakeAnswers(page);
        await page.evaluate((t) => applyAppearance('', t), theme);
        await checkViews(page, theme + ' at ' + viewport.width + ' px');
        assert.deepEqual(problems, [], 'the page reported errors');
      } finally {
        await context.close();
      }
    },
  }))
));
