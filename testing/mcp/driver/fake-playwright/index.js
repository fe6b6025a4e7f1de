// A stand-in for playwright-core with the few operations the protected-browser driver uses. It
// records what the driver does as JSON lines in FAKE_PLAYWRIGHT_LOG; FAKE_PLAYWRIGHT_FORM=invalid
// makes every form check fail.
'use strict';
const fs = require('fs');

function record(entry) {
  if (process.env.FAKE_PLAYWRIGHT_LOG) fs.appendFileSync(process.env.FAKE_PLAYWRIGHT_LOG, JSON.stringify(entry) + '\n');
}

function makePage(context) {
  let url = 'about:blank';
  let submitted = null;
  const page = {
    context: () => context,
    url: () => url,
    setDefaultTimeout: () => {},
    setDefaultNavigationTimeout: () => {},
    async goto(target) { url = target; record({ op: 'goto', url: target }); return { status: () => 200 }; },
    async evaluate() { return process.env.FAKE_PLAYWRIGHT_FORM !== 'invalid'; },
    locator(selector) {
      return {
        locator(inner) {
          return { async fill(value) { record({ op: 'fill', selector: inner, value }); } };
        },
        async evaluate() { record({ op: 'submit', form: selector }); if (submitted) submitted(); },
        async click() { record({ op: 'click', selector }); },
      };
    },
    waitForResponse(_predicate, options) {
      record({ op: 'wait', timeout: options.timeout });
      return new Promise((resolve) => { submitted = () => resolve({ status: () => 201 }); });
    },
    async close() {},
  };
  return page;
}

function makeContext(options) {
  record({ op: 'context', options });
  const context = {
    async route() {},
    async routeWebSocket() {},
    on() {},
    async newPage() { return makePage(context); },
    async newCDPSession() { return { on() {}, async send(method) { record({ op: 'cdp', method }); } }; },
    async close() { record({ op: 'context-close' }); },
  };
  return context;
}

exports.chromium = {
  executablePath: () => '/nonexistent/fake-playwright/chrome',
  async launch(options) {
    const environment = Object.keys(process.env).filter((name) =>
      /^(PLAYWRIGHT_MCP_|playwright_mcp_)|^(DEBUG|PWDEBUG|NODE_OPTIONS|SSLKEYLOGFILE)$/.test(name)).sort();
    record({ op: 'launch', options, environment });
    return {
      async newContext(contextOptions) { return makeContext(contextOptions); },
      async close() { record({ op: 'browser-close' }); },
    };
  },
};
