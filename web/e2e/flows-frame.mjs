// The signed-in frame as a user meets it, in headless Chromium against zarn-test-shell and the fake
// cloud: a failing cloud (the day keeps what it showed, a start with the API unreachable still lets
// the user record), the account menu used with the pointer in both languages, the details of a
// waiting upload with "Retry now", and a session the cloud revoked.
//
//   node web/e2e/flows-frame.mjs <path of zarn-test-shell>
//
// The shell keeps its session in a private keyring (keyring.mjs), so that a reload is a restart that
// restores it. Exit code 77 (CTest: skipped) when /usr/bin/chromium is missing.

import { writeFileSync } from 'node:fs';
import { join } from 'node:path';

const { testShellPathOrExit } = await import('./browser.mjs');
const executable = testShellPathOrExit('web/e2e/flows-frame.mjs');

const { test, before, after } = await import('node:test');
const assert = (await import('node:assert/strict')).default;
const { startStage, signInWithPassword } = await import('./desktop-stage.mjs');
const { startKeyring } = await import('./keyring.mjs');
const { waitFor, invokeAsMain } = await import('./flow-support.mjs');
const { wav } = await import('./fake-cloud/common.mjs');

let keyring;
let stage;
let page;
const problems = [];
const missingCommands = new Set();

// Two recordings waiting in the queue: one out of automatic attempts, one that just failed its fourth
// attempt. Its next automatic attempt is at least 64 s away (80 s less the jitter), so a slow start of
// the stage on a loaded machine does not send it before the test opens its card.
function seedUploadQueue(home) {
  const entry = (fields) => ({
    // Made now: the day screen lists a waiting upload on the local day it was made, and the test opens
    // today (an hour ago is yesterday for the first hour after midnight).
    id: '', wav_path: '', created_at_ms: Date.now(), duration_secs: 1, bytes: 3244, detected_platform: null,
    detected_title: null, explicit_title: null, status: 'pending', attempts: 0, last_error: null, last_attempt_at_ms: null,
    uploaded_capture_id: null, uploaded_at_ms: null, ...fields,
  });
  const exhausted = join(home.documents, 'exhausted.wav');
  const retrying = join(home.documents, 'retrying.wav');
  writeFileSync(exhausted, wav(0.1));
  writeFileSync(retrying, wav(0.1));
  const manifest = {
    version: 1,
    entries: [
      entry({ id: 'rec-exhausted', wav_path: exhausted, explicit_title: 'Budget call', attempts: 5, last_error: 'Request failed (500)', last_attempt_at_ms: Date.now() - 60_000 }),
      entry({ id: 'rec-retrying', wav_path: retrying, explicit_title: 'Hallway chat', attempts: 4, last_error: 'brand_net: request failed: timed out', last_attempt_at_ms: Date.now() }),
    ],
  };
  writeFileSync(join(home.state, 'upload_queue.json'), JSON.stringify(manifest, null, 2));
}

before(async () => {
  const { mkdtempSync } = await import('node:fs');
  const { tmpdir } = await import('node:os');
  keyring = await startKeyring(mkdtempSync(join(tmpdir(), 'zarn-e2e-frame-keyring-')));
  stage = await startStage(executable, {
    prepareHome: seedUploadQueue,
    sessionBus: keyring.address,
    contextOptions: { viewport: { width: 1360, height: 820 }, locale: 'en-US' },
  });
  const now = new Date();
  const day = new Date(now);
  day.setHours(0, 0, 0, 0);
  const at = (hours) => new Date(day.getTime() + hours * 3_600_000).toISOString();
  // Today, three hours away from now: the queued recordings are made now, and one that overlaps the
  // event would (rightly) ask to be linked to it when its upload is sent, covering the page.
  const hour = now.getHours();
  const eventHour = hour >= 12 ? hour - 3 : hour + 3;
  stage.cloud.control.addCalendarEvent({ event_id: 'ev-roadmap', title: 'Roadmap review', start: at(eventHour), end: at(eventHour + 1), attendee_count: 12 });
  stage.cloud.control.addMeeting({ id: 'mt-design', title: 'Design review', status: 'completed', started_at: at(eventHour + 2), created_at: at(eventHour + 2) });
  page = await stage.context.newPage();
  page.on('pageerror', (error) => problems.push(String(error)));
  page.on('console', (message) => {
    const where = message.location().url || 'about:blank';
    // A failed call is the command's answer (a cloud request that failed while the cloud is down).
    if (where.startsWith('http') && new URL(where).pathname.startsWith('/ipc/')) return;
    if (message.type() === 'error' && !/Failed to load resource/.test(message.text())) problems.push(message.text());
  });
  page.on('response', async (response) => {
    const url = new URL(response.url());
    if (response.status() !== 404 || !url.pathname.startsWith('/ipc/')) return;
    const text = await response.text().catch(() => '');
    if (/not found/i.test(text)) missingCommands.add(decodeURIComponent(url.pathname.slice('/ipc/'.length)));
  });
});

