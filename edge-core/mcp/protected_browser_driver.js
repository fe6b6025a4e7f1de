// The protected-browser driver: an MCP server over standard input and output that drives one
// Chromium through Playwright to fill one login form with values that arrive only on its private
// channel (file descriptor 2). Run as: node -e <this script> -- <configuration JSON>.
// Tool results carry status fields only; every failure closes the session and the browser and
// gives the same neutral result.
'use strict';

// Nothing may ever reach descriptor 2: it is the private channel, not a diagnostic stream. Replace
// the error stream before anything can use it, and silence what would print there.
const { Writable } = require('stream');
const discard = new Writable({ write(_chunk, _encoding, done) { done(); } });
Object.defineProperty(process, 'stderr', { configurable: true, enumerable: true, get: () => discard });
for (const name of ['error', 'warn', 'trace', 'debug', 'info', 'log'])
  console[name] = () => {};
process.emitWarning = () => {};

const net = require('net');
const fs = require('fs');
const crypto = require('crypto');

const operationLimit = 15000;
const idleLimit = 300000;
const maxCredentialBytes = 65536;
const maxMcpInputBytes = 2097152;
const maxPrivateInputBytes = 1048576;
const maxWaitingMessages = 32;
const failureText = 'protected browser operation failed';
const debianChromium = '/usr/bin/chromium';

// The state is declared before anything can fail, so that the shutdown sees it.
let browser = null;
let session = null;
let timer = null;
let closing = null;
let shuttingDown = false;
function shutdown() {
  if (shuttingDown) return;
  shuttingDown = true;
  const finish = () => process.exit(0);
  close().then(finish, finish);
}
process.on('uncaughtException', shutdown);
process.on('unhandledRejection', shutdown);
process.on('SIGTERM', shutdown);
process.on('SIGINT', shutdown);

const config = JSON.parse(process.argv[1]);
const playwright = require(config.playwright_module);
const chromium = playwright.chromium;

// Playwright looks for a browser it downloaded itself; where there is none, Debian's Chromium.
function executablePath() {
  try {
    const own = chromium.executablePath();
    if (own && fs.existsSync(own)) return undefined;
  } catch (_) { /* no browser of its own */ }
  return debianChromium;
}


function fail(text) { throw new Error(text); }

function exactUrl(text) {
  let url;
  try { url = new URL(text); } catch (_) { fail('invalid destination'); }
  if (url.protocol !== 'https:' || url.username !== '' || url.password !== '' || url.hash !== '')
    fail('invalid destination');
  return url;
}

function close() {
  if (closing) return closing.promise;
  if (timer) { clearTimeout(timer); timer = null; }
  const taken = session;
  const takenBrowser = browser;
  session = null;
  if (taken && taken.deliver) {
    const deliver = taken.deliver;
    taken.deliver = null;
    deliver(null);
  }
  const record = {};
  record.promise = (async () => {
    if (taken && taken.context) await taken.context.close();
    if (takenBrowser) await takenBrowser.close();
    if (browser === takenBrowser) browser = null;
  })();
  closing = record;
  // A close that failed stays the answer of every later close.
  record.promise.then(() => { if (closing === record) closing = null; }, () => {});
  return record.promise;
}

function touch() {
  if (timer) clearTimeout(timer);
  timer = setTimeout(() => { timer = null; close().catch(shutdown); }, idleLimit);
}

async function instance(policy) {
  if (browser) return browser;
  const args = [];
  const pins = config.certificate_spki || [];
  if (pins.length > 0) args.push('--ignore-certificate-errors-spki-list=' + pins.join(','));
  const host = exactUrl(policy.origin).hostname;
  const address = typeof policy.address === 'string' ? policy.address : '';
  const family = net.isIP(address);
  if (family === 0) fail('invalid pinned destination');
  const target = family === 6 ? '[' + address + ']' : address;
  args.push('--host-resolver-rules=MAP ' + host + ' ' + target, '--no-proxy-server', '--disable-quic');
  const options = { headless: config.headless, args, timeout: operationLimit };
  const path = executablePath();
  if (path) options.executablePath = path;
  browser = await chromium.launch(options);
  return browser;
}

function checkPolicy(policy) {
  if (!policy || typeof policy !== 'object') fail('invalid destination');
  const origin = exactUrl(policy.origin).origin;
  if (exactUrl(policy.page_url).origin !== origin || exactUrl(policy.submit_url).origin !== origin)
    fail('invalid destination');
  if (!Array.isArray(policy.bindings) || policy.bindings.length < 1 || policy.bindings.length > 4)
    fail('invalid bindings');
  if (!Array.isArray(policy.actions) || policy.actions.length > 16) fail('invalid actions');
  return origin;
}

