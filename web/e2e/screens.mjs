// The screens checked by screenshots: the main window at 1360×820 and 880×560, in English and French,
// light and dark (signed out, signed in, a meeting's summary and transcript, the upload dialog, a
// recording, the rail open, the account menu, a failed upload's details with the month grid, an event
// detail, a start with the API unreachable), the banners, the agent chat, the inbox, a list and a record
// of every product module, the PDF tools with a page drawn and the error screen of a failed start, and
// the recorder bar at 52×328 (idle, countdown, recording) and 320×328 (notes open), each compared with
// its reviewed golden in goldens/ by pixelmatch.
//
//   node web/e2e/screens.mjs <path of zarn-test-shell>            compare (CTest web_screens)
//   node web/e2e/screens.mjs <path of zarn-test-shell> --update   write the goldens (npm run goldens)
//
// The pages run against zarn-test-shell and the fake cloud (desktop-stage.mjs), signed in through the
// sign-in screen, with a fixed clock (Tuesday 2026-12-15 10:30 UTC, Date only: the page's timers
// run), the UTC time zone, the en-US locale, the bundled Inter font, animations and the caret off.
// The day shown is seeded on the fake cloud and in the upload queue's file.
//
// Where the backend does not answer a shell command yet ("Command … not found"), the page's call is
// answered here with what the fake cloud holds (listed by scriptedWhenMissing); every other call
// reaches the backend. The recorder bar's page is opened with the main window's key: the test shell
// names only the main window's page address.
//
// A mismatch writes the shot and a diff image beside each other in $ZARN_SCREENS_OUT (default: a
// folder under the system's temporary folder). Exit code 77 (CTest: skipped) without Chromium.

import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const { testShellPathOrExit } = await import('./browser.mjs');
const executable = testShellPathOrExit('web/e2e/screens.mjs');
const updating = process.argv.includes('--update');

const { test, before, after } = await import('node:test');
const assert = (await import('node:assert/strict')).default;
const { PNG } = await import('pngjs');
const pixelmatch = (await import('pixelmatch')).default;
const { startStage, signInWithPassword, SIGNED_IN_FRAME } = await import('./desktop-stage.mjs');
const { invokeAsMain } = await import('./flow-support.mjs');
const { PDFDocument, rgb } = await import('pdf-lib');

const goldensDir = fileURLToPath(new URL('./goldens/', import.meta.url));
const outDir = process.env.ZARN_SCREENS_OUT || join(tmpdir(), 'zarn-screens');

// A pixel counts as different past pixelmatch's colour threshold (anti-aliasing left out); a shot
// passes with at most this share of its pixels different.
const PIXEL_THRESHOLD = 0.1;
const MAX_DIFFERENT_SHARE = 0.001;

const LARGE = { width: 1360, height: 820 };
const SMALL = { width: 880, height: 560 };
const BAR = { width: 52, height: 328 };
const BAR_NOTES = { width: 320, height: 328 };

const NOW = Date.parse('2026-12-15T10:30:00Z');
const at = (clock) => `2026-12-15T${clock}:00Z`;
const ms = (clock) => Date.parse(at(clock));

const TRANSCRIPT = [
  '[0.5s- 6s] Ada: Morning all, the release candidate went out last night.',
  '[6.2s- 12s] Grace: The upload retries held up in the field test.',
  '[12.4s- 19s] Ada: Then we ship on Thursday and watch the queue.',
].join('\n');
const SUMMARY = [
  '## Decisions',
  '- Ship the desktop release on **Thursday**.',
  '- Keep the upload retries as they are.',
  '',
  '## Follow-ups',
  '1. Grace checks the queue after the rollout.',
].join('\n');

