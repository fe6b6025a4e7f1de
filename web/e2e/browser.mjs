// What every browser test of web/e2e starts with: the zarn-test-shell path from the command line, a
// skip (exit code 77, CTest's "skipped") when Debian's chromium is missing, and headless Chromium
// started with the flags this machine needs (no background connections, no sandbox as root).

import { existsSync } from 'node:fs';

export const CHROMIUM = '/usr/bin/chromium';

// The test shell's path given to `script`; ends the process when it is missing or chromium is.
export function testShellPathOrExit(script) {
  const executable = process.argv[2];
  if (!executable || !existsSync(executable)) {
    console.error(`usage: node ${script} <path of zarn-test-shell> (got ${executable ?? 'nothing'})`);
    process.exit(2);
  }
  if (!existsSync(CHROMIUM)) {
    console.log(`SKIPPED: ${CHROMIUM} is missing (scripts/setup installs the chromium package)`);
    process.exit(77);
  }
  return executable;
}

// A persistent headless Chromium context in `userDataDir`, from playwright-core's `chromium`;
// `extraArgs` go after the usual flags (the fake cloud's resolver rules and trusted key),
// `contextOptions` into the context's options; the third argument may also be the flags alone.
export function launchChromium(chromium, userDataDir, options = {}) {
  const { extraArgs = [], contextOptions = {} } = Array.isArray(options) ? { extraArgs: options } : options;
  return chromium.launchPersistentContext(userDataDir, {
    ...contextOptions,
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      ...extraArgs,
    ],
  });
}
