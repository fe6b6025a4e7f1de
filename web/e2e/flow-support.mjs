// What the browser flows share: a zarn-test-shell routed to the fake cloud in a private home, calls
// of its commands from the test's side, waiting, the page problems that count, and screenshots.

import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startTestShell } from './test-shell.mjs';

/**
 * zarn-test-shell with the fake cloud's test route and `home` as its home and data folders.
 * Without `bus` there is no session bus: the keychain commands fail and the page keeps its session
 * in memory. `pulseServer` is the sound server recordings capture from, `display` the X display their
 * screenshots capture (none: screenshots fail, the machine's own display is never used).
 */
export async function startFlowShell(executable, cloud, home, { bus, pulseServer, display } = {}) {
  for (const folder of ['Documents', 'Downloads', 'Desktop', '.config', '.local/share', '.cache']) {
    mkdirSync(join(home, folder), { recursive: true });
  }
  return startTestShell(executable, {
    args: ['--test-ca', cloud.caFile, ...cloud.connectTo()],
    env: {
      HOME: home,
      XDG_CONFIG_HOME: join(home, '.config'),
      XDG_DATA_HOME: join(home, '.local/share'),
      XDG_CACHE_HOME: join(home, '.cache'),
      DBUS_SESSION_BUS_ADDRESS: bus ?? 'unix:path=/nonexistent/zarn-e2e-bus',
      // Without a server of the test's own, the capture finds none (never the machine's).
      PULSE_SERVER: pulseServer ?? 'unix:/nonexistent/zarn-e2e-pulse',
      DISPLAY: display ?? '',
    },
  });
}

/** Calls `command` as the main window's page would (its key and origin); resolves with the reply. */
export async function invokeAsMain(shell, command, args = {}) {
  const url = new URL(shell.ready.windows.main);
  const response = await fetch(`${url.origin}/ipc/${encodeURIComponent(command)}`, {
    method: 'POST',
    headers: {
      'Content-Type': 'application/json',
      'Zarn-Test-Key': url.searchParams.get('zarnTestKey'),
      Origin: url.origin,
    },
    body: JSON.stringify(args),
  });
  const body = await response.json();
  if (response.status !== 200) throw new Error(`${command} answered ${response.status}: ${JSON.stringify(body)}`);
  return body;
}

export async function waitFor(condition, what, timeoutMs = 15_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

/** Records policy violations in every page of the context (window.__policyViolations). */
export async function recordPolicyViolations(context) {
  await context.addInitScript(() => {
    window.__policyViolations = [];
    document.addEventListener('securitypolicyviolation', (event) =>
      window.__policyViolations.push(`${event.violatedDirective} ${event.blockedURI}`),
    );
  });
}

/** Saves a screenshot into $ZARN_E2E_SCREENSHOTS when it is set (for review, not compared). */
export async function shoot(page, name) {
  const folder = process.env.ZARN_E2E_SCREENSHOTS;
  if (folder) await page.screenshot({ path: join(folder, `${name}.png`) });
}
