// The pages the browser test opens besides the program's own:
//
// - The harness page: the main window's own page, loaded from the test shell with the window's key,
//   whose scripts are replaced by the page module (src/ipc/index.ts, bundled here by Vite from
//   harness-entry.js), exposed as `window.ipc`. The document, its address, its content security
//   policy and its cookie are the real ones; only its code is the test's, so every call and the events
//   socket go to the test shell exactly as they would from the program's own page.
// - A foreign origin: a second loopback HTTP server whose page tries to reach the test shell.

import { createServer } from 'node:http';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';

const webDir = fileURLToPath(new URL('..', import.meta.url));

/** The page module and harness-entry.js as one ES module, built in memory. */
export async function bundlePageModule() {
  const result = await build({
    configFile: false,
    root: webDir,
    logLevel: 'silent',
    build: {
      // In memory only: nothing of the web build's output is touched.
      write: false,
      emptyOutDir: false,
      copyPublicDir: false,
      minify: false,
      lib: { entry: `${webDir}e2e/harness-entry.js`, formats: ['es'], fileName: 'harness' },
    },
  });
  const outputs = Array.isArray(result) ? result : [result];
  const chunk = outputs[0].output.find((item) => item.type === 'chunk' && item.isEntry);
  if (!chunk) throw new Error('vite produced no entry chunk for the harness');
  return chunk.code;
}

/**
 * Opens the window whose page address is `windowUrl` (it carries the key) with the harness in place
 * of the page's scripts.
 * @param {import('playwright-core').BrowserContext} context
 */
export async function openHarness(context, windowUrl, bundle) {
  const { origin } = new URL(windowUrl);
  const page = await context.newPage();
  await page.route(
    (url) => url.origin === origin && url.pathname.startsWith('/assets/') && url.pathname.endsWith('.js'),
    (route) => route.fulfill({ status: 200, contentType: 'text/javascript', body: bundle }),
  );
  await page.goto(windowUrl);
  await page.waitForFunction(() => window.ipc !== undefined, null, { timeout: 10_000 });
  // Interception would route every later call through this process too.
  await page.unrouteAll();
  return page;
}

/** A second origin on the loopback interface; its one page is `/foreign.html`. */
export async function startForeignOrigin() {
  const server = createServer((request, response) => {
    if (request.url === '/foreign.html') {
      response.writeHead(200, { 'Content-Type': 'text/html' });
      response.end('<!doctype html><meta charset="utf-8"><title>foreign</title><p>another site</p>');
    } else {
      response.writeHead(404);
      response.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
