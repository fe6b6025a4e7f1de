// The flows that need the real credential store: a private session bus with gnome-keyring's secrets
// service (keyring.mjs), zarn-test-shell on it, the fake cloud behind it, headless Chromium in front.
//
//   node web/e2e/flows-session.mjs <path of zarn-test-shell>
//
// Exit code 77 (CTest: skipped) when /usr/bin/chromium is missing.

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const { testShellPathOrExit, launchChromium } = await import('./browser.mjs');
const executable = testShellPathOrExit('web/e2e/flows-session.mjs');

const { test, before, after } = await import('node:test');
const assert = (await import('node:assert/strict')).default;
const { chromium } = await import('playwright-core');
const { startFakeCloud, DEFAULT_ACCOUNT } = await import('./fake-cloud/server.mjs');
const { startKeyring } = await import('./keyring.mjs');
const { startFlowShell, invokeAsMain, shoot, waitFor } = await import('./flow-support.mjs');

let cloud;
let keyring;
let shell;
let context;
let home;

before(async () => {
  home = mkdtempSync(join(tmpdir(), 'zarn-e2e-session-'));
  [cloud, keyring] = await Promise.all([startFakeCloud(), startKeyring(join(home, 'keyring'))]);
  shell = await startFlowShell(executable, cloud, join(home, 'user'), { bus: keyring.address });
  context = await launchChromium(chromium, join(home, 'chromium'), cloud.chromiumArgs());
});

after(async () => {
  await context?.close();
  if (shell) {
    const outcome = await shell.stop();
    assert.deepEqual(outcome, { code: 0, signal: null }, `zarn-test-shell ended badly:\n${shell.log()}`);
  }
  await keyring?.stop();
  await cloud?.close();
  if (home) rmSync(home, { recursive: true, force: true });
});

const sessionKey = 'brand_qzx_kratos_session';

async function openMain(viewport = { width: 1360, height: 820 }, { freshStorage = false } = {}) {
  const page = await context.newPage();
  await page.setViewportSize(viewport);
  if (freshStorage) {
    // What the page cached of an earlier session (the identity it last saw) would carry it past a
    // failing API; a first start has none.
    await page.goto(`${shell.ready.origin}/third-party-notices.txt`);
    await page.evaluate(() => localStorage.clear());
  }
  await page.goto(shell.ready.windows.main);
  return page;
}

test('a start with only the identity session in the keyring restores the signed-in frame', async () => {
  // What a previous run left: nothing but the identity session, in the real Secret Service.
  await invokeAsMain(shell, 'keychain_set', { key: sessionKey, value: cloud.control.issueSessionToken() });
  for (const name of ['access', 'refresh', 'user_id']) {
    assert.equal(await invokeAsMain(shell, 'keychain_get', { key: `brand_qzx_${name}` }), null);
  }
  const page = await openMain();
  await page.waitForSelector('.frame', { timeout: 20_000 });
  await page.waitForSelector('[data-testid=link-status][data-state=open]', { timeout: 20_000 });
  assert.equal((cloud.control.counters()['identity.tokenize'] ?? 0) >= 1, true);
  await page.close();
});

// Where a start lands when the cloud fails. The user record never fails (a failed self read gives the
// minimal record) and neither does the edge identity (a failure counts as absent), so an unreachable
// or failing API host still leads to the signed-in frame, never to the offline screen; a start that
// cannot restore the session shows the sign-in screen. The error screen is what a failure of the
// device description (a backend command) gives.
const counter = (name) => cloud.control.counters()[name] ?? 0;

test('with the API host unreachable at start the page signs in on what the session tells, and the link opens once the host answers', async () => {
  cloud.control.offline();
  let page;
  try {
    page = await openMain({ width: 880, height: 560 }, { freshStorage: true });
    await page.waitForSelector('.frame', { timeout: 30_000 });
    assert.equal(await page.locator('[data-screen=offline], [data-screen=error]').count(), 0);
    assert.notEqual(await page.getAttribute('[data-testid=link-status]', 'data-state'), 'open');
    const dropped = new Set(cloud.control.requests({ role: 'api' }).filter((request) => request.status === 'offline').map((request) => request.path));
    for (const path of ['/accounts/self/', '/zarn/auth/me']) assert.ok(dropped.has(path), [...dropped].join(', '));
    await shoot(page, 'main-api-unreachable-880');
  } finally {
    cloud.control.online();
  }
  await page.waitForSelector('[data-testid=link-status][data-state=open]', { timeout: 45_000 });
  await page.close();
});

test('a 500 from the edge identity at start signs in without its graft, which the next start then takes', async () => {
  cloud.control.inject({ match: { path: '/zarn/auth/me' }, status: 500, times: null });
  const grafts = (page) => page.evaluate(() => Object.keys(localStorage).filter((key) => key.startsWith('zarn:principal-graft:')));
  let page;
  try {
    page = await openMain({ width: 880, height: 560 }, { freshStorage: true });
    await page.waitForSelector('.frame', { timeout: 30_000 });
    assert.equal(await page.locator('[data-screen=offline], [data-screen=error]').count(), 0);
    assert.deepEqual(await grafts(page), []);
  } finally {
    cloud.control.clearFaults();
  }
  await page.reload();
  await page.waitForSelector('.frame', { timeout: 30_000 });
  await waitFor(async () => (await grafts(page)).length === 1, 'the edge identity in the graft cache');
  await page.close();
});

test('with the whole cloud unreachable at start the stored session stays, the sign-in screen cannot connect, and the next start restores it', async () => {
  cloud.control.offline();
  cloud.control.inject({ match: { role: 'identity' }, offline: true, times: null });
  let page;
  try {
    const tokenizedBefore = counter('identity.tokenize');
    page = await openMain({ width: 880, height: 560 }, { freshStorage: true });
    await page.waitForSelector('form.sign-in', { timeout: 30_000 });
    assert.equal(counter('identity.tokenize'), tokenizedBefore, 'no tokenize reached the identity service');
    // A failure to reach the service is no refusal: the identity session stays in the keyring.
    assert.notEqual(await invokeAsMain(shell, 'keychain_get', { key: sessionKey }), null);
    await page.fill('form.sign-in input[type=email]', DEFAULT_ACCOUNT.email);
    await page.fill('form.sign-in input[type=password]', DEFAULT_ACCOUNT.password);
    await page.click('form.sign-in button[type=submit]');
    await page.getByText("Couldn't connect. Check your network.").waitFor({ timeout: 20_000 });
    await shoot(page, 'main-cloud-unreachable-880');
  } finally {
    cloud.control.clearFaults();
  }
  await page.reload();
  await page.waitForSelector('.frame', { timeout: 30_000 });
  await page.close();
});

test('the error screen when the device cannot be described at start; "Try again" goes to the sign-in screen', async () => {
  const page = await context.newPage();
  await page.setViewportSize({ width: 880, height: 560 });
  const failure = 'device_info: the computer name could not be read';
  await page.route(
    (url) => url.pathname === '/ipc/device_info',
    (route) => route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify(failure) }),
  );
  await page.goto(shell.ready.windows.main);
  await page.waitForSelector('[data-screen=error]', { timeout: 20_000 });
  assert.equal(await page.textContent('[data-screen=error] h1'), 'Something went wrong');
  assert.equal(await page.textContent('[data-screen=error] .hint'), failure);
  await page.click('[data-screen=error] button.primary');
  await page.waitForSelector('form.sign-in', { timeout: 10_000 });
  await page.close();
});
