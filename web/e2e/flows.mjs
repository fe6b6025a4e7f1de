// The desktop road in a real browser: headless Chromium shows the program's own pages, served by
// zarn-test-shell (the program's backend), which reaches the Node fake cloud (fake-cloud/) through its
// test route; the page's own sockets reach it through Chromium's resolver rules.
//
//   node web/e2e/flows.mjs <path of zarn-test-shell>
//
// The shell runs with a private home and data folders and without a session bus, so it touches
// nothing of the machine's user (no keyring: the page keeps the session in memory). Exit code 77
// (CTest: skipped) when /usr/bin/chromium is missing.

import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const { testShellPathOrExit, launchChromium } = await import('./browser.mjs');
const executable = testShellPathOrExit('web/e2e/flows.mjs');

const { test, before, after } = await import('node:test');
const assert = (await import('node:assert/strict')).default;
const { chromium } = await import('playwright-core');
const { startTestShell } = await import('./test-shell.mjs');
const { startFakeCloud, DEFAULT_ACCOUNT } = await import('./fake-cloud/server.mjs');

const screenshotDir = process.env.ZARN_E2E_SCREENSHOTS;

let cloud;
let shell;
let context;
let home;

before(async () => {
  cloud = await startFakeCloud();
  home = mkdtempSync(join(tmpdir(), 'zarn-e2e-flows-'));
  for (const folder of ['Documents', 'Downloads', 'Desktop', '.config', '.local/share', '.cache']) {
    mkdirSync(join(home, folder), { recursive: true });
  }
  shell = await startTestShell(executable, {
    args: ['--test-ca', cloud.caFile, ...cloud.connectTo()],
    env: {
      HOME: home,
      XDG_CONFIG_HOME: join(home, '.config'),
      XDG_DATA_HOME: join(home, '.local/share'),
      XDG_CACHE_HOME: join(home, '.cache'),
      // No session bus: the keychain commands fail and the page keeps its session in memory.
      DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/zarn-e2e-bus',
    },
  });
  context = await launchChromium(chromium, join(home, 'chromium'), cloud.chromiumArgs());
  await context.addInitScript(() => {
    window.__policyViolations = [];
    document.addEventListener('securitypolicyviolation', (event) =>
      window.__policyViolations.push(`${event.violatedDirective} ${event.blockedURI}`),
    );
  });
});

after(async () => {
  await context?.close();
  if (shell) {
    const outcome = await shell.stop();
    assert.deepEqual(outcome, { code: 0, signal: null }, `zarn-test-shell ended badly:\n${shell.log()}`);
  }
  await cloud?.close();
  if (home) rmSync(home, { recursive: true, force: true });
});

// A test command of the shell, called from the test's side with the main window's key.
async function testCommand(name, args = {}) {
  const url = new URL(shell.ready.windows.main);
  const response = await fetch(`${url.origin}/ipc/${encodeURIComponent(`test:${name}`)}`, {
    method: 'POST',
    headers: {
      'Content-Type': 'application/json',
      'Zarn-Test-Key': url.searchParams.get('zarnTestKey'),
      Origin: url.origin,
    },
    body: JSON.stringify(args),
  });
  const body = await response.json();
  if (response.status !== 200) throw new Error(`test:${name} answered ${response.status}: ${JSON.stringify(body)}`);
  return body;
}

