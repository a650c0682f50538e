// Shared fixture of the browser tests: a panel on a temporary root and a
// free loopback port, a headless Chromium, and helpers that act as a user.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const net = require('net');
const crypto = require('crypto');
const { spawn } = require('child_process');

const REPO = path.resolve(__dirname, '..', '..');
const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Ports are handed out below the system's range for outgoing connections
// (32768-60999): a port the system picked for port 0 is soon given again, to
// another test's listener or a client's connection, and the panel or a
// component that binds it a moment later fails. Each process takes a slice
// of 20000-32000 of its own, as the C++ tests' helper does, and goes through
// it in turn: a port is handed over some time before its server binds it,
// and in that time no other test process may hand it out too.
const FIRST_PORT = 20000;
const SLICES = 48;
const SLICE_SIZE = 250;
let slice = null; // a promise of this process's slice (-1: none to be had)
let nextInSlice = -1;

function bindable(host, port) {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.once('error', () => resolve(false));
    srv.listen({ port, host, exclusive: true }, () => srv.close(() => resolve(true)));
  });
}

// A slice is held by listening on its first port (which is never handed
// out) until the process ends, as the C++ helper holds its own, so no two
// test processes share one. The slice the process id names is tried first,
// then the ones after it.
async function claimSlice() {
  for (let i = 0; i < SLICES; i++) {
    const s = (process.pid + i) % SLICES;
    const held = await new Promise((resolve) => {
      const srv = net.createServer();
      srv.once('error', () => resolve(false));
      srv.listen({ port: FIRST_PORT + s * SLICE_SIZE, host: '127.0.0.1', exclusive: true }, () => {
        srv.unref(); // kept, without keeping the process alive
        resolve(true);
      });
    });
    if (held) return s;
  }
  return -1;
}

async function freePort() {
  if (slice === null) slice = claimSlice();
  const own = await slice;
  // The slice's first port holds it: the others are handed out.
  const count = SLICE_SIZE - 1;
  if (nextInSlice < 0) nextInSlice = crypto.randomInt(count);
  for (let tried = 0; own >= 0 && tried < count; tried++) {
    const port = FIRST_PORT + own * SLICE_SIZE + 1 + nextInSlice;
    nextInSlice = (nextInSlice + 1) % count;
    if ((await bindable('0.0.0.0', port)) && (await bindable('127.0.0.1', port))) return port;
  }
  // No slice to be had, or the whole slice taken: the system's choice, as a
  // last resort.
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// True once url answers; false when the limit passes or gone() holds first
// (the process meant to answer has ended).
async function waitForHttp(url, timeoutMs, gone = () => false) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end && !gone()) {
    try {
      const res = await fetch(url);
      await res.text();
      return !gone();
    } catch (e) {
      await sleep(150);
    }
  }
  return false;
}

// Processes whose command line names this root: the panel we started and
// any copy that a panel restart started in its place.
function panelPids(root) {
  const pids = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const cmd = fs.readFileSync('/proc/' + name + '/cmdline', 'utf8').split('\0');
      if (cmd.includes(root) && Number(name) !== process.pid) pids.push(Number(name));
    } catch (e) {
      // The process ended while we looked.
    }
  }
  return pids;
}

// The network namespace of this process ("net:[4026532174]"), or ''.
function netNamespace(pid) {
  try {
    return fs.readlinkSync('/proc/' + pid + '/ns/net');
  } catch (e) {
    return '';
  }
}

// True only in the run that run.js started in a network namespace of its
// own (VQ_TEST_NETNS names the one it left, where that run.js, the parent,
// still is): not that one, not the machine's (or the container's, where it
// can be read), and fresh, with loopback alone.
function insideTestNamespace() {
  const outer = process.env.VQ_TEST_NETNS;
  const here = netNamespace('self');
  if (!outer || !here || here === outer || here === netNamespace(1)) return false;
  // run.js (the one that made the namespace) is the parent of the run inside.
  if (netNamespace(process.ppid) !== outer) return false;
  const interfaces = fs
    .readFileSync('/proc/self/net/dev', 'utf8')
    .split('\n')
    .filter((l) => l.includes(':'))
    .map((l) => l.split(':')[0].trim());
  return interfaces.length === 1 && interfaces[0] === 'lo';
}