function allowedRequest(text, method, current) {
  const url = exactUrl(text);
  if (url.origin !== current.origin) return false;
  if (method === 'GET' || method === 'HEAD') return true;
  return method === 'POST' && url.href === exactUrl(current.policy.submit_url).href;
}

function validForm(policy) {
  const forms = document.querySelectorAll(policy.form_selector);
  if (forms.length !== 1) return false;
  const form = forms[0];
  if (!(form instanceof HTMLFormElement)) return false;
  if ((form.getAttribute('method') || 'get').toLowerCase() !== 'post') return false;
  if (form.action !== new URL(policy.submit_url).href) return false;
  const target = form.getAttribute('target') || '';
  if (target !== '' && target !== '_self') return false;
  const taken = new Set();
  for (const binding of policy.bindings) {
    const matches = form.querySelectorAll(binding.selector);
    if (matches.length !== 1) return false;
    const input = matches[0];
    if (!(input instanceof HTMLInputElement)) return false;
    if (!['text', 'email', 'password'].includes(input.type)) return false;
    if (input.form !== form || input.disabled || input.readOnly || taken.has(input)) return false;
    taken.add(input);
  }
  return true;
}

async function checkForm(page, policy) {
  return await page.evaluate(validForm, {
    form_selector: policy.form_selector, submit_url: policy.submit_url, bindings: policy.bindings,
  });
}

async function protectResponses(page, current) {
  const cdp = await page.context().newCDPSession(page);
  const header = {
    name: 'Content-Security-Policy',
    value: 'connect-src ' + current.origin + '; form-action ' + current.origin
      + "; frame-src 'none'; worker-src 'none'; object-src 'none'; sandbox allow-scripts allow-forms allow-same-origin",
  };
  cdp.on('Fetch.requestPaused', async (event) => {
    try {
      const status = event.responseStatusCode;
      const headers = event.responseHeaders || [];
      const location = headers.find((entry) => entry.name.toLowerCase() === 'location');
      if (status >= 300 && status <= 399 && location) {
        const next = new URL(location.value, event.request.url).href;
        const method = status === 303 || ((status === 301 || status === 302) && event.request.method === 'POST')
          ? 'GET' : event.request.method;
        if (!allowedRequest(next, method, current)) {
          await cdp.send('Fetch.failRequest', { requestId: event.requestId, errorReason: 'BlockedByClient' });
          await close();
          return;
        }
      }
      if (status === undefined || event.responseErrorReason) {
        await cdp.send('Fetch.failRequest', { requestId: event.requestId, errorReason: 'BlockedByClient' });
        return;
      }
      await cdp.send('Fetch.continueResponse', {
        requestId: event.requestId, responseCode: status, responseHeaders: headers.concat([header]),
      });
    } catch (_) {
      close().catch(shutdown);
    }
  });
  await cdp.send('Fetch.enable', { patterns: [{ urlPattern: '*', requestStage: 'Response' }] });
}

async function prepare(policy) {
  const origin = checkPolicy(policy);
  await close();
  const launched = await instance(policy);
  const context = await launched.newContext({ serviceWorkers: 'block', acceptDownloads: false });
  const current = { id: crypto.randomUUID(), context, policy, origin, submitted: false, page: null };
  current.values = new Promise((resolve) => { current.deliver = resolve; });
  session = current;
  touch();
  await context.route('**/*', async (route, request) => {
    let allowed = false;
    try { allowed = allowedRequest(request.url(), request.method(), current); } catch (_) { allowed = false; }
    try {
      if (allowed) await route.continue(); else await route.abort();
    } catch (_) { /* the request is gone */ }
  });
  if (typeof context.routeWebSocket === 'function')
    await context.routeWebSocket(/.*/, (socket) => { socket.close().catch(() => {}); });
  const page = await context.newPage();
  current.page = page;
  context.on('page', (other) => { if (other !== page) other.close().catch(() => {}); });
  await protectResponses(page, current);
  page.setDefaultTimeout(operationLimit);
  page.setDefaultNavigationTimeout(operationLimit);
  const response = await page.goto(policy.page_url, { waitUntil: 'domcontentloaded' });
  if (session !== current || page.url() !== policy.page_url || !response || response.status() >= 400
    || !(await checkForm(page, policy))) {
    await close();
    fail('form unavailable');
  }
  return { ready: true, session: current.id };
}

function active(id) {
  if (!session || session.id !== id) fail('session unavailable');
  touch();
  return session;
}

