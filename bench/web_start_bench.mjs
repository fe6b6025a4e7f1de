// Start-up of the main window: from navigation to the signed-in frame (the rail drawn), in headless
// Chromium against zarn-test-shell and the loopback fake cloud, with the sign-in session restored
// from the credential store as at a program start. Median of 10 navigations against a 1.5 s limit;
// also prints the Brotli size of the embedded asset table.
//
//   node bench/web_start_bench.mjs [zarn-test-shell] [web_asset_table.cpp]
//   (defaults: build/desktop/test_shell/zarn-test-shell, build/web/web_asset_table.cpp)
//
// The credential store is a gnome-keyring of the run on a private session bus (dbus-run-session;
// the bench starts itself again under it). One password sign-in fills it; every measured navigation
// then restores the session from it. The browser's cache is off, as the program's pages come from
// the embedded table on every start. ZARN_BENCH_RUNS changes the number of navigations. Exit code 1
// when the median passes the limit.

import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = join(dirname(fileURLToPath(import.meta.url)), '..');
const executable = process.argv[2] ?? join(repo, 'build/desktop/test_shell/zarn-test-shell');
const assetTable = process.argv[3] ?? join(repo, 'build/web/web_asset_table.cpp');
const runs = Number(process.env.ZARN_BENCH_RUNS ?? 10);
const LIMIT_MS = 1500;

// Under a session bus of our own, or start again under one.
if (process.env.ZARN_BENCH_PRIVATE_BUS !== '1') {
  const again = spawnSync('dbus-run-session', ['--', process.execPath, ...process.argv.slice(1)], {
    stdio: 'inherit',
    env: { ...process.env, ZARN_BENCH_PRIVATE_BUS: '1' },
  });
  process.exit(again.status ?? 1);
}

/** Bytes of every stored (Brotli) entry and of the files they hold, read from the generated table. */
function assetTableSizes(path) {
  const text = readFileSync(path, 'utf8');
  let stored = 0;
  for (const match of text.matchAll(/constexpr std::uint8_t stored_\d+\[\] = \{([^}]*)\};/g)) stored += match[1].split(',').filter((item) => item.trim() !== '').length;
  let files = 0;
  let entries = 0;
  for (const match of text.matchAll(/\{ "\/[^"]*", "[^"]*", stored_\d+, (\d+) \}/g)) {
    files += Number(match[1]);
    entries += 1;
  }
  return { stored, files, entries };
}

/** gnome-keyring's secret service on this bus, unlocked, with its files in `home`. */
async function startKeyring(home) {
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), XDG_RUNTIME_DIR: join(home, 'run') };
  for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'GNOME_KEYRING_CONTROL', 'SSH_AUTH_SOCK']) delete env[name];
  spawnSync('mkdir', ['-p', '-m', '700', env.XDG_DATA_HOME, env.XDG_RUNTIME_DIR]);
  const daemon = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], { env, stdio: ['pipe', 'ignore', 'ignore'] });
  daemon.stdin.end('bench');
  const deadline = Date.now() + 10_000;
  for (;;) {
    const asked = spawnSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
      'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'], { encoding: 'utf8' });
    if (asked.stdout?.includes('boolean true')) return daemon;
    if (Date.now() > deadline) throw new Error('gnome-keyring-daemon did not take org.freedesktop.secrets in time');
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

const { startStage, signInWithPassword, SIGNED_IN_FRAME } = await import('../web/e2e/desktop-stage.mjs');
const keyringHome = mkdtempSync(join(tmpdir(), 'zarn-bench-keyring-'));
const keyring = await startKeyring(keyringHome);
// The shell alone talks to the bus; Chromium gets none (it would start its accessibility bus there).
const sessionBus = process.env.DBUS_SESSION_BUS_ADDRESS;
delete process.env.DBUS_SESSION_BUS_ADDRESS;
const stage = await startStage(executable, { sessionBus });
try {
  const page = await stage.context.newPage();
  await page.goto(stage.mainUrl());
  await signInWithPassword(page);
  await page.waitForSelector(SIGNED_IN_FRAME, { timeout: 15_000 });
  // The session's entries are in the keyring once the frame shows; let the writes land.
  await page.waitForTimeout(500);
  await page.close();

  const times = [];
  for (let run = 0; run < runs; run += 1) {
    const measured = await stage.context.newPage();
    const cdp = await stage.context.newCDPSession(measured);
    await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
    const start = performance.now();
    await measured.goto(stage.mainUrl());
    await measured.waitForSelector(SIGNED_IN_FRAME, { timeout: 15_000 });
    times.push(performance.now() - start);
    await measured.close();
  }
  times.sort((a, b) => a - b);
  const median = times.length % 2 ? times[(times.length - 1) / 2] : (times[times.length / 2 - 1] + times[times.length / 2]) / 2;
  const table = assetTableSizes(assetTable);
  console.log(`navigation to the signed-in frame (session restored, cache off): median ${median.toFixed(0)} ms over ${times.length} runs ` +
    `(min ${times[0].toFixed(0)}, max ${times.at(-1).toFixed(0)}); limit ${LIMIT_MS} ms: ${median <= LIMIT_MS ? 'within' : 'OVER'}`);
  console.log(`asset table: ${table.entries} files, ${(table.files / 1024).toFixed(1)} KiB as built, ` +
    `${(table.stored / 1024).toFixed(1)} KiB stored as Brotli (${((100 * table.stored) / table.files).toFixed(1)} %)`);
  process.exitCode = median <= LIMIT_MS ? 0 : 1;
} finally {
  await stage.close();
  keyring.kill();
  rmSync(keyringHome, { recursive: true, force: true });
}
