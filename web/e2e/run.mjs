// The browser test of the page transport: headless Chromium drives the program's backend behind the
// loopback test shell.
//
//   node web/e2e/run.mjs <path of zarn-test-shell>
//
// It starts zarn-test-shell, opens the main window's page, then drives the page module from a page of
// the shell's origin (pages.mjs): a call and its reply, the error answers, events, a streamed channel,
// a second launch's deep link, and the time of a call's round trip (printed, not judged). A page of
// another origin, given the window's key, must not get a call or the events socket through, and the
// command it aimed at must not have run. Exit code 77 (CTest: skipped) when /usr/bin/chromium is
// missing; scripts/setup installs it.

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const { testShellPathOrExit, launchChromium } = await import('./browser.mjs');
const executable = testShellPathOrExit('web/e2e/run.mjs');

const { test, before, after } = await import('node:test');
const assert = (await import('node:assert/strict')).default;
const { chromium } = await import('playwright-core');
const { startTestShell } = await import('./test-shell.mjs');
const { bundlePageModule, openHarness, startForeignOrigin } = await import('./pages.mjs');

let shell;
let foreign;
let context;
let bundle;
let userDataDir;

before(async () => {
  [shell, bundle, foreign] = await Promise.all([startTestShell(executable), bundlePageModule(), startForeignOrigin()]);
  userDataDir = mkdtempSync(join(tmpdir(), 'zarn-e2e-chromium-'));
  context = await launchChromium(chromium, userDataDir);
});

after(async () => {
  await context?.close();
  await foreign?.close();
  if (userDataDir) rmSync(userDataDir, { recursive: true, force: true });
  if (shell) {
    const outcome = await shell.stop();
    assert.deepEqual(outcome, { code: 0, signal: null }, `zarn-test-shell ended badly:\n${shell.log()}`);
  }
});

const mainUrl = () => shell.ready.windows.main;
const keyOf = (url) => new URL(url).searchParams.get('zarnTestKey');

test('the main window page loads from the test shell and its call is answered by the backend', async () => {
  const page = await context.newPage();
  // Console errors and warnings include policy violations and a failed events socket.
  const problems = [];
  page.on('console', (message) => {
    // A call's status is its answer (the backend may not know the command), not a page problem.
    if (new URL(message.location().url || 'about:blank').pathname.startsWith('/ipc/')) return;
    // This run has no Secret Service: the page logs each failed read of the sign-in session's
    // credential-store entries ("secureStore.get failed") and shows the sign-in screen.
    if (message.text().includes('secureStore.get failed')) return;
    if (message.type() === 'error' || message.type() === 'warning') problems.push(message.text());
  });
  page.on('pageerror', (error) => problems.push(String(error)));
  const sockets = [];
  page.on('websocket', (socket) => sockets.push(socket));
  const answers = [];
  page.on('response', (response) => {
    const url = new URL(response.url());
    if (url.origin === shell.ready.origin) answers.push({ path: url.pathname, status: response.status() });
  });
  const document = await page.goto(mainUrl());
  assert.equal(document.status(), 200);
  // The page's scripts load with the cookie the page load set, without the key in their addresses.
  await page.waitForSelector('[role=status]:not([data-state=connecting])', { timeout: 10_000 });
  const assets = answers.filter((answer) => answer.path.startsWith('/assets/'));
  assert.ok(assets.some((answer) => answer.path.endsWith('.js')), JSON.stringify(answers));
  assert.deepEqual(assets.filter((answer) => answer.status !== 200), []);
  // The page's own call went through the test transport and the backend answered it (whatever the
  // answer: the command's body is not this test's business).
  const version = answers.find((answer) => answer.path === '/ipc/plugin%3Aapp%7Cversion');
  assert.ok(version && [200, 400, 404].includes(version.status), JSON.stringify(answers));
  assert.equal(sockets.length, 1);
  assert.equal(new URL(sockets[0].url()).pathname, '/events');
  assert.equal(sockets[0].isClosed(), false);
  assert.deepEqual(problems, []);
  await page.close();
});

