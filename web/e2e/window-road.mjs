// The road of a new user in the real window: the program itself (zarn-edge-routed: the GTK shell and
// its WebKitGTK windows, routed to the fake cloud) on a private Xvfb with the jwm window manager, driven
// by real pointer and key events (xdotool, through XTest): sign in, open the account menu with the
// pointer, switch to French, start and stop a recording.
//
//   node web/e2e/window-road.mjs <path of zarn-edge-routed> <path of zarn-test-shell>
//
// WebKitGTK offers no page automation, so where to click is measured first on the same pages in
// headless Chromium (zarn-test-shell, same window size, same bundled font), and what happened is read
// from the fake cloud (the sign-in, the language of the page's requests, the recording's upload).
// Everything started is private to the run: home, session bus with its keyring, sound server,
// display. Exit code 77 (CTest: skipped) without chromium, Xvfb, jwm or xdotool.

import { execFile, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);
const [routed, testShell] = process.argv.slice(2);
if (!routed || !existsSync(routed) || !testShell || !existsSync(testShell)) {
  console.error('usage: node web/e2e/window-road.mjs <path of zarn-edge-routed> <path of zarn-test-shell>');
  process.exit(2);
}
for (const tool of ['/usr/bin/chromium', '/usr/bin/Xvfb', '/usr/bin/jwm', '/usr/bin/xdotool']) {
  if (!existsSync(tool)) {
    console.log(`SKIPPED: ${tool} is missing (scripts/setup installs it)`);
    process.exit(77);
  }
}

const { test, before, after } = await import('node:test');
const assert = (await import('node:assert/strict')).default;
const { chromium } = await import('playwright-core');
const { launchChromium } = await import('./browser.mjs');
const { startFakeCloud, DEFAULT_ACCOUNT } = await import('./fake-cloud/server.mjs');
const { startKeyring } = await import('./keyring.mjs');
const { startPulse } = await import('./pulse.mjs');
const { startXvfb } = await import('./xvfb.mjs');
const { startFlowShell, waitFor } = await import('./flow-support.mjs');

const SIZE = { width: 1360, height: 820 };

let root;
let home;
let cloud;
let xvfb;
let keyring;
let pulse;
let windowManager;
let program;
let programLog = '';
let programExit;
const spots = {};

/** Where the user would click, measured on the same pages in Chromium. */
async function measure() {
  const shell = await startFlowShell(testShell, cloud, join(root, 'measure-home'));
  const context = await launchChromium(chromium, join(root, 'chromium'), { extraArgs: cloud.chromiumArgs(), contextOptions: { viewport: SIZE } });
  try {
    // The web view offers no passkeys; without them the sign-in card has the same lines there.
    await context.addInitScript(() => {
      delete window.PublicKeyCredential;
    });
    const page = await context.newPage();
    await page.goto(shell.ready.windows.main);
    const centre = async (locator) => {
      const box = await locator.boundingBox();
      return { x: Math.round(box.x + box.width / 2), y: Math.round(box.y + box.height / 2) };
    };
    await page.getByText("Passkeys aren't available on this device").waitFor();
    spots.email = await centre(page.locator('form.sign-in input[type=email]'));
    spots.password = await centre(page.locator('form.sign-in input[type=password]'));
    await page.fill('form.sign-in input[type=email]', DEFAULT_ACCOUNT.email);
    await page.fill('form.sign-in input[type=password]', DEFAULT_ACCOUNT.password);
    await page.click('form.sign-in button[type=submit]');
    await page.locator('[data-ai-gate], .day-list').first().waitFor({ timeout: 30_000 });
    spots.account = await centre(page.locator('.account-button'));
    spots.record = await centre(page.locator('.rail-record'));
    await page.mouse.move(spots.account.x, spots.account.y);
    await page.mouse.down();
    await page.mouse.up();
    // Near the item's left edge, where its text is.
    const french = await page.getByRole('menuitem', { name: 'Français' }).boundingBox();
    spots.french = { x: Math.round(french.x + 24), y: Math.round(french.y + french.height / 2) };
  } finally {
    await context.close();
    await shell.stop();
  }
}