// The agents' conversations and one record of every product module.
function seedChatAndProducts(control) {
  // Capabilities that give the agents' composer and the inbox's answers; none of them reads more of the
  // identity card.
  control.setCapabilities('ada@example.test', ['agent.use', 'chat.send', 'conversation.create']);
  control.setTeam('t-1', { is_operation_support_activated: true, is_phone_recording_support_activated: true, is_fax_support_enabled: true, is_pdf_editor_enabled: true });
  control.chatAddConversation({ id: 'room-release', name: 'Release notes for 0.6', recap_summary: 'Drafting the notes', last_message_at: at('10:20') });
  control.chatAddConversation({ id: 'room-budget', name: 'Budget questions', last_message_at: at('09:05') });
  control.chatAddMessage('room-release', { role: 'user', body: 'Draft the release notes for 0.6, please.', user_id: 'u-1001', created_at: at('10:18') });
  control.chatAddMessage('room-release', {
    role: 'assistant', sender_name: 'Scout', created_at: at('10:19'),
    body: 'Here is a first draft:\n\n- **Faster start-up**\n- Upload retries that hold up in the field\n\nI published it as a page as well.',
    tool_calls: [{ tool_call_id: 'tc-1', tool_name: 'publish_artifact', status: 'completed', arguments: { title: 'Release notes', content_type: 'text/html' }, result: { artifact_id: 'art-notes' } }],
  });
  control.chatAddArtifact('room-release', { id: 'art-notes', title: 'Release notes', content_type: 'text/html', content: '<html><head><style>body{font-family:sans-serif;margin:16px}h1{font-size:18px}</style></head><body><h1>Release 0.6</h1><ul><li>Faster start-up</li><li>Sturdier uploads</li></ul></body></html>' });
  control.productAdd('contacts', { id: 'c-ada', first_name: 'Ada', last_name: 'Lovelace', email: 'ada@example.test', phone_number: '+1 514 555 0101', company_name: 'Lovelace Advisory', sync_state: 'synced' });
  control.productAdd('contacts', { id: 'c-grace', first_name: 'Grace', last_name: 'Hopper', email: 'grace@example.test' });
  control.productAdd('signatures', { id: 'sig-1', title: 'Investment mandate', status: 'signature', created_at: at('08:00'), created_by: { first_name: 'Ada', last_name: 'Lovelace' }, signers_count: 3, signed_count: 1, current_wave_awaits_me: true });
  control.productAdd('signatures', { id: 'sig-2', title: 'Account opening', status: 'complete', created_at: at('07:00'), signers_count: 2, signed_count: 2 });
  control.productAdd('operations', { id: 'op-1', title: 'Transfer of assets', reference: 'OP-2041', status: 'in_progress', priority: 'high', assignee: { first_name: 'Grace', last_name: 'Hopper' }, is_unread: true });
  control.productAdd('calls', { id: 'call-1', phone_number: '+1 438 555 0199', status: 'completed', duration: 125, direction: 'inbound', created_at: at('09:45'), contacts: [{ id: 'c-ada', first_name: 'Ada', last_name: 'Lovelace' }] });
  control.productAdd('faxes', { id: 'fax-1', subject: 'Signed transfer form', status: 'sent', pages: 3, direction: 'outbound', created_at: at('09:15'), contact: { id: 'c-grace', first_name: 'Grace', last_name: 'Hopper' } });
  control.productAdd('conversations', { id: 'conv-1', contact: { id: 'c-ada', first_name: 'Ada', last_name: 'Lovelace' }, channel: 'sms', last_message: 'Thanks, I will sign tonight.', last_message_at: at('10:10'), unread: true });
}

// The day on the fake cloud: three calendar events, two meetings (one with its recording and
// transcript) and a recording on its own.
function seedCloud(control) {
  seedChatAndProducts(control);
  control.addCalendarEvent({
    event_id: 'ev-sync', title: 'Weekly product sync', start: at('09:00'), end: at('09:30'),
    meeting_url: 'https://meet.google.com/abc-defg-hij', attendees: ['ada@example.test', 'grace@example.test'], attendee_count: 4,
  });
  control.addCalendarEvent({
    event_id: 'ev-client', title: 'Client call: Lovelace Advisory', start: at('14:00'), end: at('15:00'),
    meeting_url: 'https://zoom.us/j/123456789', attendee_count: 3, description: 'Quarterly review of the **advisory** contract.',
  });
  control.addCalendarEvent({
    event_id: 'ev-plan', title: 'Quarterly planning', start: at('16:00'), end: at('17:00'),
    meeting_url: 'https://teams.microsoft.com/l/meetup-join/xyz', attendee_count: 9,
  });
  control.addMeeting({ id: 'mt-sync', title: 'Weekly product sync', status: 'completed', started_at: at('09:01'), created_at: at('09:01'), summary: SUMMARY });
  control.addCapture({
    id: 'nt-sync', meeting_id: 'mt-sync', meeting_title: 'Weekly product sync', meeting_platform: 'meet', status: 'completed',
    recording_duration_secs: 1680, created_at: at('09:01'), transcript: TRANSCRIPT,
  });
  control.addMeeting({ id: 'mt-design', title: 'Design review', status: 'processing', started_at: at('10:02'), created_at: at('10:02') });
  control.addCapture({ id: 'nt-memo', meeting_title: 'Voice memo', status: 'completed', recording_duration_secs: 95, created_at: at('08:10') });
}

// Two recordings waiting in the upload queue: one out of automatic attempts, one retrying (not due
// while the page's clock stands still).
function seedUploadQueue(home) {
  const entry = (fields) => ({
    id: '', wav_path: '', created_at_ms: 0, duration_secs: 0, bytes: 0, detected_platform: null, detected_title: null,
    explicit_title: null, status: 'pending', attempts: 0, last_error: null, last_attempt_at_ms: null,
    uploaded_capture_id: null, uploaded_at_ms: null, ...fields,
  });
  const manifest = {
    version: 1,
    entries: [
      entry({
        id: 'rec-failed', wav_path: join(home.documents, 'QZX', 'standup.wav'), created_at_ms: ms('08:32'), duration_secs: 610,
        bytes: 19_520_044, detected_platform: 'zoom', detected_title: 'Team standup', attempts: 5,
        last_error: 'Request failed (500)', last_attempt_at_ms: ms('09:40'),
      }),
      entry({
        id: 'rec-retrying', wav_path: join(home.documents, 'QZX', 'call.wav'), created_at_ms: ms('10:12'), duration_secs: 840,
        bytes: 26_880_044, attempts: 2, last_error: 'brand_net: request failed: timed out', last_attempt_at_ms: NOW - 5_000,
      }),
    ],
  };
  writeFileSync(join(home.state, 'upload_queue.json'), JSON.stringify(manifest, null, 2));
}

