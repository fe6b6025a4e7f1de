// The protected-browser driver script against a fake Playwright: its MCP answers, its limits, its
// private channel rules and its idle expiry (with scaled timers). Every run also checks that the
// driver never writes to its descriptor 2, the private channel.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const script = fs.readFileSync(path.join(here, '../../../edge-core/mcp/protected_browser_driver.js'), 'utf8');
const fakeModule = path.join(here, 'fake-playwright');

const origin = 'https://login.example.test';
const policy = (extra = {}) => ({
  origin, page_url: origin + '/login', submit_url: origin + '/session', form_selector: '#f',
  bindings: [{ field: 'user', selector: '#u' }, { field: 'pass', selector: '#p' }], actions: [{ name: 'next', selector: '#n' }],
  address: '127.0.0.1', ...extra,
});

function startDriver({ config = {}, env = {}, timeScale } = {}) {
  const log = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'zarn-driver-')), 'playwright.log');
  const options = { playwright_module: fakeModule, headless: true, certificate_spki: [], ...config };
  const args = [];
  if (timeScale) args.push('--require', path.join(here, 'scale_timers.cjs'));
  args.push('-e', script, '--', JSON.stringify(options));
  const child = spawn(process.execPath, args, {
    stdio: ['pipe', 'pipe', 'pipe'],
    env: { ...process.env, FAKE_PLAYWRIGHT_LOG: log, ZARN_DRIVER_TIME_SCALE: String(timeScale || 1), ...env },
  });
  const driver = { child, log, fd2: '', answers: new Map(), nextId: 1 };
  child.stdio[2].on('data', (data) => { driver.fd2 += data; });
  let buffer = '';
  child.stdout.on('data', (data) => {
    buffer += data;
    let end;
    while ((end = buffer.indexOf('\n')) >= 0) {
      const message = JSON.parse(buffer.slice(0, end));
      buffer = buffer.slice(end + 1);
      driver.answers.get(message.id)?.(message);
    }
  });
  driver.exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  driver.request = (method, params) => {
    const id = driver.nextId++;
    const answered = new Promise((resolve) => driver.answers.set(id, resolve));
    child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n');
    return Promise.race([answered, driver.exited.then(() => null)]);
  };
  driver.tool = async (name, args) => {
    const answer = await driver.request('tools/call', { name, arguments: args });
    if (!answer) return null;
    const result = answer.result;
    return result.isError ? { failed: result.content[0].text } : JSON.parse(result.content[0].text);
  };
  driver.writePrivate = (line) => child.stdio[2].write(line + '\n');
  driver.entries = () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []);
  driver.end = async () => { child.stdin.end(); const code = await driver.exited; assert.equal(driver.fd2, '', 'nothing on descriptor 2'); return code; };
  return driver;
}

const failure = { failed: 'protected browser operation failed' };

test('initialize, tools/list and other methods', async () => {
  const driver = startDriver();
  const asked = await driver.request('initialize', { protocolVersion: '2025-11-25' });
  assert.equal(asked.result.protocolVersion, '2025-11-25');
  assert.deepEqual(asked.result.serverInfo, { name: 'edge-protected-browser', version: '1' });
  const plain = await driver.request('initialize', {});
  assert.equal(plain.result.protocolVersion, '2025-06-18');
  const listed = await driver.request('tools/list', {});
  assert.deepEqual(listed.result.tools.map((tool) => tool.name),
    ['__edge_browser_prepare', '__edge_browser_submit', '__edge_browser_action', '__edge_browser_status', '__edge_browser_close']);
  assert.deepEqual((await driver.request('ping', {})).result, {});
  const other = await driver.request('resources/list', {});
  assert.deepEqual(other.result, { content: [{ type: 'text', text: 'protected browser operation failed' }], isError: true });
  assert.deepEqual(await driver.tool('__edge_browser_close', {}), { closed: true });
  assert.deepEqual(await driver.tool('unknown_tool', {}), failure);
  assert.equal(await driver.end(), 0);
});

test('prepare, private values, submit, action, status; launch arguments', async () => {
  const pin = Buffer.alloc(32, 7).toString('base64');
  const driver = startDriver({ config: { certificate_spki: [pin, pin], headless: false } });
  const prepared = await driver.tool('__edge_browser_prepare', policy({ address: '::1' }));
  assert.equal(prepared.ready, true);
  assert.deepEqual(await driver.tool('__edge_browser_action', { session: prepared.session, action: 'next' }), failure,
    'no action before the submit');
  const again = await driver.tool('__edge_browser_prepare', policy());
  const submitting = driver.tool('__edge_browser_submit', { session: again.session });
  driver.writePrivate(JSON.stringify({ session: again.session, values: { user: 'alice', pass: 'p'.repeat(65536) } }));
  assert.deepEqual(await submitting, { submitted: true, status: 201 });
  assert.deepEqual(await driver.tool('__edge_browser_status', { session: again.session }), { active: true, submitted: true });
  assert.deepEqual(await driver.tool('__edge_browser_action', { session: again.session, action: 'next' }), { performed: true });
  assert.deepEqual(await driver.tool('__edge_browser_submit', { session: again.session }), failure, 'values are used once');
  assert.deepEqual(await driver.tool('__edge_browser_status', { session: again.session }), failure, 'the failure closed it');

  const entries = driver.entries();
  const launch = entries.find((entry) => entry.op === 'launch').options;
  assert.equal(launch.headless, false);
  assert.equal(launch.executablePath, '/usr/bin/chromium', "Debian's Chromium when Playwright has none");
  assert.equal(launch.timeout, 15000);
  assert.deepEqual(launch.args, ['--ignore-certificate-errors-spki-list=' + pin + ',' + pin,
    '--host-resolver-rules=MAP login.example.test [::1]', '--no-proxy-server', '--disable-quic']);
  assert.deepEqual(entries.find((entry) => entry.op === 'context').options, { serviceWorkers: 'block', acceptDownloads: false });
  assert.deepEqual(entries.filter((entry) => entry.op === 'fill').map((entry) => [entry.selector, entry.value.length]),
    [['#u', 5], ['#p', 65536]]);
  assert.equal(await driver.end(), 0);
});