before(async () => {
  root = mkdtempSync(join(tmpdir(), 'zarn-window-road-'));
  cloud = await startFakeCloud();
  await measure();
  [xvfb, keyring, pulse] = await Promise.all([
    startXvfb({ screen: '1600x1000x24' }),
    startKeyring(join(root, 'keyring')),
    startPulse(join(root, 'pulse')),
  ]);
  windowManager = spawn('jwm', [], { cwd: root, env: { ...process.env, DISPLAY: xvfb.display, HOME: root }, stdio: 'ignore' });
  home = join(root, 'home');
  for (const folder of ['Documents', 'Downloads', 'Desktop', '.config', '.local/share', '.local/state', '.cache', 'run']) mkdirSync(join(home, folder), { recursive: true });
  program = spawn(routed, ['--test-ca', cloud.caFile, ...cloud.connectTo()], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: {
      PATH: process.env.PATH,
      HOME: home,
      XDG_CONFIG_HOME: join(home, '.config'),
      XDG_DATA_HOME: join(home, '.local/share'),
      XDG_STATE_HOME: join(home, '.local/state'),
      XDG_CACHE_HOME: join(home, '.cache'),
      XDG_RUNTIME_DIR: keyring.environment.XDG_RUNTIME_DIR,
      DBUS_SESSION_BUS_ADDRESS: keyring.address,
      PULSE_SERVER: pulse.server,
      DISPLAY: xvfb.display,
      ZARN_LOG: 'info',
      ZARN_LOG_STYLE: 'never',
      // Software drawing: the X server has no GPU.
      WEBKIT_DISABLE_COMPOSITING_MODE: '1',
      LIBGL_ALWAYS_SOFTWARE: '1',
    },
  });
  program.stdout.setEncoding('utf8');
  program.stderr.setEncoding('utf8');
  program.stdout.on('data', (text) => (programLog += text));
  program.stderr.on('data', (text) => (programLog += text));
  programExit = new Promise((resolve) => program.once('exit', (code, signal) => resolve({ code, signal })));
});

after(async () => {
  if (program && program.exitCode === null && program.signalCode === null) {
    program.kill('SIGTERM');
    const outcome = await Promise.race([programExit, new Promise((resolve) => setTimeout(() => resolve(null), 10_000))]);
    if (outcome === null) program.kill('SIGKILL');
  }
  windowManager?.kill('SIGTERM');
  await pulse?.stop();
  await keyring?.stop();
  await xvfb?.stop();
  await cloud?.close();
  if (root) rmSync(root, { recursive: true, force: true });
});

const xdotool = (...args) => run('xdotool', args, { env: { ...process.env, DISPLAY: xvfb.display } });
let windowId = null;

/** The whole display as a PNG in $ZARN_E2E_SCREENSHOTS when it is set (for review, not compared). */
async function shootDisplay(name) {
  const folder = process.env.ZARN_E2E_SCREENSHOTS;
  if (folder) await run('import', ['-window', 'root', join(folder, `${name}.png`)], { env: { ...process.env, DISPLAY: xvfb.display } });
}

/** A real click (XTest) at a spot of the window's page. */
async function clickAt(spot) {
  // Relative to the window itself: the window manager's frame is not part of the page.
  await xdotool('mousemove', '--window', windowId, '--sync', String(spot.x), String(spot.y));
  await new Promise((resolve) => setTimeout(resolve, 300));
  await xdotool('click', '1');
}

