// The browser test of the web interface's bridge: headless Chromium drives the page module against
// zarn-test-shell, whose bridge reaches "api.zarn.dev" on a loopback HTTPS server through its test
// route (a CA of this run, connect-to), so the shipped network policy is used unchanged.
//
//   node web/e2e/brand-run.mjs <path of zarn-test-shell>
//
// It covers: brand_http to the declared host; a drop of three files whose middle one is missing
// (one "brand://file-drop" with two entries); brand_upload of a dropped file, parsed by busboy, with
// the caller's Content-Type left out; a third concurrent upload of a picked file waiting while the
// server holds two; brand_download_url making "report (1).pdf" beside "report.pdf"; a scripted pick
// then brand_read_picked_file; a path that was never picked; and redirects whose Location two URL
// parsers could read differently, each of which must reach the host the guard named or be refused
// (every other name the table uses has a loopback listener of its own that counts connections).
// Exit code 77 (CTest: skipped) when /usr/bin/chromium is missing.

import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const { testShellPathOrExit, launchChromium } = await import('./browser.mjs');
const executable = testShellPathOrExit('web/e2e/brand-run.mjs');

const { test, before, after } = await import('node:test');
const assert = (await import('node:assert/strict')).default;
const { chromium } = await import('playwright-core');
const { startTestShell } = await import('./test-shell.mjs');
const { bundlePageModule, openHarness } = await import('./pages.mjs');
const { startBrandServer, startConnectionRecorder } = await import('./brand-server.mjs');

let shell;
let server;
// Listeners for names the bridge must never reach, by name.
const undeclared = {};
let context;
let bundle;
let page;
const home = mkdtempSync(join(tmpdir(), 'zarn-e2e-brand-home-'));
const files = join(home, 'files');
const downloads = join(home, 'Downloads');

