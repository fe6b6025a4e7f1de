// The desktop road in a real browser: headless Chromium shows the program's own pages, served by
// zarn-test-shell (the program's backend), which reaches the Node fake cloud (fake-cloud/) through its
// test route; the page's own sockets reach it through Chromium's resolver rules. Recordings capture a
// private PulseAudio server (pulse.mjs) and take their screenshots of a private Xvfb (xvfb.mjs).
//
//   node web/e2e/flows.mjs <path of zarn-test-shell>
//
// The shell runs with a private home and data folders and without a session bus, so it touches
// nothing of the machine's user (no keyring: the page keeps the session in memory). Exit code 77
// (CTest: skipped) when /usr/bin/chromium is missing.

import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const { testShellPathOrExit, launchChromium } = await import('./browser.mjs');
const executable = testShellPathOrExit('web/e2e/flows.mjs');

const { test, before, after } = await import('node:test');
const assert = (await import('node:assert/strict')).default;
const { chromium } = await import('playwright-core');
const { startFakeCloud, DEFAULT_ACCOUNT } = await import('./fake-cloud/server.mjs');
const { startPulse } = await import('./pulse.mjs');
const { startXvfb } = await import('./xvfb.mjs');
const { startFlowShell, invokeAsMain, waitFor, recordPolicyViolations, shoot } = await import('./flow-support.mjs');

let cloud;
let pulse;
let xvfb;
let shell;
let context;
let home;

before(async () => {
  home = mkdtempSync(join(tmpdir(), 'zarn-e2e-flows-'));
  [cloud, pulse, xvfb] = await Promise.all([startFakeCloud(), startPulse(join(home, 'pulse')), startXvfb()]);
  shell = await startFlowShell(executable, cloud, join(home, 'user'), { pulseServer: pulse.server, display: xvfb.display });
  // A meeting of today's calendar that the recording of the recording road overlaps (within today,
  // the day the meetings screen shows).
  const now = Date.now();
  const today = new Date(now);
  today.setHours(0, 0, 0, 0);
  cloud.control.addCalendarEvent({
    event_id: 'ev-now', title: 'Roadmap review', start: new Date(Math.max(today.getTime(), now - 10 * 60_000)).toISOString(),
    end: new Date(now + 50 * 60_000).toISOString(), meeting_url: 'https://meet.google.com/abc-defg-hij', attendee_count: 3,
  });
  context = await launchChromium(chromium, join(home, 'chromium'), cloud.chromiumArgs());
  await recordPolicyViolations(context);
});

