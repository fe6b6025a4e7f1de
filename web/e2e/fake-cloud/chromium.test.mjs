// Headless Chromium reaches the fake cloud on its own port through the flags the fake cloud gives
// (chromiumArgs: a host-resolver rule that maps each cloud host's port 443 to the fake cloud's port,
// and the run's certificate key as the one trusted key), so the page's two sockets need no port 443.
// Skipped when Debian's chromium is not installed.

import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';
import { DEFAULT_ACCOUNT, startFakeCloud } from './server.mjs';

const CHROMIUM = '/usr/bin/chromium';
const skip = existsSync(CHROMIUM) ? false : `${CHROMIUM} is missing`;

let cloud;
let context;
const userDataDir = mkdtempSync(join(tmpdir(), 'zarn-fake-cloud-chromium-'));

before(async () => {
  if (skip) return;
  cloud = await startFakeCloud();
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', ...cloud.chromiumArgs()],
  });
});

after(async () => {
  await context?.close();
  await cloud?.close();
  rmSync(userDataDir, { recursive: true, force: true });
});

test('a page loads from the API host and opens the realtime socket on the fake cloud\'s port', { skip }, async () => {
  assert.notEqual(cloud.port, 443);
  const page = await context.newPage();
  const answer = await page.goto('https://api.zarn.dev/accounts/desktop-auth/callback/?scheme=qzx-desktop&code=abc');
  assert.equal(answer.status(), 200);
  assert.equal(await page.locator('a').getAttribute('href'), 'qzx-desktop://auth/callback?code=abc');

  const token = cloud.control.issueAccessToken();
  const replies = await page.evaluate(
    ([userId, accessToken]) =>
      new Promise((resolve, reject) => {
        const socket = new WebSocket(`wss://api.zarn.dev/ws/internal/${userId}/`);
        const seen = [];
        socket.onopen = () => socket.send(JSON.stringify({ token: accessToken }));
        socket.onmessage = (event) => {
          seen.push(JSON.parse(event.data));
          socket.close();
          resolve(seen);
        };
        socket.onerror = () => reject(new Error('realtime socket failed'));
      }),
    [DEFAULT_ACCOUNT.userId, token],
  );
  assert.equal(replies[0].success, true);
  const socketRequest = cloud.control.requests({ path: `/ws/internal/${DEFAULT_ACCOUNT.userId}/` })[0];
  assert.equal(socketRequest.client, 'page');
  assert.equal(socketRequest.host, 'api.zarn.dev');
});