test('the main window opens on the display', async () => {
  const found = await waitFor(async () => {
    try {
      const { stdout } = await xdotool('search', '--onlyvisible', '--name', '^Quillomert$');
      return stdout.trim().split('\n')[0] || null;
    } catch {
      return null;
    }
  }, `the main window (program log:\n${programLog})`, 60_000);
  windowId = found;
  const { stdout } = await xdotool('getwindowgeometry', '--shell', found);
  const geometry = Object.fromEntries(stdout.trim().split('\n').map((line) => line.split('=')));
  assert.equal(Number(geometry.WIDTH), SIZE.width);
  assert.equal(Number(geometry.HEIGHT), SIZE.height);
  // The page has asked the backend for its version once its scripts run; give it its first paint.
  await new Promise((resolve) => setTimeout(resolve, 4000));
  await shootDisplay('window-road-1-sign-in');
});

/** Whether `happened` comes true within `ms`; false instead of an error, for steps a slow start may miss. */
const within = (happened, what, ms) => waitFor(happened, what, ms).then(() => true, () => false);

/** Clicks into a field and types `text` over what it holds. */
async function typeInto(spot, text) {
  await clickAt(spot);
  await xdotool('key', 'ctrl+a');
  await xdotool('type', '--delay', '20', text);
}

test('sign-in with the keyboard after a click in the e-mail field', async () => {
  const seen = cloud.control.requests({ role: 'api' }).length;
  // Signed in: the frame reads the user's team from the product API. A machine slow to draw the
  // page may take the first clicks before the fields exist: the user types again.
  const signedIn = () => cloud.control.requests({ role: 'api' }).slice(seen).some((request) => /^\/teams\//.test(request.path));
  let done = false;
  for (let attempt = 0; attempt < 3 && !done; attempt += 1) {
    await typeInto(spots.email, DEFAULT_ACCOUNT.email);
    await typeInto(spots.password, DEFAULT_ACCOUNT.password);
    await shootDisplay('window-road-2-typed');
    await xdotool('key', 'Return');
    done = await within(signedIn, 'the team read after sign-in', 30_000);
  }
  assert.ok(done, `no sign-in (program log:\n${programLog.slice(-4000)})`);
  await new Promise((resolve) => setTimeout(resolve, 3000));
});

test('the account menu, opened with the pointer, switches the page to French', async () => {
  const seen = cloud.control.requests({ role: 'api' }).length;
  // The page starts again in French: its next product requests ask for French.
  const french = () => cloud.control.requests({ role: 'api' }).slice(seen).some((request) => request.headers['accept-language'] === 'fr');
  let done = false;
  for (let attempt = 0; attempt < 3 && !done; attempt += 1) {
    await clickAt(spots.account);
    await new Promise((resolve) => setTimeout(resolve, 800));
    await shootDisplay('window-road-3-menu');
    await clickAt(spots.french);
    done = await within(french, 'a product request in French after the switch', 30_000);
    if (!done) await xdotool('key', 'Escape');
  }
  assert.ok(done, 'the page did not switch to French');
  await new Promise((resolve) => setTimeout(resolve, 4000));
  await shootDisplay('window-road-4-french');
});

test('the record button starts a recording, and again stops it; the recording is uploaded', async () => {
  const uploads = cloud.control.uploads().length;
  // The recorder bar counts down, then the recording runs into the settings' folder (Documents/QZX);
  // the rail's button then stops it. Only a click that started nothing is repeated.
  const recordings = () => {
    try {
      return readdirSync(join(home, 'Documents', 'QZX')).some((name) => name.endsWith('.wav'));
    } catch {
      return false;
    }
  };
  let started = false;
  for (let attempt = 0; attempt < 3 && !started; attempt += 1) {
    await clickAt(spots.record);
    started = await within(recordings, 'the recording file', 30_000);
  }
  assert.ok(started, `no recording started (program log:\n${programLog.slice(-4000)})`);
  await new Promise((resolve) => setTimeout(resolve, 3000));
  await shootDisplay('window-road-5-recording');
  await clickAt(spots.record);
  const upload = await waitFor(() => cloud.control.uploads()[uploads], `the recording's upload (program log:\n${programLog.slice(-4000)})`, 90_000);
  assert.ok(upload.file.size > 44, JSON.stringify(upload.file));
});