after(async () => {
  await context?.close();
  if (shell) {
    const outcome = await shell.stop();
    assert.deepEqual(outcome, { code: 0, signal: null }, `zarn-test-shell ended badly:\n${shell.log()}`);
  }
  await cloud?.close();
  await pulse?.stop();
  await xvfb?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

const testCommand = (name, args = {}) => invokeAsMain(shell, `test:${name}`, args);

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


const realViolations = (page) => page.evaluate(() => window.__policyViolations);

let main;

test('both pages load with no policy violation; the main page shows the sign-in screen', async () => {
  main = await context.newPage();
  await main.setViewportSize({ width: 1360, height: 820 });
  const problems = watchProblems(main);
  await main.goto(shell.ready.windows.main);
  await main.waitForSelector('form.sign-in', { timeout: 15_000 });
  await main.waitForLoadState('networkidle');
  await shoot(main, 'main-signed-out-1360');
  assert.deepEqual(await realViolations(main), []);
  assert.deepEqual(problems.filter((text) => /Content Security Policy|Refused to/.test(text)), []);

  await testCommand('show_recorder_bar');
  const barUrl = await testCommand('page_url', { label: 'recorder-bar' });
  const bar = await context.newPage();
  await bar.setViewportSize({ width: 52, height: 328 });
  const barProblems = watchProblems(bar);
  await bar.goto(barUrl);
  await bar.waitForSelector('#root > *', { timeout: 15_000 });
  await bar.waitForLoadState('networkidle');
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

test('recording road: rail record, the bar counts down, records into the settings folder, stops, uploads with its screenshots', async () => {
  const uploadsBefore = cloud.control.uploads().length;
  await main.click('.rail-record');
  // The backend shows the recorder bar; its page takes the manual start and counts down.
  const barUrl = await waitFor(async () => {
    try {
      return await testCommand('page_url', { label: 'recorder-bar' });
    } catch {
      return null;
    }
  }, 'the recorder bar window');
  const bar = await context.newPage();
  await bar.setViewportSize({ width: 52, height: 328 });
  const counted = [];
  await bar.exposeFunction('__countdownSeen', (value) => counted.push(value));
  await bar.addInitScript(() => {
    new MutationObserver(() => {
      const shown = document.querySelector('[data-testid=countdown]')?.textContent;
      if (shown && window.__lastCountdown !== shown) {
        window.__lastCountdown = shown;
        window.__countdownSeen(shown);
      }
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
  await bar.goto(barUrl);
  await bar.waitForSelector('.bar-record[data-active=true]', { timeout: 20_000 });
  await shoot(bar, 'recorder-bar-recording-52');
  assert.deepEqual(counted, ['5', '4', '3', '2', '1']);
  const status = await invokeAsMain(shell, 'recording_status');
  assert.equal(status.is_recording ?? status.recording ?? true, true, JSON.stringify(status));
  // Two screenshots of the (private) screen during the recording, beside its WAV file.
  const screenshots = [];
  for (let shot = 0; shot < 2; shot += 1) screenshots.push(await invokeAsMain(shell, 'recording_capture_screenshot'));
  const sha256 = (path) => createHash('sha256').update(readFileSync(path)).digest('hex');
  const screenshotDigests = screenshots.map(sha256);

  // The bar's window calls: its size with the notes closed and open, and a drag from its logo.
  await waitFor(async () => {
    const window = await testCommand('window', { label: 'recorder-bar' });
    return window.width === 52 && window.height === 328;
  }, 'the recorder bar at 52 by 328');
  // The last button of the bar opens the notes.
  await bar.locator('.recorder-bar .bar-button').last().click();
  await waitFor(async () => (await testCommand('window', { label: 'recorder-bar' })).width === 320, 'the notes width');
  await bar.setViewportSize({ width: 320, height: 328 });
  await shoot(bar, 'recorder-bar-notes-320');
  const dragsBefore = (await testCommand('window', { label: 'recorder-bar' })).drags;
  await bar.dispatchEvent('.recorder-logo', 'mousedown', { button: 0 });
  await waitFor(async () => (await testCommand('window', { label: 'recorder-bar' })).drags === dragsBefore + 1, 'a drag');

  await new Promise((resolve) => setTimeout(resolve, 1000));
  await bar.click('.bar-record[data-active=true]');
  // The main page's upload driver sends the finished recording to the notetaker upload.
  const upload = await waitFor(() => cloud.control.uploads()[uploadsBefore], 'the notetaker upload', 60_000);
  for (const field of ['title', 'source', 'session_id']) assert.ok(field in upload.fields, JSON.stringify(upload));
  assert.equal(upload.file.field, 'file');
  assert.ok(upload.file.size > 44, JSON.stringify(upload.file));
  // The recording landed in the settings' folder (Documents/QZX by default) and the queue marks it.
  const entries = await waitFor(async () => {
    const list = await invokeAsMain(shell, 'upload_queue_list');
    return list.some((entry) => entry.uploaded || entry.capture_id || entry.status === 'uploaded') ? list : null;
  }, 'the queue entry to be marked uploaded', 30_000);
  assert.ok(JSON.stringify(entries).includes('/Documents/QZX/'), JSON.stringify(entries));
  // Then the screenshots: each one a document of the cloud, with its file's bytes, attached to the
  // new recording (it has no meeting yet).
  const screenshotNames = screenshots.map((path) => path.split('/').at(-1));
  const documents = await waitFor(() => {
    const found = screenshotNames.map((name) => cloud.control.documents().find((document) => document.name === name));
    return found.every(Boolean) ? found : null;
  }, 'the screenshot documents', 30_000);
  assert.deepEqual(documents.map((document) => document.sha256), screenshotDigests);
  assert.deepEqual(documents.map((document) => [document.scope, document.rag_enabled, document.mime_type]), [
    ['scoped', 'false', 'image/png'],
    ['scoped', 'false', 'image/png'],
  ]);
  await waitFor(
    () => documents.every((document) => cloud.control.documentAttachments().some((link) => link.documentId === document.id && link.meetingId === upload.captureId)),
    'the screenshots attached to the recording',
  );
  // The recording overlaps a meeting of the day: the page offers to link it and says so in a
  // notification. A stop by the user raises no notification of its own; only the bar's automatic
  // stop does ("Recording ended — saved and queued for upload.").
  const notification = await waitFor(async () => (await testCommand('notifications')).find((sent) => sent.title === 'Link your recording'), 'the link notification');
  assert.equal(notification.body, 'It overlaps “Roadmap review”. Open QzX to link it.');
  await main.getByRole('button', { name: 'Keep it on its own' }).click();
  // The meetings list of the main page shows the new recording under its upload title.
  await main.getByText(upload.fields.title, { exact: false }).first().waitFor({ timeout: 20_000 });
  await shoot(main, 'main-meetings-uploaded-1360');
  await bar.close();
});

test('a 401 on the link refreshes the token exactly once and the link opens again', async () => {
  const counters = () => cloud.control.counters();
  const before = { tokenize: counters()['identity.tokenize'] ?? 0, open: counters()['link.open'] ?? 0 };
  cloud.control.linkRefuseNext({ status: 401 });
  assert.equal(cloud.control.linkClose(1011), true);
  await waitFor(() => (counters()['link.open'] ?? 0) > before.open, 'the link to open again', 30_000);
  await main.waitForSelector('[data-testid=link-status][data-state=open]', { timeout: 15_000 });
  assert.equal((counters()['link.refused_401'] ?? 0) >= 1, true, JSON.stringify(counters()));
  assert.equal((counters()['identity.tokenize'] ?? 0) - before.tokenize, 1, JSON.stringify(counters()));
});

// The flows below load the main window's page in new tabs: each load is a new document of the
// window, which takes the window's events socket from the first tab, so they come last.
test('French after a language switch on the sign-in screen', async () => {
  const page = await context.newPage();
  await page.goto(shell.ready.windows.main);
  await page.waitForSelector('form.sign-in', { timeout: 15_000 });
  assert.equal(await page.textContent('form.sign-in button[type=submit]'), 'Login');
  await Promise.all([page.waitForEvent('load'), page.selectOption('form.sign-in ~ .footer-line select, select', 'fr')]);
  await page.waitForSelector('form.sign-in', { timeout: 15_000 });
  assert.equal(await page.textContent('form.sign-in button[type=submit]'), 'Connexion');
  await shoot(page, 'main-signed-out-fr-880');
  // Back to English for the next flows (the choice is kept in the page's storage).
  await Promise.all([page.waitForEvent('load'), page.selectOption('select', 'en')]);
  await page.close();
});

test('provider sign-in completes through a second launch with the deep link', async () => {
  const page = await context.newPage();
  await page.goto(shell.ready.windows.main);
  await page.waitForSelector('form.sign-in', { timeout: 15_000 });
  const openedBefore = (await testCommand('opened')).length;
  await page.click('form.sign-in >> text=Continue with Google');
  // The provider's page opens in the default browser (the shell's recording opener).
  const opened = await waitFor(async () => {
    const list = await testCommand('opened');
    return list.length > openedBefore ? list.at(-1) : null;
  }, 'the provider page to open');
  assert.match(opened, /^https:\/\/auth\.zarn\.dev\//);
  const { deepLink } = cloud.control.completeProviderSignIn({});
  assert.match(deepLink, /^qzx-desktop:\/\/auth\/callback\?code=/);
  await testCommand('second_launch', { args: ['/usr/bin/zarn-edge', deepLink] });
  await page.waitForSelector('.frame', { timeout: 20_000 });
  assert.equal((cloud.control.counters()['identity.signed_in.oidc'] ?? 0) >= 1, true);
  await page.close();
});
