// Fixture of the service-stack page tests: a panel whose temporary root holds
// Debian's components (laid out by scripts/layout-components.sh), each on a
// free loopback port, with the log-on autostart pointed at a folder of the
// root so that no test touches the host's own. One such panel is shared by
// the tests of a file and stopped by its last test (and at exit, whatever
// happened before).
'use strict';
const assert = require('assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn, execFileSync, spawnSync } = require('child_process');
const { Panel, freePort, sleep, openPage, REPO } = require('./harness');

function procCmdline(pid) {
  try {
    return fs.readFileSync('/proc/' + pid + '/cmdline', 'utf8').split('\0');
  } catch (e) {
    return [];
  }
}

// Processes that mention the root: the panel, its restarted copies and the
// components it started.
function pidsMentioning(root) {
  return fs
    .readdirSync('/proc')
    .filter((n) => /^\d+$/.test(n) && Number(n) !== process.pid)
    .filter((n) => procCmdline(n).some((a) => a.includes(root)))
    .map(Number);
}

class StackPanel extends Panel {
  // opts.configFor(root), when given, returns configuration sections laid
  // over the generated ones before the panel's first start.
  constructor(opts) {
    super(opts);
    this.configFor = opts.configFor || null;
  }

  async start() {
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'vq-pages-'));
    // nginx workers run as nobody and read below the root.
    fs.chmodSync(this.root, 0o755);
    execFileSync('/bin/sh', [path.join(REPO, 'scripts', 'layout-components.sh'), this.root], { stdio: 'ignore' });
    this.ports = {};
    for (const key of ['nginx', 'php', 'mysql', 'redis', 'tomcat']) this.ports[key] = await freePort();
    const sections = this.configFor ? this.configFor(this.root) : {};
    const configOn = (port) => {
      const cfg = { port, panel: { bind: '127.0.0.1' } };
      for (const [key, p] of Object.entries(this.ports)) cfg[key] = { port: p };
      for (const [key, section] of Object.entries(sections)) cfg[key] = Object.assign(cfg[key] || {}, section);
      return cfg;
    };
    this.home = path.join(this.root, 'home');
    fs.mkdirSync(path.join(this.home, '.config'), { recursive: true });
    const env = Object.assign({}, process.env, {
      VQ_ADMIN_PASSWORD: this.password,
      HOME: this.home,
      XDG_CONFIG_HOME: path.join(this.home, '.config'),
    });
    const ok = await this.launch(env, 'panel-stack.log', 19500, configOn);
    if (ok) return;
    this.stopSync();
    throw new Error('panel did not answer on ' + this.url);
  }

  // Synchronous, so that it also runs from the process's exit handler.
  stopSync() {
    if (!this.root || this.stopped) return;
    this.stopped = true;
    // The panel first, so that nothing brings a component back; then the
    // components through their pid files; then whatever is left.
    for (const pid of pidsMentioning(this.root)) {
      if (path.basename(procCmdline(pid)[0] || '') === path.basename(this.binary)) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch (e) {
          // Already gone.
        }
      }
    }
    spawnSync(this.binary, ['-root', this.root, 'stop'], { stdio: 'ignore', timeout: 30000 });
    for (const pid of pidsMentioning(this.root)) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch (e) {
        // Already gone.
      }
    }
    fs.rmSync(this.root, { recursive: true, force: true });
  }

  async stop() {
    this.stopSync();
  }
}

let shared = null;
let sharedStarting = null;

async function stackPanel(ctx) {
  if (shared && !shared.stopped) return shared;
  if (!sharedStarting) {
    const p = new StackPanel({ binary: ctx.panel.binary, artifacts: ctx.artifacts });
    sharedStarting = p.start().then(() => {
      shared = p;
      sharedStarting = null;
      return p;
    });
  }
  return sharedStarting;
}

function stopStackPanel() {
  if (shared) shared.stopSync();
  shared = null;
}

process.on('exit', stopStackPanel);

// One page on a panel, with the checks every test makes at its end; options
// as openPage's.
async function withPage(browser, panel, fn, options) {
  const s = await openPage(browser, panel, null, options);
  try {
    await fn(s.page, s);
    assert.deepEqual(s.problems, [], 'the page reported errors');
  } finally {
    await s.context.close();
  }
}

async function api(page, method, p, body) {
  return page.evaluate(([m, u, b]) => api(m, u, b === null ? undefined : b), [method, p, body === undefined ? null : body]);
}

// The newest notification's text of a kind ('ok' or 'err').
async function toastText(page, kind, pattern) {
  const cls = kind === 'ok' ? '.okish' : kind === 'err' ? '.err' : '';
  const handle = await page.waitForFunction(
    ([c, src]) => {
      const re = src ? new RegExp(src) : null;
      const items = Array.from(document.querySelectorAll('#toast .toast-item' + c));
      const hit = items.reverse().find((i) => !re || re.test(i.textContent));
      return hit ? hit.textContent : null;
    },
    [cls, pattern ? pattern.source : ''],
    { timeout: 60000 }
  );
  return handle.jsonValue();
}

async function clearToasts(page) {
  await page.evaluate(() => {
    document.getElementById('toast').innerHTML = '';
  });
}

function shot(page, ctx, name) {
  return page.screenshot({ path: path.join(ctx.artifacts, name + '.png'), fullPage: true });
}

module.exports = { StackPanel, stackPanel, stopStackPanel, withPage, api, toastText, clearToasts, shot, sleep };