async function waitFor(condition, what, timeoutMs = 15_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Console errors and failed page scripts; a failed call is the command's answer, not a page problem.
function watchProblems(page) {
  const problems = [];
  page.on('console', (message) => {
    const where = message.location().url || 'about:blank';
    if (where.startsWith('http') && new URL(where).pathname.startsWith('/ipc/')) return;
    if (message.type() !== 'error') return;
    if (/Failed to load resource/.test(message.text())) return;
    problems.push(message.text());
  });
  page.on('pageerror', (error) => problems.push(String(error)));
  return problems;
}

async function shoot(page, name) {
  if (screenshotDir) await page.screenshot({ path: join(screenshotDir, `${name}.png`) });
}

// FIXME: the page's schema library probes whether `Function('')` may run (zod's allowsEval; it
// catches the refusal and validates without compiled parsers). The probe is refused by the policy,
// as it should be, but still reports a violation; z.config({ jitless: true }) in the page's start-up
// would end it. Until then this one report is told apart from real ones.
const isSchemaEvalProbe = (violation) => violation === 'script-src eval';
const realViolations = (page) => page.evaluate(() => window.__policyViolations).then((list) => list.filter((entry) => !isSchemaEvalProbe(entry)));

let main;

test('both pages load with no policy violation; the main page shows the sign-in screen', async () => {
  main = await context.newPage();
  await main.setViewportSize({ width: 1360, height: 820 });
  const problems = watchProblems(main);
  await main.goto(shell.ready.windows.main);
  await main.waitForSelector('form.sign-in', { timeout: 15_000 });
  await shoot(main, 'main-signed-out-1360');
  assert.deepEqual(await realViolations(main), []);
  assert.deepEqual(problems.filter((text) => /Content Security Policy|Refused to/.test(text)), []);

  await testCommand('show_recorder_bar');
  const barUrl = await testCommand('page_url', { label: 'recorder-bar' });
  const bar = await context.newPage();
  await bar.setViewportSize({ width: 320, height: 328 });
  const barProblems = watchProblems(bar);
  await bar.goto(barUrl);
  await bar.waitForSelector('#root > *', { timeout: 15_000 });
  // Linux: the recorder bar's root element carries the platform class its styles key on.
  assert.equal(await bar.evaluate(() => document.documentElement.classList.contains('os-linux')), true);
  await shoot(bar, 'recorder-bar-320');
  assert.deepEqual(await realViolations(bar), []);
  assert.deepEqual(barProblems.filter((text) => /Content Security Policy|Refused to/.test(text)), []);
  await bar.close();
});

test('password sign-in reaches the signed-in frame and the link opens with its query and subprotocol', async () => {
  await main.fill('form.sign-in input[type=email]', DEFAULT_ACCOUNT.email);
  await main.fill('form.sign-in input[type=password]', DEFAULT_ACCOUNT.password);
  await main.click('form.sign-in button[type=submit]');
  await main.waitForSelector('.frame', { timeout: 20_000 });
  await main.waitForSelector('[data-testid=link-status][data-state=open]', { timeout: 20_000 });
  await shoot(main, 'main-signed-in-1360');

  // The fake cloud upgrades only a handshake whose subprotocol header is exactly "zarn-token, TOKEN"
  // and whose query holds the device description in order (else 401 or 400): 101 says both held.
  const links = cloud.control.linkConnections();
  const opened = links.filter((link) => link.outcome === 101);
  assert.equal(opened.length >= 1, true, JSON.stringify(links));
  const names = opened[0].query.map(([name]) => name);
  assert.deepEqual(names.slice(0, 9), [
    'client_type',
    'device_id',
    'device_name',
    'app_version',
    'os',
    'inference_capable',
    'tools_capable',
    'transcribe_capable',
    'close_codes',
  ]);
  assert.equal(opened[0].userId, DEFAULT_ACCOUNT.userId);

  // Every cloud request but the page's own sockets came from the backend.
  const fromPage = cloud.control.requests({ client: 'page' }).filter((request) => !request.upgrade);
  assert.deepEqual(fromPage.map((request) => `${request.method} ${request.host}${request.path}`), []);
});

test('the tray shows what the signed-in page sent', async () => {
  const tray = await waitFor(async () => {
    const read = await testCommand('tray');
    return read.model?.authenticated ? read : null;
  }, 'a signed-in tray model');
  assert.equal(tray.model.recording, false);
  assert.equal(tray.model.autopilot !== null, true, 'Linux shows the auto-record entry');
  assert.ok(tray.menu.length > 0);
});

test('an update check against the manifest shows "available" and opens the download page', async () => {
  cloud.control.publishUpdate({ version: '0.6.0' });
  await testCommand('emit', { event: 'tray:check-updates', payload: null });
  const banner = await main.waitForSelector('[data-update-phase=available]', { timeout: 15_000 });
  await shoot(main, 'main-update-banner-1360');
  await (await banner.$('button.primary, button:not([aria-label])')).click();
  const opened = await waitFor(async () => {
    const list = await testCommand('opened');
    return list.length > 0 ? list : null;
  }, 'the download page to be opened');
  assert.equal(opened.at(-1), 'https://static-assets.zarn.dev/qzx-desktop-download/');
});
