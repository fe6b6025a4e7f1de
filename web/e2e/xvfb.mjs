// A private X display (Xvfb) for flows whose backend draws or reads the screen: the screenshots a
// recording takes capture it. Xvfb picks a free display number itself and tells it through
// -displayfd; nothing of the machine's own display is touched.

import { spawn } from 'node:child_process';

/** @returns {Promise<{display: string, stop: () => Promise<void>}>} */
export async function startXvfb({ screen = '1280x800x24', startTimeoutMs = 10_000 } = {}) {
  const server = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', screen, '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let log = '';
  server.stderr.setEncoding('utf8');
  server.stderr.on('data', (text) => {
    log += text;
  });
  const display = await new Promise((resolve, reject) => {
    let told = '';
    const timer = setTimeout(() => {
      server.kill('SIGKILL');
      reject(new Error(`Xvfb did not tell its display within ${startTimeoutMs} ms:\n${log}`));
    }, startTimeoutMs);
    server.stdio[3].setEncoding('utf8');
    server.stdio[3].on('data', (text) => {
      told += text;
      if (!told.includes('\n')) return;
      clearTimeout(timer);
      resolve(`:${told.trim()}`);
    });
    server.once('error', (error) => {
      clearTimeout(timer);
      reject(new Error(`Xvfb could not start: ${error.message}`));
    });
    server.once('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`Xvfb ended during start-up (code ${code}, signal ${signal}):\n${log}`));
    });
  });
  return {
    display,
    async stop() {
      if (server.exitCode !== null || server.signalCode !== null) return;
      const ended = new Promise((resolve) => server.once('exit', resolve));
      server.kill('SIGTERM');
      await ended;
    },
  };
}