after(async () => {
  if (missingCommands.size > 0) console.log(`commands this build does not answer yet: ${[...missingCommands].sort().join(', ')}`);
  const outcome = await stage?.close();
  await keyring?.stop();
  if (outcome) assert.deepEqual(outcome, { code: 0, signal: null }, `zarn-test-shell ended badly:\n${stage.shell.log()}`);
});

const recordButton = () => page.locator('.rail-record');
const reloadDay = () => page.evaluate(() => window.dispatchEvent(new Event('zarn:meetings-reload')));

test('signed in, the day shows its event and meeting', async () => {
  await page.goto(stage.mainUrl());
  await signInWithPassword(page);
  await page.getByText('Roadmap review').first().waitFor({ timeout: 30_000 });
  await page.getByText('Design review').first().waitFor();
  assert.equal(await recordButton().getAttribute('data-blocked'), 'false');
});

test('a day that cannot be read again keeps what it showed, says so, and its retry recovers', async () => {
  stage.cloud.control.offline();
  try {
    await reloadDay();
    await page.locator('[data-testid=load-error]').waitFor({ timeout: 20_000 });
    assert.match(await page.locator('[data-testid=load-error]').innerText(), /showing what was loaded earlier/);
    assert.equal(await page.getByText('Roadmap review').first().isVisible(), true);
    assert.equal(await page.getByText('Nothing on the calendar today.').count(), 0);
  } finally {
    stage.cloud.control.online();
  }
  await page.locator('[data-testid=load-error]').getByRole('button', { name: 'Retry' }).click();
  await page.locator('[data-testid=load-error]').waitFor({ state: 'detached', timeout: 20_000 });
});

test('a restart with the API unreachable leaves recording allowed and shows a load error with a retry', async () => {
  stage.cloud.control.offline();
  try {
    await page.reload();
    await page.locator('nav.rail').waitFor({ timeout: 30_000 });
    const gate = page.locator('[data-ai-gate]');
    await gate.waitFor({ timeout: 30_000 });
    assert.equal(await gate.getAttribute('data-ai-gate'), 'error');
    assert.equal(await page.getByText("AI isn't offered to your team.").count(), 0);
    assert.equal(await recordButton().getAttribute('data-blocked'), 'false');
    assert.equal(await recordButton().getAttribute('aria-label'), 'Start recording');
    // The backend holds no block reason either.
    assert.equal(await recordButton().isDisabled(), false);
  } finally {
    stage.cloud.control.online();
  }
  await page.locator('[data-ai-gate=error]').getByRole('button', { name: 'Try again' }).click();
  await page.getByText('Roadmap review').first().waitFor({ timeout: 30_000 });
});

/** Opens the account menu with the pointer as a user would: onto the avatar, a click. */
async function openAccountMenu() {
  const avatar = page.locator('.account-button');
  const box = await avatar.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2, { steps: 5 });
  await page.mouse.down();
  await page.mouse.up();
  await page.getByRole('menu').waitFor();
}