before(async () => {
  mkdirSync(files);
  mkdirSync(downloads);
  mkdirSync(join(home, '.config'));
  writeFileSync(join(home, '.config', 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
  writeFileSync(join(files, 'first.txt'), 'first file');
  writeFileSync(join(files, 'third.wav'), 'RIFF third');
  writeFileSync(join(files, 'picked.bin'), Buffer.from([0, 1, 2, 250, 251, 252]));
  writeFileSync(join(files, 'never.txt'), 'not picked');
  writeFileSync(join(downloads, 'report.pdf'), 'the old report');

  server = await startBrandServer();
  for (const name of ['evil.example', 'xn--pi-6kc.zarn.dev']) undeclared[name] = await startConnectionRecorder();
  const connectTo = [[server.hostName, server.port], [`${server.hostName}.`, server.port]];
  for (const [name, recorder] of Object.entries(undeclared)) connectTo.push([name, recorder.port], [`${name}.`, recorder.port]);
  [shell, bundle] = await Promise.all([
    startTestShell(executable, {
      args: ['--test-ca', server.caFile, ...connectTo.flatMap(([name, port]) => ['--connect-to', `${name}:443=${port}`])],
      env: { HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_DATA_HOME: join(home, 'data'), XDG_STATE_HOME: join(home, 'state') },
    }),
    bundlePageModule(),
  ]);
  const userDataDir = join(home, 'chromium');
  context = await launchChromium(chromium, userDataDir);
  page = await openHarness(context, shell.ready.windows.main, bundle);
});

after(async () => {
  await context?.close();
  server?.releaseAll();
  await server?.close();
  await Promise.all(Object.values(undeclared).map((recorder) => recorder.close()));
  if (shell) {
    const outcome = await shell.stop();
    assert.deepEqual(outcome, { code: 0, signal: null }, `zarn-test-shell ended badly:\n${shell.log()}`);
  }
  rmSync(home, { recursive: true, force: true });
});

// Runs `body` in the page with the page module's invoke; errors come back as their text.
const inPage = (body, arg) =>
  page.evaluate(
    async ([source, value]) => {
      const { invoke, listen } = window.ipc;
      const attempt = async (command, args) => {
        try {
          return { ok: await invoke(command, args) };
        } catch (error) {
          return { error: String(error) };
        }
      };
      // eslint-disable-next-line no-new-func
      return new Function('invoke', 'listen', 'attempt', 'value', `return (async () => { ${source} })();`)(invoke, listen, attempt, value);
    },
    [body, arg],
  );

test('the installed policy lets the page reach the declared host and refuses others', async () => {
  const outcome = await inPage(`
    return {
      hello: await attempt('brand_http', { req: { method: 'get', url: 'https://api.zarn.dev/hello', headers: {} } }),
      undeclared: await attempt('brand_http', { req: { method: 'GET', url: 'https://elsewhere.example/' } }),
      loopback: await attempt('brand_http', { req: { method: 'GET', url: 'http://127.0.0.1:1/' } }),
    };
  `);
  assert.deepEqual(outcome.hello, { ok: { status: 200, body: 'hi' } });
  assert.deepEqual(outcome.undeclared, { error: 'brand_net: host not allowed: elsewhere.example' });
  assert.deepEqual(outcome.loopback, { error: 'brand_net: private or loopback destination refused: 127.0.0.1' });
  assert.match(shell.log(), /brand_net policy: 5 declared host\(s\), private destinations refused/);
});

test('a drop registers the files that exist, and one of them uploads as a multipart form', async () => {
  const dropped = [join(files, 'first.txt'), join(files, 'missing.txt'), join(files, 'third.wav')];
  const outcome = await inPage(`
    const drops = [];
    await listen('brand://file-drop', (event) => drops.push(event.payload));
    await invoke('test:drop_files', { paths: value });
    const deadline = Date.now() + 5000;
    while (drops.length === 0 && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 10));
    await new Promise((resolve) => setTimeout(resolve, 200));
    const upload = await attempt('brand_upload', { req: {
      url: 'https://api.zarn.dev/upload',
      headers: { 'Content-Type': 'text/plain', 'X-Trace': 'e2e' },
      fields: { title: 'Weekly sync' },
      files: [
        { field: 'recording', filename: 'third.wav', content_type: 'audio/wav', path: drops[0]?.[1]?.path },
        { field: 'notes', filename: 'notes.txt', content_base64: btoa('in memory') },
      ],
    } });
    return { drops, upload };
  `, dropped);
  assert.equal(outcome.drops.length, 1, JSON.stringify(outcome.drops));
  assert.deepEqual(outcome.drops[0].map((file) => file.name), ['first.txt', 'third.wav']);
  assert.ok(outcome.upload.ok, JSON.stringify(outcome.upload));
  assert.equal(outcome.upload.ok.status, 201);
  const form = server.uploads.at(-1);
  assert.equal(form.method, 'POST');
  assert.match(form.contentType, /^multipart\/form-data; boundary=/);
  assert.deepEqual(form.fields, { title: 'Weekly sync' });
  assert.deepEqual(
    form.files.map(({ name, filename, mimeType, content }) => ({ name, filename, mimeType, content })),
    [
      { name: 'recording', filename: 'third.wav', mimeType: 'audio/wav', content: 'RIFF third' },
      // busboy reports text/plain for a part that names no type.
      { name: 'notes', filename: 'notes.txt', mimeType: 'text/plain', content: 'in memory' },
    ],
  );
  assert.deepEqual(JSON.parse(outcome.upload.ok.body).fields, { title: 'Weekly sync' });
});

test('a third concurrent upload of a picked file waits while the server holds two', async () => {
  const path = join(files, 'first.txt');
  const started = inPage(`
    const [{ path }] = await new Promise((resolve) => {
      listen('brand://file-drop', (event) => resolve(event.payload));
      invoke('test:drop_files', { paths: [value] });
    });
    const upload = (n) => attempt('brand_upload', { req: { url: 'https://api.zarn.dev/hold/' + n,
      files: [{ field: 'f', filename: 'first.txt', path }] } });
    return Promise.all([upload(1), upload(2), upload(3)]);
  `, path);
  const waitFor = async (condition, what, limitMs = 10_000) => {
    const deadline = Date.now() + limitMs;
    while (!condition()) {
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
  };
  await waitFor(() => server.heldCount() >= 2, 'two held uploads');
  await new Promise((resolve) => setTimeout(resolve, 500));
  assert.equal(server.heldCount(), 2, 'the third upload went out while two held the gate');
  server.releaseOne();
  await waitFor(() => server.heldCount() === 3, 'the third upload');
  server.releaseAll();
  const answers = await started;
  assert.deepEqual(answers.map((answer) => answer.ok?.status), [200, 200, 200]);
});

test('a download beside an existing file takes a fresh name', async () => {
  const outcome = await inPage(`
    return attempt('brand_download_url', { url: 'https://api.zarn.dev/report.pdf', headers: {}, suggestedName: '../report.pdf' });
  `);
  assert.deepEqual(outcome, { ok: join(downloads, 'report (1).pdf') });
  assert.equal(readFileSync(join(downloads, 'report (1).pdf'), 'utf8'), '%PDF-1.7 report');
  assert.equal(readFileSync(join(downloads, 'report.pdf'), 'utf8'), 'the old report');
});

test('a scripted pick can be read back, a path never picked cannot', async () => {
  const outcome = await inPage(`
    await invoke('test:script_open_dialog', { paths: [value.picked] });
    const picked = await attempt('brand_pick_files', { filters: [{ name: 'Binary', extensions: ['bin'] }] });
    const read = await attempt('brand_read_picked_file', { path: picked.ok?.[0]?.path });
    const never = await attempt('brand_read_picked_file', { path: value.never });
    const neverUpload = await attempt('brand_upload', { req: { url: 'https://api.zarn.dev/upload',
      files: [{ field: 'f', filename: 'never.txt', path: value.never }] } });
    return { picked, read, never, neverUpload };
  `, { picked: join(files, 'picked.bin'), never: join(files, 'never.txt') });
  assert.deepEqual(outcome.picked, { ok: [{ path: join(files, 'picked.bin'), name: 'picked.bin' }] });
  assert.deepEqual(outcome.read, { ok: Buffer.from([0, 1, 2, 250, 251, 252]).toString('base64') });
  const refusal = `brand_upload: path not picked via brand_pick_files: ${join(files, 'never.txt')}`;
  assert.deepEqual(outcome.never, { error: refusal });
  assert.deepEqual(outcome.neverUpload, { error: refusal });
});

test('a redirect goes where the guard read its Location, or nowhere', async () => {
  // Each row: the Location that /jump/N answers a POST with (307 keeps the method, the body and
  // the headers), and the request target it must land on at api.zarn.dev, or null when the guard
  // (or, where refusedBy says so, the HTTP client) refuses it. Where the guard reads api.zarn.dev, a parser that treats "\" as part of a user name
  // would read evil.example.
  const rows = [
    { location: 'https://api.zarn.dev\\@evil.example/land1', lands: '/@evil.example/land1' },
    { location: 'https://api.zarn.dev\\\\@evil.example/land2', lands: '//@evil.example/land2' },
    { location: 'https://api.zarn.dev\\:x@evil.example/land3', lands: '/:x@evil.example/land3' },
    // Tabs and line feeds are removed wherever they are, so this one names evil.example.
    { location: 'https://api.zarn.dev\t@evil.example/land4', lands: null },
    { location: 'https://api.za\trn.dev/land4b', lands: '/land4b' },
    // A bare line feed ends the header line there, and libcurl refuses the rest as a header
    // without a colon; a folded continuation joins it with a space, which puts the host after "@".
    { location: 'https://api.zarn.dev\n@evil.example/land5', lands: null, refusedBy: 'client' },
    { location: 'https://api.zarn.dev\n @evil.example/land5b', lands: null },
    { location: '//evil.example/land6', lands: null },
    { location: 'https://user:pass@evil.example/land7', lands: null },
    { location: 'https://evil.example@api.zarn.dev/land7b', lands: '/land7b' },
    { location: 'https://api.zarn.dev%40evil.example/land8', lands: null },
    { location: 'https://api.zarn.dev%5C@evil.example/land9', lands: null },
    { location: 'HTTPS://api.zarn.dev/land10', lands: '/land10' },
    { location: 'HTTPS://evil.example/land10b', lands: null },
    // Cyrillic а in place of the Latin a: xn--pi-6kc.zarn.dev, which is not declared.
    { location: 'https://\u0430pi.zarn.dev/land11', lands: null },
    { location: 'https://api.zarn.dev./land12', lands: '/land12' },
    { location: 'https://evil.example./land12b', lands: null },
  ];
  rows.forEach((row, index) => server.redirects.set(`/jump/${index}`, row.location));
  const outcomes = await inPage(`
    const outcomes = [];
    for (let index = 0; index < value; index += 1) {
      outcomes.push(await attempt('brand_http', { req: { method: 'POST', url: 'https://api.zarn.dev/jump/' + index,
        headers: { 'X-Secret': 'secret-' + index, 'Content-Type': 'text/plain' }, body: 'body-' + index } }));
    }
    return outcomes;
  `, rows.length);

  rows.forEach((row, index) => {
    const what = `${JSON.stringify(row.location)}: ${JSON.stringify(outcomes[index])}`;
    const landed = server.landings.filter((landing) => landing.secret === `secret-${index}`);
    if (row.lands === null) {
      const refusal = row.refusedBy === 'client'
        ? /^brand_net: request failed: /
        : /^brand_net: request failed: follow redirect from https:\/\/api\.zarn\.dev:443: brand_net: /;
      assert.match(outcomes[index].error ?? '', refusal, what);
      assert.deepEqual(landed, [], what);
    } else {
      assert.equal(outcomes[index].ok?.status, 404, what);
      assert.deepEqual(landed.map(({ target, method, body }) => ({ target, method, body })),
        [{ target: row.lands, method: 'POST', body: `body-${index}` }], what);
      assert.match(landed[0].host, /^api\.zarn\.dev\.?$/, what);
    }
  });
  for (const [name, recorder] of Object.entries(undeclared)) assert.equal(recorder.connections(), 0, `${name} was contacted`);
});
