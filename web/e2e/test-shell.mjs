// Starts zarn-test-shell (desktop/test_shell/main.cpp) and stops it: the shell prints one line of JSON
// once its windows exist ({origin, windows: {label: page address}, deepLinkSchemes}) and ends when its
// standard input closes.

import { spawn } from 'node:child_process';

/**
 * @param {string} executable path of zarn-test-shell
 * @param {{startTimeoutMs?: number, stopTimeoutMs?: number, args?: string[], env?: Record<string, string>}} [options]
 *   args and env go to the shell's process (its test route: --test-ca FILE, --connect-to HOST:PORT=LOCALPORT)
 * @returns {Promise<{ready: {origin: string, windows: Record<string, string>, deepLinkSchemes: string[]},
 *   log: () => string, stop: () => Promise<{code: number | null, signal: string | null}>}>}
 */
export async function startTestShell(
  executable,
  { startTimeoutMs = 15_000, stopTimeoutMs = 5_000, args = [], env = {} } = {},
) {
  const child = spawn(executable, args, {
    stdio: ['pipe', 'pipe', 'pipe'],
    // Refusals are logged at warning level; the test reads them.
    env: { ...process.env, ZARN_LOG: 'info', ZARN_LOG_STYLE: 'never', ...env },
  });
  let log = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (text) => {
    log += text;
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));

  const ready = await new Promise((resolve, reject) => {
    let pending = '';
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`zarn-test-shell did not report ready within ${startTimeoutMs} ms:\n${log}`));
    }, startTimeoutMs);
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (text) => {
      pending += text;
      const end = pending.indexOf('\n');
      if (end < 0) return;
      clearTimeout(timer);
      try {
        resolve(JSON.parse(pending.slice(0, end)));
      } catch (error) {
        reject(new Error(`zarn-test-shell printed something else than its ready line: ${pending}`, { cause: error }));
      }
    });
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`zarn-test-shell ended before it was ready (code ${code}, signal ${signal}):\n${log}`));
    });
  });

  return {
    ready,
    log: () => log,
    async stop() {
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), stopTimeoutMs);
      const outcome = await exited;
      clearTimeout(timer);
      return outcome;
    },
  };
}
