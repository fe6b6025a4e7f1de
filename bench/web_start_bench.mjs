// web_start_bench: how long the main window's page takes from navigation to the signed-in frame, in
// headless Chromium against zarn-test-shell and the loopback fake cloud, with the session restored
// from a private keyring (the start a returning user sees). Median of 10 navigations against the
// 1.5 s limit, and the Brotli size of the web interface's asset table beside the files' own size.
//
//   node bench/web_start_bench.mjs <path of zarn-test-shell>      (run from the repository root)

import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

const web = resolve('web');
const { testShellPathOrExit, launchChromium } = await import(`${web}/e2e/browser.mjs`);
const executable = testShellPathOrExit('bench/web_start_bench.mjs');
const { chromium } = await import(`${web}/node_modules/playwright-core/index.mjs`);
const { startFakeCloud, DEFAULT_ACCOUNT } = await import(`${web}/e2e/fake-cloud/server.mjs`);
const { startKeyring } = await import(`${web}/e2e/keyring.mjs`);
const { startFlowShell } = await import(`${web}/e2e/flow-support.mjs`);

const navigations = 10;
const limitMs = 1500;

// The asset table stores every file of the build output as one Brotli stream at the packer's
// settings (quality 11, window 22).
function assetTableSizes(folder) {
  let files = 0;
  let stored = 0;
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) walk(path);
      else {
        const bytes = readFileSync(path);
        files += bytes.length;
        stored += brotliCompressSync(bytes, {
          params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_LGWIN]: 22 },
        }).length;
      }
    }
  };
  walk(folder);
  return { files, stored };
}

const home = mkdtempSync(join(tmpdir(), 'zarn-web-start-bench-'));
const cloud = await startFakeCloud();
const keyring = await startKeyring(join(home, 'keyring'));
const shell = await startFlowShell(executable, cloud, join(home, 'user'), { bus: keyring.address });
const context = await launchChromium(chromium, join(home, 'chromium'), cloud.chromiumArgs());
try {
  // One sign-in leaves the session in the keyring; every navigation after it restores it.
  const first = await context.newPage();
  await first.goto(shell.ready.windows.main);
  await first.fill('form.sign-in input[type=email]', DEFAULT_ACCOUNT.email);
  await first.fill('form.sign-in input[type=password]', DEFAULT_ACCOUNT.password);
  await first.click('form.sign-in button[type=submit]');
  await first.waitForSelector('.frame', { timeout: 20_000 });
  await first.close();

  const times = [];
  for (let run = 0; run < navigations; run++) {
    const page = await context.newPage();
    const started = performance.now();
    await page.goto(shell.ready.windows.main);
    await page.waitForSelector('.frame', { timeout: 20_000 });
    times.push(performance.now() - started);
    await page.close();
  }
  times.sort((a, b) => a - b);
  const median = (times[navigations / 2 - 1] + times[navigations / 2]) / 2;
  const { files, stored } = assetTableSizes(join(resolve(process.env.ZARN_BUILD_DIR ?? 'build'), 'web', 'dist'));
  console.log(`navigation_to_signed_in_frame_median_ms ${median.toFixed(0)} (limit ${limitMs}: ${median <= limitMs ? 'within' : 'over'})`);
  console.log(`navigation_ms ${times.map((time) => time.toFixed(0)).join(' ')}`);
  console.log(`asset_table_brotli_bytes ${stored} for ${files} bytes of files`);
} finally {
  await context.close();
  await shell.stop();
  await keyring.stop();
  await cloud.close();
  rmSync(home, { recursive: true, force: true });
}