// The host's firewall tools stand in for by a program that only fails,
// for every panel outside a test namespace: no page test may reach the
// machine's firewall, whatever page it opens.
const FIREWALL_TOOLS = ['nft', 'iptables', 'iptables-save', 'firewall-cmd', 'ufw'];

function firewallGuard(root) {
  const dir = path.join(root, '.test-bin');
  fs.mkdirSync(dir, { recursive: true });
  for (const tool of FIREWALL_TOOLS) {
    const file = path.join(dir, tool);
    fs.writeFileSync(file, '#!/bin/sh\necho "' + tool + ': not run outside a test network namespace" >&2\nexit 1\n');
    fs.chmodSync(file, 0o755);
  }
  return dir;
}

class Panel {
  // opts.config: sections laid over the panel's first configuration file.
  constructor(opts) {
    this.binary = opts.binary;
    this.artifacts = opts.artifacts;
    this.config = opts.config || {};
    this.password = 'Pw-' + crypto.randomBytes(6).toString('hex');
    // Laid over the test's environment for the panel (its PATH, say).
    this.env = opts.env || {};
  }

  get url() {
    return 'http://127.0.0.1:' + this.port;
  }

  async start() {
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'vq-web-'));
    const env = Object.assign({}, process.env, this.env, { VQ_ADMIN_PASSWORD: this.password });
    if (!insideTestNamespace()) env.PATH = firewallGuard(this.root) + ':' + (env.PATH || '');
    const ok = await this.launch(env, 'panel.log', 20000, (port) =>
      Object.assign({ port, panel: { bind: '127.0.0.1' } }, this.config)
    );
    if (!ok) {
      await this.stop();
      throw new Error('panel did not answer on ' + this.url + ' (see ' + this.artifacts + '/panel.log)');
    }
  }

  // Starts the panel on this.root with the configuration configFor(port)
  // gives, and waits for its answer. The port was free when chosen; a
  // process that took it before the panel bound it ends the panel's start,
  // and another port is tried.
  async launch(env, logName, timeoutMs, configFor) {
    fs.mkdirSync(path.join(this.root, 'panel', 'config'), { recursive: true });
    fs.mkdirSync(this.artifacts, { recursive: true });
    for (let attempt = 1; attempt <= 3; attempt++) {
      this.port = await freePort();
      const cfg = JSON.stringify(configFor(this.port), null, 2);
      fs.writeFileSync(path.join(this.root, 'panel', 'config', 'config.json'), cfg);
      const log = fs.openSync(path.join(this.artifacts, logName), 'a');
      const child = spawn(this.binary, ['-root', this.root], { cwd: this.root, env, stdio: ['ignore', log, log] });
      fs.closeSync(log);
      this.child = child;
      this.exited = false;
      child.on('exit', () => {
        if (this.child === child) this.exited = true;
      });
      if (await waitForHttp(this.url + '/api/session', timeoutMs, () => this.exited)) return true;
      if (!this.exited) return false;
    }
    return false;
  }

  async stop() {
    const pids = new Set(panelPids(this.root));
    if (this.child && !this.exited) pids.add(this.child.pid);
    for (const pid of pids) {
      try {
        process.kill(pid, 'SIGTERM');
      } catch (e) {
        // Already gone.
      }
    }
    for (let i = 0; i < 40 && panelPids(this.root).length; i++) await sleep(100);
    for (const pid of panelPids(this.root)) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch (e) {
        // Already gone.
      }
    }
    fs.rmSync(this.root, { recursive: true, force: true });
  }

  // Direct API access for setting up cases (not through the page).
  async request(method, p, body, headers) {
    const res = await fetch(this.url + p, {
      method,
      headers: Object.assign(body !== undefined ? { 'Content-Type': 'application/json' } : {}, headers || {}),
      body: body !== undefined ? JSON.stringify(body) : undefined,
      redirect: 'manual',
    });
    const text = await res.text();
    let data = null;
    try {
      data = JSON.parse(text);
    } catch (e) {
      data = null;
    }
    return { status: res.status, data, headers: res.headers };
  }
}