// Shell commands the backend may not answer yet, and the answer the page gets then. Once the backend
// has the command, its own answer is used.
const UPDATE = { version: '0.6.0', notes: 'Faster start-up', pubDate: '2026-12-14T09:00:00Z' };
let updatePublished = false;
const scriptedWhenMissing = {
  'plugin:updater|check': () => (updatePublished ? { version: UPDATE.version, currentVersion: '0.5.1', date: UPDATE.pubDate, body: UPDATE.notes } : null),
  'plugin:path|resolve_directory': ({ home }) => home.documents,
  'plugin:path|join': (_, args) => args.paths.join('/'),
};
const scripted = new Set();

async function answerMissingCommands(page, stage) {
  await page.route(
    (url) => url.origin === stage.shell.ready.origin && url.pathname.startsWith('/ipc/'),
    async (route) => {
      const command = decodeURIComponent(new URL(route.request().url()).pathname.slice('/ipc/'.length));
      const answer = await route.fetch();
      const body = await answer.text();
      const script = scriptedWhenMissing[command];
      if (answer.status() === 404 && script && body.includes(`Command ${command} not found`)) {
        scripted.add(command);
        const args = JSON.parse(route.request().postData() || '{}');
        return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(script(stage, args)) });
      }
      return route.fulfill({ response: answer, body });
    },
  );
}