async function submit(args) {
  const current = active(args.session);
  const values = await current.values;
  current.values = Promise.resolve(null);
  if (!values || session !== current) fail('credential channel unavailable');
  const policy = current.policy;
  const page = current.page;
  if (page.url() !== policy.page_url || !(await checkForm(page, policy))) fail('form changed');
  for (const binding of policy.bindings) {
    const value = values[binding.field];
    if (typeof value !== 'string' || value.length === 0 || Buffer.byteLength(value, 'utf8') > maxCredentialBytes)
      fail('invalid credential');
  }
  const form = page.locator(policy.form_selector);
  for (const binding of policy.bindings) {
    if (session !== current || page.url() !== policy.page_url) fail('page changed');
    await form.locator(binding.selector).fill(values[binding.field]);
  }
  if (session !== current || page.url() !== policy.page_url || !(await checkForm(page, policy))) fail('form changed');
  const submitUrl = policy.submit_url;
  const [response] = await Promise.all([
    page.waitForResponse((r) => r.url() === submitUrl && r.request().method() === 'POST', { timeout: operationLimit }),
    form.evaluate((element) => element.requestSubmit()),
  ]);
  current.submitted = true;
  return { submitted: true, status: response.status() };
}

async function action(args) {
  const current = active(args.session);
  const wanted = current.policy.actions.find((entry) => entry && entry.name === args.action);
  let sameOrigin = false;
  try { sameOrigin = exactUrl(current.page.url()).origin === current.origin; } catch (_) { sameOrigin = false; }
  if (!current.submitted || !wanted || !sameOrigin) fail('action not permitted');
  await current.page.locator(wanted.selector).click();
  return { performed: true };
}

const tools = {
  __edge_browser_prepare: (args) => prepare(args),
  __edge_browser_submit: (args) => submit(args),
  __edge_browser_action: (args) => action(args),
  __edge_browser_status: async (args) => {
    const current = active(args.session);
    return { active: true, submitted: current.submitted };
  },
  __edge_browser_close: async () => { await close(); return { closed: true }; },
};

function send(message) {
  process.stdout.write(JSON.stringify(message) + '\n');
}

async function dispatch(message) {
  const params = message.params && typeof message.params === 'object' ? message.params : {};
  switch (message.method) {
  case 'initialize':
    return {
      protocolVersion: typeof params.protocolVersion === 'string' ? params.protocolVersion : '2025-06-18',
      capabilities: { tools: {} },
      serverInfo: { name: 'edge-protected-browser', version: '1' },
    };
  case 'ping':
    return {};
  case 'tools/list':
    return { tools: Object.keys(tools).map((name) => ({ name, inputSchema: { type: 'object', additionalProperties: true } })) };
  case 'tools/call': {
    const tool = Object.prototype.hasOwnProperty.call(tools, params.name) ? tools[params.name] : null;
    if (!tool) fail('unsupported operation');
    const args = params.arguments && typeof params.arguments === 'object' ? params.arguments : {};
    const value = await tool(args);
    return { content: [{ type: 'text', text: JSON.stringify(value) }], isError: false };
  }
  default:
    fail('unsupported method');
  }
}

async function handle(message) {
  if (message.method === 'notifications/cancelled') { await close(); return; }
  if (message.id === undefined || message.id === null) return;
  let result;
  try {
    result = await dispatch(message);
  } catch (_) {
    await close();
    result = { content: [{ type: 'text', text: failureText }], isError: true };
  }
  send({ jsonrpc: '2.0', id: message.id, result });
}

let input = '';
let waiting = 0;
let chain = Promise.resolve();
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => {
  input += chunk;
  if (Buffer.byteLength(input, 'utf8') > maxMcpInputBytes) { shutdown(); return; }
  let end;
  while ((end = input.indexOf('\n')) >= 0) {
    const line = input.slice(0, end);
    input = input.slice(end + 1);
    let message;
    try { message = JSON.parse(line); } catch (_) { continue; }
    if (!message || typeof message !== 'object') continue;
    if (message.method === 'notifications/cancelled') { close().catch(shutdown); continue; }
    waiting += 1;
    if (waiting > maxWaitingMessages) { shutdown(); return; }
    chain = chain.then(() => handle(message)).then(() => { waiting -= 1; }, shutdown);
  }
});
process.stdin.on('end', shutdown);
process.stdin.on('error', shutdown);

const privateChannel = new net.Socket({ fd: 2, readable: true, writable: false });
let privateInput = '';
privateChannel.setEncoding('utf8');
privateChannel.on('data', (chunk) => {
  privateInput += chunk;
  if (Buffer.byteLength(privateInput, 'utf8') > maxPrivateInputBytes) { shutdown(); return; }
  let end;
  while ((end = privateInput.indexOf('\n')) >= 0) {
    const line = privateInput.slice(0, end);
    privateInput = privateInput.slice(end + 1);
    let parsed;
    try { parsed = JSON.parse(line); } catch (_) { shutdown(); return; }
    if (!parsed || typeof parsed !== 'object' || !session || parsed.session !== session.id || !session.deliver) {
      shutdown();
      return;
    }
    const deliver = session.deliver;
    session.deliver = null;
    deliver(parsed.values);
  }
});
privateChannel.on('end', shutdown);
privateChannel.on('error', shutdown);