function loadPlaywright() {
  try {
    return require(path.join(REPO, 'node_modules', 'playwright-core'));
  } catch (e) {
    return null;
  }
}

// One page in a fresh browser context, with every uncaught exception and
// console error kept for the test to check.
// options.clock: 'stopped' gives the page Playwright's clock standing still
// from the first script on, so that its timers fire only when the test moves
// the clock on (page.clock.runFor); 'running' gives it the clock flowing as
// time does, which the test may move on further.
async function openPage(browser, panel, viewport, options) {
  const context = await browser.newContext({ viewport: viewport || { width: 1400, height: 900 } });
  context.setDefaultTimeout(20000);
  const page = await context.newPage();
  const clock = options && options.clock;
  if (clock) {
    const start = Date.now();
    await page.clock.install({ time: start });
    // Far enough ahead that the clock, flowing since the install, is not
    // past it yet.
    if (clock === 'stopped') await page.clock.pauseAt(start + 60000);
  }
  const problems = [];
  page.on('pageerror', (err) => problems.push('uncaught: ' + err.message));
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    // Answers with an error status are part of what the tests provoke; the
    // page reports them in its own way, which the tests check.
    if (/^Failed to load resource: the server responded with a status of \d+/.test(msg.text())) return;
    problems.push('console: ' + msg.text());
  });
  // Requests without an answer yet, named when the page fails to load.
  const pending = new Set();
  page.on('request', (r) => pending.add(r));
  page.on('requestfinished', (r) => pending.delete(r));
  page.on('requestfailed', (r) => pending.delete(r));
  try {
    await page.goto(panel.url + '/');
  } catch (e) {
    const names = Array.from(pending, (r) => r.method() + ' ' + r.url()).join(', ');
    await context.close();
    throw new Error(e.message.split('\n')[0] + '; unanswered: ' + (names || 'none'));
  }
  return { context, page, problems };
}

async function login(page, user, password) {
  await page.waitForSelector('#login:not(.hidden)');
  // The card puts the focus into the name field 50 ms after it shows; typing
  // that lands meanwhile may go to the wrong field, so fill until both hold.
  for (let i = 0; i < 5; i++) {
    await page.fill('#login-user', user);
    await page.fill('#login-pass', password);
    await page.waitForTimeout(60);
    if ((await page.inputValue('#login-user')) === user && (await page.inputValue('#login-pass')) === password) break;
  }
  await page.click('#login-form button[type=submit]');
}

async function loginOk(page, panel) {
  const answer = page.waitForResponse((r) => r.url().endsWith('/api/login'));
  await login(page, 'admin', panel.password);
  const res = await answer;
  if (res.status() !== 200) throw new Error('login answered ' + res.status() + ': ' + (await res.text()));
  await page.waitForSelector('#app:not(.hidden)');
  await page.waitForSelector('#content .metric');
}

// Waits until the content area shows more than the loading text.
async function waitRendered(page) {
  await page.waitForFunction(() => {
    const c = document.getElementById('content');
    return c && c.children.length > 0 && !c.querySelector(':scope > .loading');
  });
}

module.exports = { Panel, insideTestNamespace, netNamespace, freePort, sleep, loadPlaywright, openPage, login, loginOk, waitRendered, CHROMIUM_ARGS, REPO };