// Waits until the page has drawn what it will draw: fonts loaded, no request of the page in flight
// for a while, two frames painted.
async function settle(page, quietMs = 400, frames = true) {
  await page.evaluate(() => document.fonts.ready);
  let last = Date.now();
  let inFlight = 0;
  const started = () => {
    inFlight += 1;
    last = Date.now();
  };
  const ended = () => {
    inFlight -= 1;
    last = Date.now();
  };
  page.on('request', started);
  page.on('requestfinished', ended);
  page.on('requestfailed', ended);
  const deadline = Date.now() + 10_000;
  while ((inFlight > 0 || Date.now() - last < quietMs) && Date.now() < deadline) await page.waitForTimeout(50);
  page.off('request', started);
  page.off('requestfinished', ended);
  page.off('requestfailed', ended);
  // A page whose clock stands still gets no animation frames.
  if (frames) await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

const shots = [];

/**
 * Shoots the page at `size` and compares it with (or writes) the golden `name`. `pointer` places the
 * pointer once the page has its size (default: away from the rail, which widens under it, and from
 * every button).
 */
async function shoot(page, name, size, { frames = true, pointer } = {}) {
  if (page.viewportSize()?.width !== size.width || page.viewportSize()?.height !== size.height) await page.setViewportSize(size);
  if (pointer) await pointer(page, size);
  else await page.mouse.move(size.width - 2, size.height - 2);
  await settle(page, 400, frames);
  const file = `${name}-${size.width}x${size.height}.png`;
  const shot = await page.screenshot({ animations: 'disabled', caret: 'hide', scale: 'css' });
  shots.push(file);
  if (updating) {
    writeFileSync(join(goldensDir, file), shot);
    return;
  }
  const actual = PNG.sync.read(shot);
  let golden;
  try {
    golden = PNG.sync.read(readFileSync(join(goldensDir, file)));
  } catch (error) {
    mkdirSync(outDir, { recursive: true });
    writeFileSync(join(outDir, file), shot);
    assert.fail(`no golden ${file} (${error.message}); the shot is in ${outDir}; run npm run goldens and review it`);
  }
  assert.deepEqual([actual.width, actual.height], [golden.width, golden.height], `${file}: size`);
  const diff = new PNG({ width: actual.width, height: actual.height });
  const different = pixelmatch(actual.data, golden.data, diff.data, actual.width, actual.height, { threshold: PIXEL_THRESHOLD });
  const allowed = Math.floor(actual.width * actual.height * MAX_DIFFERENT_SHARE);
  if (different > 0) console.log(`${file}: ${different} pixels differ (at most ${allowed} pass)`);
  if (different > allowed) {
    mkdirSync(outDir, { recursive: true });
    writeFileSync(join(outDir, file), shot);
    writeFileSync(join(outDir, file.replace(/\.png$/, '.diff.png')), PNG.sync.write(diff));
  }
  assert.ok(different <= allowed, `${file}: ${different} pixels differ (at most ${allowed}); shot and diff in ${outDir}`);
}

const shootBar = (name, size) => shoot(page, name, size, { frames: false });

async function shootBoth(page, name, options = {}) {
  await shoot(page, name, LARGE, options);
  await shoot(page, name, SMALL, options);
}

/** The pointer on the account button, as a user who opened its menu leaves it. */
async function onAccountButton(page) {
  const box = await page.locator('.account-button').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
}

let stage;
let page;
const problems = [];

before(async () => {
  if (updating) mkdirSync(goldensDir, { recursive: true });
  stage = await startStage(executable, {
    prepareHome: seedUploadQueue,
    contextOptions: { viewport: LARGE, locale: 'en-US', timezoneId: 'UTC', reducedMotion: 'reduce', colorScheme: 'light', deviceScaleFactor: 1 },
  });
  seedCloud(stage.cloud.control);
  stage.context.setDefaultTimeout(15_000);
  page = await stage.context.newPage();
  page.on('pageerror', (error) => problems.push(String(error)));
  await page.clock.setFixedTime(NOW);
  await answerMissingCommands(page, stage);
});

after(async () => {
  if (scripted.size > 0) console.log(`answered here (the backend has no such command yet): ${[...scripted].sort().join(', ')}`);
  console.log(`${updating ? 'wrote' : 'compared'} ${shots.length} shots${updating ? ` into ${goldensDir}` : ''}`);
  const outcome = await stage?.close();
  if (outcome) assert.deepEqual(outcome, { code: 0, signal: null }, `zarn-test-shell ended badly:\n${stage.shell.log()}`);
});

const emit = (event, payload) => page.evaluate(
  async ([name, value]) => {
    const key = new URL(location.href).searchParams.get('zarnTestKey');
    const answer = await fetch(`/ipc/${encodeURIComponent('test:emit')}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'Zarn-Test-Key': key },
      body: JSON.stringify({ event: name, payload: value }),
    });
    if (!answer.ok) throw new Error(`test:emit answered ${answer.status}: ${await answer.text()}`);
  },
  [event, payload],
);

test('main window: signed out', async () => {
  await page.goto(stage.mainUrl());
  await page.waitForSelector('form input[type=password]');
  await page.waitForSelector('[role=status]:not([data-state=connecting])');
  await shootBoth(page, 'main-signed-out');
});

// The texts the walk clicks or waits for, in each language of the page.
const TEXT = {
  en: { transcript: 'Transcript', upload: 'Upload a recording', recording: 'Recording in progress', menuLanguage: 'English' },
  fr: { transcript: 'Transcription', upload: 'Envoyer un enregistrement', recording: 'Enregistrement en cours', menuLanguage: 'Français' },
};

// Every screen is shot in both themes and both languages: English light keeps the plain names, the
// others carry the variant after the screen's name.
const VARIANTS = [
  { lang: 'en', scheme: 'light', suffix: '' },
  { lang: 'en', scheme: 'dark', suffix: '-dark' },
  { lang: 'fr', scheme: 'light', suffix: '-fr' },
  { lang: 'fr', scheme: 'dark', suffix: '-fr-dark' },
];
let pageLang = 'en';

async function waitForDay() {
  await page.waitForSelector(SIGNED_IN_FRAME);
  await page.waitForSelector('[data-testid=upload-card] >> nth=1');
  await page.getByText('Voice memo').waitFor();
  await page.waitForSelector('[data-testid=link-status]:not([data-state=connecting])');
}

/** Starts the page again in the variant's language and theme, on the sign-in screen. */
async function restartIn(variant) {
  await page.emulateMedia({ colorScheme: variant.scheme });
  if (variant.lang !== pageLang) {
    // The page starts again in the chosen language; this stage keeps no session over a restart.
    await page.locator('.account-button').click();
    await page.getByRole('menuitem', { name: TEXT[variant.lang].menuLanguage }).click();
    pageLang = variant.lang;
  } else {
    await page.reload();
  }
  await page.waitForSelector('form input[type=password]');
  await page.waitForSelector('[role=status]:not([data-state=connecting])');
}

/** From the freshly signed-in day: a meeting, the upload dialog, a recording, the rail, the account
 * menu, a failed upload with the month grid and an event's detail. */
async function walkScreens({ suffix }) {
  const text = TEXT[pageLang];
  await waitForDay();
  await shootBoth(page, `main-signed-in${suffix}`);

  // The meeting's card (the calendar event of the same title has no recordings under it).
  await page.locator('.item-card:has(.sub-items)', { hasText: 'Weekly product sync' }).click();
  await page.getByRole('heading', { name: 'Decisions' }).waitFor();
  await shootBoth(page, `main-meeting${suffix}`);
  await page.getByRole('tab', { name: text.transcript }).click();
  await page.getByText('Then we ship on Thursday').waitFor();
  await shootBoth(page, `main-transcript${suffix}`);

  await page.getByRole('button', { name: text.upload }).click();
  await page.getByRole('dialog').waitFor();
  await shootBoth(page, `main-upload${suffix}`);
  await page.keyboard.press('Escape');
  await page.getByRole('dialog').waitFor({ state: 'detached' });

  await emit('recording:state', { active: true, phase: 'recording', session_id: 'rec-live', wav_path: join(stage.home.documents, 'QZX', 'live.wav'), started_at_ms: NOW - 83_000 });
  await page.getByText(text.recording).first().waitFor();
  await shootBoth(page, `main-recording${suffix}`);
  await emit('recording:state', { active: false, phase: 'idle' });
  await page.getByText(text.recording).first().waitFor({ state: 'detached' });

  // The rail open over the content, with one icon per application.
  await shootBoth(page, `main-rail-open${suffix}`, { pointer: (p) => p.mouse.move(32, 200) });

  // The account menu, opened with the pointer, which stays on its button.
  await page.locator('.account-button').click();
  await page.getByRole('menu').waitFor();
  await shootBoth(page, `main-account-menu${suffix}`, { pointer: onAccountButton });
  await page.keyboard.press('Escape');
  await page.getByRole('menu').waitFor({ state: 'detached' });

  // A failed upload opened, and the month grid.
  await page.locator('[data-testid=upload-card]', { hasText: 'Team standup' }).click();
  await page.locator('[data-testid=upload-details]').waitFor();
  await page.locator('.day-label').click();
  await page.locator('.month-picker .rdp-root').waitFor();
  await shootBoth(page, `main-upload-details${suffix}`);
  await page.locator('.day-label').click();
  await page.locator('.month-picker .rdp-root').waitFor({ state: 'detached' });

  // An event whose calendar gives only a count of attendees, with the rail widened over it.
  await page.locator('.item-card', { hasText: 'Quarterly planning' }).click();
  await page.getByRole('heading', { name: 'Quarterly planning' }).waitFor();
  await shootBoth(page, `main-event${suffix}`, { pointer: (p) => p.mouse.move(32, 20) });
}

/** A start with the API unreachable: recording stays allowed, the gate shows a load error with a retry. */
async function shootApiUnreachable({ suffix }) {
  await page.reload();
  await page.waitForSelector('form input[type=password]');
  stage.cloud.control.offline();
  try {
    await signInWithPassword(page);
    await page.waitForSelector('[data-ai-gate=error]', { timeout: 30_000 });
    await shootBoth(page, `main-api-unreachable${suffix}`);
  } finally {
    stage.cloud.control.online();
  }
}

test('main window: signed in, the day with its meetings and waiting uploads, and every screen from it', async () => {
  await signInWithPassword(page);
  await walkScreens(VARIANTS[0]);
});

for (const variant of VARIANTS.slice(1)) {
  test(`main window in ${variant.lang}, ${variant.scheme}: signed out, the day and every screen from it`, async () => {
    await restartIn(variant);
    await shootBoth(page, `main-signed-out${variant.suffix}`);
    await signInWithPassword(page);
    await walkScreens(variant);
  });
}

test('main window: a start with the API unreachable in each language and theme (recording allowed, a load error with a retry)', async () => {
  for (const variant of [...VARIANTS.slice(2), ...VARIANTS.slice(0, 2)]) {
    if (variant.lang !== pageLang) await restartIn(variant);
    await page.emulateMedia({ colorScheme: variant.scheme });
    await shootApiUnreachable(variant);
  }
  await page.emulateMedia({ colorScheme: 'light' });
});

test('main window: the update and meeting banners', async () => {
  await page.reload();
  await page.waitForSelector('form input[type=password]');
  await signInWithPassword(page);
  await waitForDay();
  updatePublished = true;
  stage.cloud.control.publishUpdate(UPDATE);
  await emit('tray:check-updates', null);
  await page.locator('[data-update-phase=available]').waitFor();
  await emit('meeting:detected', { platform: 'Zoom', title: 'Client call: Lovelace Advisory' });
  await page.locator('.banner[role=alert]').waitFor();
  await shootBoth(page, 'main-banners');
  await page.locator('[data-update-phase=available]').getByRole('button', { name: 'Dismiss' }).click();
  await emit('meeting:ended', null);
});

test('main window: the agent chat with an answer and its published page', async () => {
  await page.locator('.rail-button[title="Agents"]').click();
  await page.getByText('Release notes for 0.6').click();
  await page.locator('[data-testid=conversation-pane][data-status=connected]').waitFor();
  await page.getByText('Here is a first draft').waitFor();
  await page.getByRole('button', { name: 'Release notes', exact: true }).click();
  await page.locator('[data-testid=artifact-frame]').waitFor();
  await shootBoth(page, 'main-agents');
});

test('main window: the agent chat with cards, a verdict and a multi-agent run', async () => {
  // Seeded only now: another conversation would change the shots before.
  const control = stage.cloud.control;
  const room = 'room-launch';
  control.chatAddConversation({ id: room, name: 'Launch checklist', last_message_at: at('10:30') });
  control.chatAddMessage(room, { id: 'm-launch-ask', role: 'user', body: 'Prepare the launch of 0.6 with the team.', user_id: 'u-1001', created_at: at('10:25') });
  control.chatAddMessage(room, {
    id: 'm-launch-plan', role: 'assistant', sender_name: 'Local coder', created_at: at('10:26'), body: 'Plan for the launch',
    metadata: { content_code: 'acp_plan', acp: { agent_id: 'agent-cli', session_id: 's-1', turn_id: 't-1', update: { plan: { id: 'p-1', entries: [
      { content: 'Tag the release', status: 'completed' }, { content: 'Build the packages', status: 'in_progress' }, { content: 'Announce it', status: 'pending' },
    ] } } } },
  });
  control.chatAddMessage(room, { id: 'm-launch-answer', role: 'assistant', sender_name: 'Scout', created_at: at('10:27'), body: 'The notes and the packages are on their way.' });
  control.chatAddMessage(room, {
    id: 'm-launch-card', role: 'assistant', sender_name: 'Scout', created_at: at('10:28'), body: 'Who signs off the release?',
    metadata: { card: { id: 'card-launch', title: 'Sign-off', body: 'Pick who approves the **0.6** release.', actions: [{ id: 'ada', label: 'Ada', style: 'primary' }, { id: 'grace', label: 'Grace' }] } },
  });
  control.chatAddCard('card-launch', { total: 4, tally: { grace: 1 } });
  control.chatSend({ type: 'conversation_created', room_id: room });
  await page.getByText('Launch checklist').click();
  await page.locator('[data-testid=conversation-pane][data-status=connected]').waitFor();
  await page.locator('[data-testid=chat-card][data-card-state=open]').waitFor();
  control.chatSend({ type: 'ephemeral', room_id: room, event_type: 'custom', data: { subtype: 'judge_verdict', message_id: 'm-launch-answer', judge_id: 'facts', judge_name: 'Facts', verdict: 'pass', score: 0.9 } }, room);
  const step = (sequence, fields) => control.chatSend({ type: 'orchestration_event', room_id: room, run_id: 'run-launch', title: 'Release team', sequence, ...fields }, room);
  step(1, { step: { id: 'notes', agent_name: 'Scout', title: 'Write the notes', status: 'running' } });
  step(2, { step: { id: 'notes', text: 'Notes drafted: **faster start-up**, sturdier uploads.', status: 'completed' } });
  step(3, { step: { id: 'packages', agent_name: 'Local coder', title: 'Build the packages', status: 'running', text: 'Building the Debian package…' } });
  await page.locator('[data-testid=orchestration-step][data-status=running]', { hasText: 'Build the packages' }).waitFor();
  await page.locator('[data-testid=verdicts]').waitFor();
  await shootBoth(page, 'main-agents-cards');
});

test('main window: the inbox with a question and an approval', async () => {
  // Seeded only now: the badge they raise would change the shots before.
  const control = stage.cloud.control;
  control.addHumanTask({ id: 'task-figure', title: 'Confirm the budget figure', description: 'The agent needs the approved amount for the quarter.', source_type: 'workflow', workflow_name: 'Quarter close', created_at: at('10:00') });
  control.addHumanTask({ id: 'task-send', title: 'Send the summary to the client?', source_type: 'agent', source_title: 'Scout', response_schema: { kind: 'approval' }, created_at: at('10:05') });
  control.chatSend({ type: 'human_task_created', task: { id: 'task-send' } });
  await page.locator('.rail-button[title^="Activity"]').click();
  await page.locator('[data-testid=task][data-task=task-send]').waitFor();
  await shootBoth(page, 'main-inbox');
  // Answered elsewhere: the badge goes before the next shots.
  for (const id of ['task-figure', 'task-send']) {
    control.removeHumanTask(id);
    control.chatSend({ type: 'human_task_deleted', task_id: id });
  }
  await page.locator('[data-testid=task]').first().waitFor({ state: 'detached' });
});

test('main window: a new fax, its form before any file is picked', async () => {
  await page.locator('.rail-button[title="Faxes"]').click();
  await page.getByRole('button', { name: 'New fax' }).click();
  const form = page.locator('form.detail');
  await form.getByLabel('Recipient fax number').fill('+1 514 555 0199');
  await form.getByLabel('Subject').fill('Signed transfer form');
  await shootBoth(page, 'main-fax-new');
  await form.getByRole('button', { name: 'Cancel' }).click();
});

for (const [title, record, name] of [
  ['Contacts', 'Ada Lovelace', 'contacts'],
  ['Signatures', 'Investment mandate', 'signatures'],
  ['Operations', 'Transfer of assets', 'operations'],
  ['Calls', '+1 438 555 0199', 'calls'],
  ['Faxes', 'Signed transfer form', 'fax'],
  ['Conversations', 'Ada Lovelace', 'conversations'],
]) {
  test(`main window: ${name}, its list and one record`, async () => {
    await page.locator(`.rail-button[title="${title}"]`).click();
    const row = page.locator('[data-testid=module-row]', { hasText: record });
    await row.waitFor();
    await shootBoth(page, `main-${name}-list`);
    await row.click();
    await page.locator('[data-testid=module-record]').waitFor();
    await shootBoth(page, `main-${name}-record`);
  });
}

test('main window: the PDF tools with a dropped file, its pages drawn', async () => {
  // Shapes only: no text whose font would come from the machine.
  const doc = await PDFDocument.create();
  const first = doc.addPage([612, 792]);
  first.drawRectangle({ x: 72, y: 640, width: 468, height: 60, color: rgb(0.2, 0.3, 0.7) });
  for (let line = 0; line < 12; line++) first.drawRectangle({ x: 72, y: 580 - line * 28, width: line % 4 === 3 ? 260 : 468, height: 8, color: rgb(0.75, 0.75, 0.78) });
  first.drawRectangle({ x: 360, y: 90, width: 180, height: 50, borderColor: rgb(0.3, 0.3, 0.3), borderWidth: 1 });
  doc.addPage([612, 792]);
  const path = join(stage.home.documents, 'advisory-mandate.pdf');
  writeFileSync(path, await doc.save());
  await invokeAsMain(stage.shell, 'test:drop_files', { paths: [path] });
  await page.locator('[data-testid=pdf-viewer] [data-testid=pdf-page][data-page="1"][data-drawn=true]').waitFor();
  await shootBoth(page, 'main-pdf-tools');
});

// The contacts' duplicates and sources, and a new conversation's form. The second Ada comes only now,
// so that the directory shots above keep their two contacts.
test("main window: the contacts' duplicates and sources, and a new conversation", async () => {
  const control = stage.cloud.control;
  control.productAdd('contacts', { id: 'c-ada-crm', first_name: 'A.', last_name: 'Lovelace', email: 'ADA@example.test', sync_state: 'synced' });
  control.productAdd('contactSources', { id: 'src-crm', name: 'Office CRM', source_type: 'crm', is_active: true, last_sync_at: at('07:30') });
  control.productAdd('contactSources', { id: 'src-book', name: 'Shared address book', source_type: 'carddav', is_active: false });
  await page.locator('.rail-button[title="Contacts"]').click();
  await page.mouse.move(1300, 500);
  await page.getByRole('tab', { name: 'Duplicates' }).click();
  const group = page.locator('[data-testid=module-row]', { hasText: 'ada@example.test' });
  await group.waitFor();
  await shootBoth(page, 'main-contacts-conflicts-list');
  await group.click();
  await page.locator('[data-testid=module-record]').getByRole('button', { name: 'Merge' }).waitFor();
  await shootBoth(page, 'main-contacts-conflicts-record');
  await page.getByRole('tab', { name: 'Sources' }).click();
  const source = page.locator('[data-testid=module-row]', { hasText: 'Office CRM' });
  await source.waitFor();
  await shootBoth(page, 'main-contacts-sources-list');
  await source.click();
  await page.locator('[data-testid=module-record]').getByRole('button', { name: 'Test the connection' }).waitFor();
  await shootBoth(page, 'main-contacts-sources-record');
  await page.getByRole('tab', { name: 'Directory' }).click();

  await page.locator('.rail-button[title="Conversations"]').click();
  await page.mouse.move(1300, 500);
  await page.getByRole('button', { name: 'New conversation' }).click();
  const form = page.locator('[data-testid=new-conversation]');
  await form.getByRole('textbox', { name: 'Add a contact…' }).fill('Grace');
  await form.getByRole('button', { name: 'Grace Hopper' }).click();
  await form.getByLabel('Message', { exact: true }).fill('Here is the onboarding form.');
  await shootBoth(page, 'main-conversations-new');
  await form.getByRole('button', { name: 'Cancel' }).click();
});

// The settings tabs. What depends on the machine (its name and identifier, processor, memory and
// graphics, the tool runtimes installed) is answered with fixed values for these shots.
const SETTINGS_MACHINE = {
  device_info: { device_name: 'atelier', os: 'linux' },
  device_id: 'dev-5f2c9a71',
  system_info: { cpu_brand: 'Example CPU 8-Core', cpu_cores: 8, ram_total_bytes: 17_179_869_184, ram_available_bytes: 9_663_676_416, gpu_name: null, gpu_budget_bytes: null },
  tools_check_runtime: ({ runtime }) => ({ installed: runtime === 'node', version: runtime === 'node' ? 'v22.0.0' : null }),
  // The default recordings folder is under the stage's temporary home.
  'plugin:path|resolve_directory': '/home/ada/Documents',
};

test('main window: the settings tabs', async () => {
  const machine = (url) => url.origin === stage.shell.ready.origin && decodeURIComponent(url.pathname.slice('/ipc/'.length)) in SETTINGS_MACHINE;
  await page.route(machine, (route) => {
    const answer = SETTINGS_MACHINE[decodeURIComponent(new URL(route.request().url()).pathname.slice('/ipc/'.length))];
    const args = JSON.parse(route.request().postData() || '{}');
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(typeof answer === 'function' ? answer(args) : answer) });
  });
  try {
    await page.evaluate(() => {
      const stored = JSON.parse(localStorage.getItem('zarn.settings.v1') ?? '{}');
      delete stored.recordingsDir;
      localStorage.setItem('zarn.settings.v1', JSON.stringify(stored));
    });
    await page.reload();
    await page.waitForSelector('form input[type=password]');
    await signInWithPassword(page);
    await waitForDay();
    await page.locator('[data-update-phase=available]').getByRole('button', { name: 'Dismiss' }).click();
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('zarn:app-open', { detail: 'qzx-settings' })));
    const tabs = page.locator('.settings-page > .tabs');
    await page.locator('[data-card=shortcuts]').waitFor();
    await shootBoth(page, 'main-settings-general');
    await tabs.getByRole('tab', { name: 'Connectors' }).click();
    await page.locator('[data-provider=microsoft]').getByText('Not connected').waitFor();
    // The 1Password card shows what the backend found of the `op` tool (none on a test machine).
    await page.locator('[data-card=onepassword] .hint').first().waitFor();
    await shootBoth(page, 'main-settings-connectors');
    await tabs.getByRole('tab', { name: 'Inference' }).click();
    await page.locator('[data-card=system] dd').first().waitFor();
    await shootBoth(page, 'main-settings-inference');
    await tabs.getByRole('tab', { name: 'Tools' }).click();
    await page.getByLabel('Let agents use tools on this computer').check();
    await page.locator('[data-runtime-missing=uv]').waitFor();
    await shootBoth(page, 'main-settings-tools');
    await page.getByLabel('Let agents use tools on this computer').uncheck();
    // The switch makes the link describe the device again (device_info among its calls): let that
    // finish while this test's answers still stand.
    await settle(page, 800);
  } finally {
    await page.unroute(machine);
  }
});

// The compliance kit of a firm (its priorities and a record under review) and the product's team
// settings. The kit's flag is set only here, and the page starts again to read it, so that the rail of
// the shots above stays as it was.
test('main window: the compliance kit and the team settings', async () => {
  const control = stage.cloud.control;
  control.setTeam('t-1', { is_compliance_enabled: true });
  control.productSetComplianceWorkspace({ id: 'ws-1', name: 'Lovelace Advisory compliance' });
  control.productAdd('compliance-actions', { id: 'ca-policy', workspace_id: 'ws-1', title: 'Publish the privacy policy', status: 'in_progress', version: 3, review_status: 'in_review', submitted_by: 'u-2002', approver_ids: ['u-1001'], due_date: '2026-12-15' });
  control.productAdd('compliance-actions', { id: 'ca-officer', workspace_id: 'ws-1', title: 'Name the privacy officer', status: 'done', version: 5, review_status: 'approved', due_date: '2026-12-01' });
  control.productAdd('compliance-actions', { id: 'ca-train', workspace_id: 'ws-1', title: 'Train the team on incidents', status: 'todo', version: 1, review_status: 'draft', due_date: '2026-12-20' });
  control.setTeam('t-1', { name: 'Lovelace Advisory', opening_hours: { monday: { open: true, start: '08:30', end: '17:00' }, tuesday: { open: true, start: '08:30', end: '17:00' }, friday: { open: true, start: '09:00', end: '12:00' } }, reminder_delay_hours: 24 });
  try {
    await page.reload();
    await page.waitForSelector('form input[type=password]');
    await signInWithPassword(page);
    await waitForDay();
    await page.locator('[data-update-phase=available]').getByRole('button', { name: 'Dismiss' }).click();
    await page.locator('.rail-button[title="Compliance"]').click();
    await page.mouse.move(1300, 500);
    const row = page.locator('[data-testid=module-row]', { hasText: 'Publish the privacy policy' });
    await row.waitFor();
    await page.locator('[data-testid=compliance-next-step]').waitFor();
    await shootBoth(page, 'main-compliance-list');
    await row.click();
    await page.locator('[data-testid=compliance-review][data-review=in_review]').getByRole('button', { name: 'Approve' }).waitFor();
    await shootBoth(page, 'main-compliance-record');

    await page.evaluate(() => window.dispatchEvent(new CustomEvent('zarn:app-open', { detail: 'qzx-settings' })));
    await page.locator('.settings-page').waitFor();
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('qzx-settings:open-section', { detail: { section: 'team' } })));
    await page.locator('[data-card=opening-hours]').waitFor();
    await shootBoth(page, 'main-settings-team');
    await page.locator('.settings-page .sub-tabs').getByRole('tab', { name: 'Members' }).click();
    await page.locator('[data-card=members] li').first().waitFor();
    await shootBoth(page, 'main-settings-members');
  } finally {
    control.setTeam('t-1', { is_compliance_enabled: false });
  }
});

test('main window: the error screen of a start that fails', async () => {
  // The start's only failure that shows this screen is the device description's (a backend
  // command); the cloud's failures land on the frame or the sign-in screen (flows-session.mjs).
  const deviceInfo = (url) => url.origin === stage.shell.ready.origin && url.pathname === '/ipc/device_info';
  await page.route(deviceInfo, (route) =>
    route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify('device_info: the computer name could not be read') }),
  );
  await page.reload();
  await page.waitForSelector('form input[type=password]');
  await signInWithPassword(page);
  await page.waitForSelector('[data-screen=error]');
  await page.waitForSelector('[role=status]:not([data-state=connecting])');
  await shootBoth(page, 'main-error');
  await page.unroute(deviceInfo);
});

test('recorder bar: idle, countdown, recording and notes', async () => {
  await page.close();
  // The bar's timers stand still: the countdown stays on its first number.
  page = await stage.context.newPage();
  await page.setViewportSize(BAR);
  page.on('pageerror', (error) => problems.push(String(error)));
  await page.clock.install({ time: NOW - 60_000 });
  await page.clock.pauseAt(NOW);
  await answerMissingCommands(page, stage);
  const barUrl = new URL(stage.mainUrl());
  barUrl.pathname = '/recorder-bar.html';
  await page.goto(barUrl.href);
  await page.waitForSelector('[data-testid=elapsed][data-idle=true]');
  await shootBar('bar-idle', BAR);

  await emit('recorder:manual-start', null);
  await page.waitForSelector('[data-testid=countdown]');
  await shootBar('bar-countdown', BAR);
  await page.getByRole('button', { name: 'Cancel' }).click();
  await page.waitForSelector('[data-testid=elapsed]');

  await emit('recording:state', { active: true, phase: 'recording', session_id: 'rec-live', wav_path: join(stage.home.documents, 'QZX', 'live.wav'), started_at_ms: NOW - 83_000 });
  await page.waitForSelector('[data-testid=elapsed][data-idle=false]');
  await shootBar('bar-recording', BAR);

  await page.setViewportSize(BAR_NOTES);
  await page.getByRole('button', { name: 'Notes' }).click();
  await page.locator('.notes-panel textarea').fill('Ask Grace about the rollout date');
  await page.locator('.notes-panel button').click();
  await page.locator('.notes-list li').waitFor();
  await shootBar('bar-notes', BAR_NOTES);

  // A recording muted at its end: idle, the microphone shows what the next recording starts with.
  await page.getByRole('button', { name: 'Mute the microphone' }).click();
  await page.getByRole('button', { name: 'Unmute the microphone' }).waitFor();
  await emit('recording:state', { active: false, phase: 'idle' });
  await page.waitForSelector('[data-testid=elapsed][data-idle=true]');
  const mic = page.getByRole('button', { name: /microphone/ });
  assert.equal(await mic.getAttribute('aria-label'), 'Mute the microphone');
  assert.equal(await mic.getAttribute('data-on'), 'false');
});

test('no page error on the way', () => {
  assert.deepEqual(problems, []);
});
