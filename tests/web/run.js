#!/usr/bin/env node
// Browser tests of the panel page against the real panel binary.
//   VQ_BINARY     the built panel (default /work/main/build-web/varnoke)
//   VQ_ARTIFACTS  folder for screenshots and the panel's log (default: the
//                 binary's folder + /web-artifacts)
// Arguments: `--file NAME` runs only the tests of that file (CTest runs each
// file as an entry of its own); any other argument filters the tests by a
// part of their name.
// Exit status: 0 all passed, 1 a test failed, 77 the browser or
// playwright-core is missing (CTest reports a skip).
'use strict';
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { Panel, loadPlaywright, insideTestNamespace, netNamespace, CHROMIUM_ARGS } = require('./harness');

const TEST_TIMEOUT_MS = 90000;

function collectTests(only) {
  const files = fs
    .readdirSync(__dirname)
    .filter((f) => f.endsWith('.test.js') && (!only.length || only.includes(f)))
    .sort();
  const tests = [];
  for (const f of files) {
    for (const t of require(path.join(__dirname, f))) tests.push(Object.assign({ file: f }, t));
  }
  // Tests that end the panel process (restart) run last.
  return tests.filter((t) => !t.last).concat(tests.filter((t) => t.last));
}

function withTimeout(promise, ms, name) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error('timed out after ' + ms + ' ms: ' + name)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

async function main() {
  const pw = loadPlaywright();
  const chromiumPath = process.env.VQ_CHROMIUM || '/usr/bin/chromium';
  if (!pw || !fs.existsSync(chromiumPath)) {
    console.log('SKIP: playwright-core (npm install) or ' + chromiumPath + ' is missing');
    return 77;
  }
  const binary = process.env.VQ_BINARY || '/work/main/build-web/varnoke';
  if (!fs.existsSync(binary)) {
    console.error('FAIL: panel binary not found: ' + binary);
    return 1;
  }
  const artifacts = process.env.VQ_ARTIFACTS || path.join(path.dirname(binary), 'web-artifacts');
  const files = [];
  const filters = [];
  const args = process.argv.slice(2);
  for (let i = 0; i < args.length; i++) {
    if (args[i] === '--file' && i + 1 < args.length) files.push(path.basename(args[++i]));
    else filters.push(args[i]);
  }
  const tests = collectTests(files).filter((t) => !filters.length || filters.some((f) => t.name.includes(f)));
  if (!tests.length) {
    console.error('FAIL: no test matches ' + args.join(' '));
    return 1;
  }

  // Tests marked netns (the firewall's) change firewall rules: the whole run
  // goes into a network namespace of its own, browser and panels with it.
  // Where none can be made they are skipped; never run outside one.
  let noNamespace = '';
  if (tests.some((t) => t.netns) && !insideTestNamespace()) {
    if (process.env.VQ_TEST_NETNS) {
      noNamespace = 'the namespace this run was started in is not a fresh one of its own';
    } else {
      const probe = spawnSync('unshare', ['--net', 'true'], { encoding: 'utf8' });
      if (probe.status === 0) return runInNamespace();
      noNamespace = 'no network namespace can be made here (unshare --net: ' + ((probe.stderr || '').trim() || String(probe.error || probe.status)) + ')';
    }
  }

  const browser = await pw.chromium.launch({ executablePath: chromiumPath, args: CHROMIUM_ARGS });
  let panel = null;
  // An interrupted run still ends the panel it started.
  for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    process.on(sig, () => {
      const stopping = panel ? panel.stop() : Promise.resolve();
      stopping.finally(() => process.exit(1));
    });
  }
  let failed = 0;
  let skipped = 0;
  try {
    for (const t of tests) {
      if (t.netns && noNamespace) {
        skipped++;
        console.log('SKIP ' + t.name + ': ' + noNamespace);
        continue;
      }
      // A test that restarts or breaks the panel asks for a fresh one after it.
      if (!panel || panel.spent) {
        if (panel) await panel.stop();
        panel = new Panel({ binary, artifacts });
        await panel.start();
      }
      const ctx = { browser, panel, artifacts, skip: null };
      const started = Date.now();
      try {
        await withTimeout(t.fn(ctx), TEST_TIMEOUT_MS, t.name);
        if (ctx.skip) {
          skipped++;
          console.log('SKIP ' + t.name + ': ' + ctx.skip);
        } else {
          console.log('PASS ' + t.name + ' (' + (Date.now() - started) + ' ms)');
        }
      } catch (e) {
        failed++;
        console.log('FAIL ' + t.name + '\n    ' + String((e && e.stack) || e).replace(/\n/g, '\n    '));
        await keepFailureScreens(browser, artifacts, t.name);
        panel.spent = true;
      }
    }
  } finally {
    await browser.close();
    if (panel) await panel.stop();
  }
  console.log(tests.length - failed - skipped + ' passed, ' + failed + ' failed, ' + skipped + ' skipped; artefacts in ' + artifacts);
  if (noNamespace && !failed && skipped === tests.length) return 77;
  return failed ? 1 : 0;
}

// This run again, under unshare --net with loopback up; its exit status is
// this run's.
function runInNamespace() {
  const res = spawnSync(
    'unshare',
    ['--net', '--', 'sh', '-c', 'ip link set lo up && exec "$0" "$@"', process.execPath, __filename, ...process.argv.slice(2)],
    { stdio: 'inherit', env: Object.assign({}, process.env, { VQ_TEST_NETNS: netNamespace('self') }) }
  );
  return res.status === null ? 1 : res.status;
}

// What each open page showed when a test failed, so a flaky failure can be
// read afterwards (the panel's own output is in panel.log beside them).
async function keepFailureScreens(browser, artifacts, testName) {
  const base = 'failed-' + testName.replace(/[^A-Za-z0-9]+/g, '-').slice(0, 60);
  let n = 0;
  for (const context of browser.contexts()) {
    for (const page of context.pages()) {
      try {
        await page.screenshot({ path: path.join(artifacts, base + '-' + ++n + '.png'), timeout: 5000 });
      } catch (e) {
        // A page that is closing cannot be captured; the others still are.
      }
    }
  }
  if (n) console.log('    screenshots: ' + path.join(artifacts, base + '-*.png'));
}

main().then(
  (code) => process.exit(code),
  (e) => {
    console.error(e);
    process.exit(1);
  }
);