test('credential and policy limits fail without filling anything', async () => {
  const driver = startDriver();
  for (const values of [{ user: 'a', pass: 'p'.repeat(65537) }, { user: '', pass: 'x' }, { user: 'a' }, { user: 'a', pass: 5 }]) {
    const prepared = await driver.tool('__edge_browser_prepare', policy());
    const submitting = driver.tool('__edge_browser_submit', { session: prepared.session });
    driver.writePrivate(JSON.stringify({ session: prepared.session, values }));
    assert.deepEqual(await submitting, failure);
  }
  assert.equal(driver.entries().filter((entry) => entry.op === 'fill').length, 0);
  for (const bad of [policy({ origin: 'http://login.example.test' }), policy({ submit_url: 'https://other.test/session' }),
    policy({ bindings: [] }), policy({ actions: new Array(17).fill({ name: 'a', selector: '#a' }) }), policy({ address: 'host' }),
    policy({ page_url: origin + '/login#frag' })])
    assert.deepEqual(await driver.tool('__edge_browser_prepare', bad), failure);
  assert.equal(await driver.end(), 0);
});

test('an invalid form fails the prepare', async () => {
  const driver = startDriver({ env: { FAKE_PLAYWRIGHT_FORM: 'invalid' } });
  assert.deepEqual(await driver.tool('__edge_browser_prepare', policy()), failure);
  assert.equal(await driver.end(), 0);
});

for (const [name, line] of [
  ['a private line before any prepare', () => JSON.stringify({ session: 'none', values: {} })],
  ['a private line that is not JSON', () => 'not json'],
]) {
  test(`${name} ends the driver`, async () => {
    const driver = startDriver();
    driver.writePrivate(line());
    assert.equal(await driver.exited, 0);
    assert.equal(driver.fd2, '');
  });
}

test('a private line for an old session, or a second one, ends the driver', async () => {
  for (const second of [false, true]) {
    const driver = startDriver();
    const first = await driver.tool('__edge_browser_prepare', policy());
    const current = second ? first : await driver.tool('__edge_browser_prepare', policy());
    driver.writePrivate(JSON.stringify({ session: first.session, values: { user: 'a', pass: 'b' } }));
    if (second) driver.writePrivate(JSON.stringify({ session: first.session, values: { user: 'a', pass: 'b' } }));
    assert.equal(await driver.exited, 0);
    assert.ok(current.session);
    assert.equal(driver.fd2, '');
  }
});

test('the end of the private channel ends the driver', async () => {
  const driver = startDriver();
  driver.child.stdio[2].end();
  assert.equal(await driver.exited, 0);
});

test('33 requests at once end the driver; 32 are handled', async () => {
  for (const count of [32, 33]) {
    const driver = startDriver();
    const burst = [];
    for (let id = 1; id <= count; id++) burst.push(JSON.stringify({ jsonrpc: '2.0', id, method: 'ping' }));
    let answered = 0;
    driver.child.stdout.on('data', (data) => { answered += String(data).split('\n').filter(Boolean).length; });
    driver.child.stdin.write(burst.join('\n') + '\n');
    if (count === 33) {
      assert.equal(await driver.exited, 0);
      assert.ok(answered < 33);
    } else {
      while (answered < 32) await new Promise((resolve) => setTimeout(resolve, 10));
      assert.equal(await driver.end(), 0);
    }
  }
});

test('unread MCP input over 2 MiB ends the driver', async () => {
  const driver = startDriver();
  driver.child.stdin.write('x'.repeat(2097153));
  assert.equal(await driver.exited, 0);
  assert.equal(driver.fd2, '');
});

test('an idle session expires after the idle limit (scaled)', async () => {
  const driver = startDriver({ timeScale: 10000 });
  const prepared = await driver.tool('__edge_browser_prepare', policy());
  assert.equal(prepared.ready, true);
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.deepEqual(await driver.tool('__edge_browser_status', { session: prepared.session }), failure);
  assert.ok(driver.entries().some((entry) => entry.op === 'browser-close'));
  assert.equal(await driver.end(), 0);
});

test('a module that does not load ends the driver silently', async () => {
  const driver = startDriver({ config: { playwright_module: '/nonexistent/playwright' } });
  assert.equal(await driver.exited, 0);
  assert.equal(driver.fd2, '');
});