/** Moves the pointer onto a menu item in small steps; the item must not move on the way. */
async function clickMenuItem(name) {
  const item = page.getByRole('menuitem', { name });
  const before = await item.boundingBox();
  await page.mouse.move(before.x + 20, before.y + before.height / 2, { steps: 12 });
  await page.waitForTimeout(300);
  const after = await item.boundingBox();
  assert.deepEqual(after, before, `"${name}" moved under the pointer`);
  await page.mouse.down();
  await page.mouse.up();
  await page.getByRole('menu').waitFor({ state: 'detached' });
}

test('the account menu holds still under the pointer and switches the language both ways', async () => {
  await openAccountMenu();
  await clickMenuItem('Français');
  await page.getByRole('heading', { name: 'Réunions' }).waitFor();
  await openAccountMenu();
  assert.equal(await page.getByRole('menuitem', { name: 'Se déconnecter' }).isVisible(), true);
  await clickMenuItem('English');
  await page.getByRole('heading', { name: 'Meetings' }).waitFor();
  // Away from the rail: it narrows again, over the content and not beside it.
  await page.mouse.move(1300, 700, { steps: 5 });
  await page.locator('nav.rail[data-expanded=false]').waitFor();
});

test('a waiting upload opens to its attempts and last error; "Retry now" and "Retry" send it at once', async () => {
  const uploadsBefore = stage.cloud.control.uploads().length;
  const retrying = page.locator('[data-testid=upload-card]', { hasText: 'Hallway chat' });
  await retrying.click();
  const details = retrying.locator('[data-testid=upload-details]');
  await details.waitFor();
  const text = await details.innerText();
  assert.match(text, /Attempts: 4 of 5/);
  assert.match(text, /Last error: brand_net: request failed: timed out/);
  assert.match(text, /tried again automatically/);
  await details.getByRole('button', { name: 'Retry now' }).click();
  const sent = await waitFor(() => stage.cloud.control.uploads().slice(uploadsBefore).find((upload) => upload.fields.session_id === 'rec-retrying'), 'the upload of "Retry now"', 30_000);
  assert.equal(sent.file.field, 'file');

  const exhausted = page.locator('[data-testid=upload-card]', { hasText: 'Budget call' });
  await exhausted.click();
  const exhaustedText = await exhausted.locator('[data-testid=upload-details]').innerText();
  assert.match(exhaustedText, /Attempts: 5 of 5/);
  assert.match(exhaustedText, /Automatic retries are used up/);
  await exhausted.getByRole('button', { name: 'Retry' }).click();
  await waitFor(() => stage.cloud.control.uploads().some((upload) => upload.fields.session_id === 'rec-exhausted'), 'the upload of "Retry"', 30_000);
  await page.locator('[data-testid=upload-card]').first().waitFor({ state: 'detached', timeout: 30_000 });
});

test('the file chooser of the upload dialog carries the dialog title', async () => {
  await page.getByRole('button', { name: 'Upload a recording' }).click();
  await page.getByRole('dialog').waitFor();
  // No answer is scripted: the shell's open dialog is cancelled.
  await page.getByRole('button', { name: 'Choose a file…' }).click();
  const dialogs = await waitFor(async () => {
    const shown = await invokeAsMain(stage.shell, 'test:dialogs');
    return shown.some((dialog) => dialog.kind === 'open') ? shown : null;
  }, 'the open dialog');
  assert.equal(dialogs.find((dialog) => dialog.kind === 'open').title, 'Upload a recording');
  await page.keyboard.press('Escape');
  await page.getByRole('dialog').waitFor({ state: 'detached' });
});

test('a session the cloud revoked lands on the sign-in screen, which says the session ended', async () => {
  stage.cloud.control.revokeSessions();
  stage.cloud.control.revokeAccessTokens();
  await reloadDay();
  await page.locator('form input[type=password]').waitFor({ timeout: 30_000 });
  await page.getByText('Your session has ended. Sign in again to continue.').waitFor();
});

test('no page error on the way', () => {
  assert.deepEqual(problems, []);
});