test('a page calls, hears events, streams a channel and gets a deep link through the page module', async () => {
  const page = await openHarness(context, mainUrl(), bundle);
  const outcome = await page.evaluate(async (deepLinkScheme) => {
    const { invoke, listen, emit, Channel } = window.ipc;
    const waitFor = async (condition, what) => {
      const deadline = Date.now() + 5000;
      while (!condition()) {
        if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
        await new Promise((resolve) => setTimeout(resolve, 5));
      }
    };
    const result = {};

    result.echo = await invoke('test:echo', { text: 'héllo', n: 1, outputDir: '/tmp' });

    const errors = [];
    for (const [command, args] of [
      ['test:fail', { message: 'disk full' }],
      ['no_such_command', {}],
      ['plugin:shell|execute', {}],
    ]) {
      try {
        await invoke(command, args);
        errors.push({ command, resolved: true });
      } catch (error) {
        errors.push({ command, status: error.status, message: error.message });
      }
    }
    result.errors = errors;

    const heard = [];
    const unlisten = await listen('e2e:ping', (event) => heard.push(event.payload));
    for (let n = 0; n < 5; n += 1) await invoke('test:emit', { event: 'e2e:ping', payload: { n } });
    await emit('e2e:ping', { n: 5 });
    await waitFor(() => heard.length === 6, 'six events');
    unlisten();
    await invoke('test:emit', { event: 'e2e:ping', payload: { n: 6 } });
    await invoke('test:echo', {});
    result.heard = heard;

    const streamed = [];
    const channel = new Channel((message) => streamed.push(message.index));
    result.streamReply = await invoke('test:stream', { count: 500, onMessage: channel });
    await waitFor(() => channel.released, 'the end of the channel');
    result.streamed = streamed;

    const links = [];
    await listen('deep-link://new-url', (event) => links.push(event.payload));
    await invoke('test:second_launch', { args: ['/usr/bin/zarn-edge', `${deepLinkScheme.toUpperCase()}://auth?code=1`] });
    await invoke('test:second_launch', { args: ['/usr/bin/zarn-edge', 'https://elsewhere.example/'] });
    await waitFor(() => links.length === 1, 'the deep link');
    result.links = links;

    // Round trip of a trivial call: page -> backend -> page.
    const times = [];
    for (let i = 0; i < 300; i += 1) {
      const start = performance.now();
      const reply = await invoke('test:echo', { i });
      times.push(performance.now() - start);
      if (reply.args.i !== i) throw new Error(`call ${i} got the reply of ${reply.args.i}`);
    }
    times.sort((a, b) => a - b);
    result.roundTripMs = {
      calls: times.length,
      mean: times.reduce((sum, t) => sum + t, 0) / times.length,
      p50: times[Math.floor(times.length * 0.5)],
      p95: times[Math.floor(times.length * 0.95)],
    };
    return result;
  }, shell.ready.deepLinkSchemes[0]);

  assert.deepEqual(outcome.echo, { args: { text: 'héllo', n: 1, outputDir: '/tmp' }, window: 'main' });
  assert.deepEqual(outcome.errors, [
    { command: 'test:fail', status: 400, message: 'disk full' },
    { command: 'no_such_command', status: 404, message: 'Command no_such_command not found' },
    { command: 'plugin:shell|execute', status: 403, message: 'Command plugin:shell|execute not allowed by ACL' },
  ]);
  assert.deepEqual(outcome.heard, [0, 1, 2, 3, 4, 5].map((n) => ({ n })));
  assert.equal(outcome.streamReply, 500);
  assert.deepEqual(outcome.streamed, Array.from({ length: 500 }, (_, i) => i));
  assert.deepEqual(outcome.links, [[`${shell.ready.deepLinkSchemes[0]}://auth?code=1`]]);
  const timing = outcome.roundTripMs;
  console.log(
    `invoke round trip (page -> test shell -> page, test:echo): mean ${timing.mean.toFixed(3)} ms, ` +
      `p50 ${timing.p50.toFixed(3)} ms, p95 ${timing.p95.toFixed(3)} ms over ${timing.calls} calls`,
  );
  await page.close();
});

test('a page of another origin holding the key gets no call and no socket through', async () => {
  const harness = await openHarness(context, mainUrl(), bundle);
  const counted = await harness.evaluate(async () => {
    const heard = [];
    window.heard = heard;
    await window.ipc.listen('e2e:after', (event) => heard.push(event.payload));
    return window.ipc.invoke('test:count', {});
  });

  assert.equal(counted, 1);

  const { origin } = shell.ready;
  const intruder = await context.newPage();
  await intruder.goto(`${foreign.origin}/foreign.html`);
  const attempts = await intruder.evaluate(
    async ({ shellOrigin, key }) => {
      const outcome = {};
      // As the page module calls: the browser asks the shell first (preflight), which refuses.
      try {
        const response = await fetch(`${shellOrigin}/ipc/test%3Acount`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'Zarn-Test-Key': key },
          body: '{}',
        });
        outcome.call = `answered ${response.status}`;
      } catch {
        outcome.call = 'blocked';
      }
      // A request the browser sends without asking: it reaches the shell, which refuses it unread.
      const simple = await fetch(`${shellOrigin}/ipc/test%3Acount?zarnTestKey=${key}`, {
        method: 'POST',
        mode: 'no-cors',
        headers: { 'Content-Type': 'text/plain' },
        body: '{}',
      });
      outcome.simple = simple.type;
      outcome.socket = await new Promise((resolve) => {
        const socket = new WebSocket(`${shellOrigin.replace('http:', 'ws:')}/events?zarnTestKey=${key}`);
        socket.onopen = () => {
          socket.close();
          resolve('open');
        };
        socket.onerror = () => resolve('refused');
      });
      return outcome;
    },
    { shellOrigin: origin, key: keyOf(mainUrl()) },
  );
  await intruder.close();
  assert.deepEqual(attempts, { call: 'blocked', simple: 'opaque', socket: 'refused' });

  // The shell refused each of them for its origin, before any key was looked at.
  const refusals = shell
    .log()
    .split('\n')
    .filter((line) => line.includes('the request does not come from a page of this shell'));
  for (const request of ['OPTIONS /ipc/test%3Acount', 'POST /ipc/test%3Acount', 'GET /events']) {
    assert.ok(refusals.some((line) => line.includes(`refused ${request}:`)), `${request} not refused:\n${refusals.join('\n')}`);
  }

  // The command never ran, and the window's own page still has its socket.
  const later = await harness.evaluate(async () => {
    await window.ipc.invoke('test:emit', { event: 'e2e:after', payload: 'still here' });
    const counter = await window.ipc.invoke('test:counter', {});
    const deadline = Date.now() + 5000;
    while (window.heard.length === 0 && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 5));
    return { counter, heard: window.heard };
  });
  assert.deepEqual(later, { counter: counted, heard: ['still here'] });
  await harness.close();
});
