// The product's workflows as a user meets them, in headless Chromium against zarn-test-shell and the
// fake cloud: two contacts that share an address are found as duplicates, merged, and split back; a
// conversation is started with a file attached that reaches the cloud, and a Messenger conversation
// past its reply window takes only internal notes; a compliance record is submitted for review and
// another is approved by its approver; the team's settings are saved, and an Equisoft synchronisation
// update is merged into the state on screen.
//
//   node web/e2e/flows-product-workflows.mjs <path of zarn-test-shell>
//
// Exit code 77 (CTest: skipped) when /usr/bin/chromium is missing.

import { writeFileSync } from 'node:fs';
import { join } from 'node:path';

const { testShellPathOrExit } = await import('./browser.mjs');
const executable = testShellPathOrExit('web/e2e/flows-product-workflows.mjs');

const { test, before, after } = await import('node:test');
const assert = (await import('node:assert/strict')).default;
const { startStage, signInWithPassword, SIGNED_IN_FRAME } = await import('./desktop-stage.mjs');
const { waitFor, invokeAsMain } = await import('./flow-support.mjs');

let stage;
let page;
const problems = [];
const DAY = 24 * 3600 * 1000;
const today = new Date().toLocaleDateString('en-CA');

before(async () => {
  stage = await startStage(executable, { contextOptions: { viewport: { width: 1360, height: 820 }, locale: 'en-US' } });
  const control = stage.cloud.control;
  control.setTeam('t-1', { is_compliance_enabled: true, is_operation_support_activated: true });
  control.productAdd('contacts', { id: 'c-ada', first_name: 'Ada', last_name: 'Lovelace', email: 'ada@example.test', phone_number: '+1 514 555 0101' });
  control.productAdd('contacts', { id: 'c-ada-crm', first_name: 'A.', last_name: 'Lovelace', email: 'ADA@example.test' });
  control.productAdd('contacts', { id: 'c-grace', first_name: 'Grace', last_name: 'Hopper', email: 'grace@example.test' });
  control.productAdd('contactSources', { id: 'src-crm', name: 'Office CRM', source_type: 'crm', is_active: true });
  control.productAdd('conversations', {
    id: 'conv-fb',
    contact: { id: 'c-grace', first_name: 'Grace', last_name: 'Hopper' },
    channel: 'messenger',
    last_message: 'Thanks!',
    last_client_message_at: new Date(Date.now() - 8 * DAY).toISOString(),
  });
  control.productSetComplianceWorkspace({ id: 'ws-1', name: 'Lovelace Advisory compliance' });
  control.productAdd('compliance-actions', { id: 'ca-policy', workspace_id: 'ws-1', title: 'Publish the privacy policy', status: 'in_progress', version: 3, review_status: 'draft', approver_ids: ['u-2002'], due_date: today });
  control.productAdd('compliance-actions', { id: 'ca-officer', workspace_id: 'ws-1', title: 'Name the privacy officer', status: 'done', version: 5, review_status: 'in_review', submitted_by: 'u-2002', approver_ids: ['u-1001'] });
  page = await stage.context.newPage();
  page.on('pageerror', (error) => problems.push(String(error)));
});

after(async () => {
  const outcome = await stage?.close();
  if (outcome) assert.deepEqual(outcome, { code: 0, signal: null }, `zarn-test-shell ended badly:\n${stage.shell.log()}`);
});

const rows = () => page.locator('[data-testid=module-row]');
/** Opens an application from the rail and takes the pointer off the rail, which widens under it. */
async function openApp(title) {
  await page.locator(`.rail-button[title="${title}"]`).click();
  await page.mouse.move(1300, 700);
}
const record = () => page.locator('[data-testid=module-record]');

test('two contacts that share an address are merged, then split back into their sources', async () => {
  const control = stage.cloud.control;
  await page.goto(stage.mainUrl());
  await signInWithPassword(page);
  await page.locator(SIGNED_IN_FRAME).waitFor({ timeout: 30_000 });
  await openApp('Contacts');
  await page.getByRole('tab', { name: 'Duplicates' }).click();
  await waitFor(() => control.realtimeConnections().some((c) => c.authenticated && !c.closed), 'the realtime socket');
  // The status read answered first, so that the progress below is not replaced by it.
  await page.getByText('Duplicate detection is not running.').waitFor();
  control.realtimeSend({ type: 'conflict_index_progress', data: { status: 'running', processed: 1, total: 3 } });
  await page.getByText('Looking for duplicates: 1 of 3 contacts').waitFor({ timeout: 10_000 });
  control.realtimeSend({ type: 'conflict_index_progress', data: { status: 'done', processed: 3, total: 3 } });
  await page.getByText('Duplicate detection is not running.').waitFor();

  await rows().filter({ hasText: 'ada@example.test' }).click();
  await record().getByRole('button', { name: 'Merge' }).click();
  await record().getByText('The contacts were merged.').waitFor({ timeout: 10_000 });
  const merge = control.productActions().find((a) => a.action === 'merge');
  assert.deepEqual(merge.contacts, ['c-ada', 'c-ada-crm']);
  assert.deepEqual(control.productRecords('contacts').map((c) => c.id).sort(), ['c-ada', 'c-grace']);
  await page.getByText('No duplicates found.').waitFor();

  const sources = page.locator('[data-testid=merged-sources]');
  await sources.getByLabel(/A\. Lovelace/).check();
  await sources.getByRole('button', { name: 'Split back' }).click();
  await waitFor(() => control.productActions().find((a) => a.action === 'unmerge'), 'the split');
  assert.deepEqual(control.productActions().find((a) => a.action === 'unmerge').contacts, ['c-ada-crm']);
  assert.deepEqual(control.productRecords('contacts').map((c) => c.id).sort(), ['c-ada', 'c-ada-crm', 'c-grace']);
  await rows().filter({ hasText: 'ada@example.test' }).waitFor({ timeout: 10_000 });
});

test('a contact source is tested, and the view chosen is kept', async () => {
  await page.getByRole('tab', { name: 'Sources' }).click();
  await rows().filter({ hasText: 'Office CRM' }).click();
  await record().getByRole('button', { name: 'Test the connection' }).click();
  await page.locator('[data-testid=connection-test][data-ok=true]').waitFor();
  await openApp('Conversations');
  await openApp('Contacts');
  await page.getByRole('tab', { name: 'Sources', selected: true }).waitFor();
  await page.getByRole('tab', { name: 'Directory' }).click();
  await rows().filter({ hasText: 'Ada Lovelace' }).click();
  await page.getByRole('tab', { name: 'Dashboard' }).click();
  await page.locator('[data-testid=contact-statistics]').waitFor();
  assert.equal(await page.getByRole('tab', { name: 'Investor profile' }).count(), 0, 'the team has no investor profiles');
});

test('a conversation is started with an attachment that reaches the cloud', async () => {
  const control = stage.cloud.control;
  const file = join(stage.home.documents, 'onboarding-form.pdf');
  writeFileSync(file, '%PDF-1.4\n% onboarding form\n');
  await openApp('Conversations');
  await page.getByRole('button', { name: 'New conversation' }).click();
  const form = page.locator('[data-testid=new-conversation]');
  const start = form.getByRole('button', { name: 'Start the conversation' });
  assert.equal(await start.isDisabled(), true, 'no contact yet');
  await form.getByRole('textbox', { name: 'Add a contact…' }).fill('Grace');
  await form.getByRole('button', { name: 'Grace Hopper' }).click();
  await form.getByLabel('Message', { exact: true }).fill('Here is the onboarding form.');
  await invokeAsMain(stage.shell, 'test:script_open_dialog', { paths: [file] });
  await form.getByRole('button', { name: 'Attach files' }).click();
  await form.getByRole('button', { name: 'Remove onboarding-form.pdf' }).waitFor();
  await start.click();
  const sent = await waitFor(() => control.productUploads().find((u) => u.kind === 'conversation-attachment'), 'the attachment');
  const created = control.productRecords('conversations').find((c) => c.id === sent.conversation);
  assert.deepEqual({ contact: created.contact.id, channel: created.channel }, { contact: 'c-grace', channel: 'sms' });
  assert.deepEqual(sent.files.map((f) => [f.field, f.filename]), [['files', 'onboarding-form.pdf']]);
  const posted = control.requests({ method: 'POST', path: `/conversations/${sent.conversation}/attachments/` }).at(-1);
  assert.match(posted.headers['content-type'], /^multipart\/form-data/);
  await record().locator('[data-testid=thread]').getByText('Here is the onboarding form.').waitFor({ timeout: 10_000 });
});

test('a Messenger conversation past its 7 days takes internal notes only', async () => {
  const control = stage.cloud.control;
  await rows().filter({ hasText: 'Thanks!' }).click();
  const thread = record().locator('[data-testid=thread]');
  await thread.getByRole('textbox').fill('Following up');
  await thread.locator('[data-testid=composer-closed]').waitFor();
  assert.equal(await thread.getByRole('button', { name: 'Send' }).isDisabled(), true);
  assert.equal(await record().getByRole('button', { name: 'Attach files' }).count(), 0);
  await thread.getByLabel('Internal note').check();
  await thread.getByRole('button', { name: 'Send' }).click();
  await waitFor(() => control.productThread('conversations:conv-fb').some((e) => e.body === 'Following up' && e.is_internal), 'the internal note');
  await record().getByRole('tab', { name: 'Archive' }).click();
  await page.locator('[data-testid=conversation-archive]').getByText('Filed documents').waitFor();
});

test('a compliance record is submitted for review, and another is approved by its approver', async () => {
  const control = stage.cloud.control;
  await openApp('Compliance');
  const today_ = page.locator('[data-testid=compliance-today]');
  await today_.getByRole('button', { name: 'Publish the privacy policy' }).first().click();
  const review = page.locator('[data-testid=compliance-review]');
  await review.getByRole('button', { name: 'Submit for review' }).click();
  await page.locator('[data-testid=compliance-review][data-review=in_review]').waitFor({ timeout: 10_000 });
  const submitted = control.productRecords('compliance-actions').find((r) => r.id === 'ca-policy');
  assert.deepEqual({ review: submitted.review_status, by: submitted.submitted_by, version: submitted.version }, { review: 'in_review', by: 'u-1001', version: 4 });
  assert.equal(await review.getByRole('button', { name: 'Approve' }).count(), 0, 'not an approver of this one');

  await rows().filter({ hasText: 'Name the privacy officer' }).click();
  await page.locator('[data-testid=compliance-review][data-review=in_review]').waitFor();
  await review.getByLabel('Comment').fill('Looks right');
  await review.getByRole('button', { name: 'Approve' }).click();
  await page.locator('[data-testid=compliance-review][data-review=approved]').waitFor({ timeout: 10_000 });
  const approved = control.productRecords('compliance-actions').find((r) => r.id === 'ca-officer');
  assert.deepEqual({ review: approved.review_status, comment: approved.review_comment, version: approved.version }, { review: 'approved', comment: 'Looks right', version: 6 });
});

test("the team's settings are saved with its opening hours; a failed save shows the server's text", async () => {
  const control = stage.cloud.control;
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('zarn:app-open', { detail: 'qzx-settings' })));
  await page.locator('.settings-page').waitFor();
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('qzx-settings:open-section', { detail: { section: 'team' } })));
  const hours = page.locator('[data-card=opening-hours]');
  await hours.waitFor({ timeout: 10_000 });
  const monday = hours.locator('tr[data-day=monday]');
  await monday.getByRole('checkbox').check();
  await monday.getByLabel('Monday opens at').fill('08:30');
  await monday.getByLabel('Monday closes at').fill('16:00');
  const tuesday = hours.locator('tr[data-day=tuesday]');
  await tuesday.getByRole('checkbox').check();
  await tuesday.getByLabel('Tuesday closes at').fill('08:00');
  await hours.getByText('Each open day needs a closing time after its opening time.').waitFor();
  assert.equal(await hours.getByRole('button', { name: 'Save' }).isDisabled(), true);
  await tuesday.getByRole('checkbox').uncheck();
  control.inject({ match: { method: 'PATCH', path: '/teams/t-1/' }, status: 400, body: { opening_hours: ['Opening hours are not available on this plan.'] }, times: 1 });
  await hours.getByRole('button', { name: 'Save' }).click();
  await hours.getByText('Opening hours are not available on this plan.').waitFor();
  await hours.getByRole('button', { name: 'Save' }).click();
  await hours.getByText('Saved').waitFor();
  const patched = control.requests({ method: 'PATCH', path: '/teams/t-1/' }).at(-1);
  assert.deepEqual(patched.body.opening_hours.monday, { open: true, start: '08:30', end: '16:00' });
  assert.equal(patched.body.opening_hours.tuesday.open, false);
  // The saved team is what the section reads back.
  assert.ok(control.productActions().some((a) => a.collection === 'teams' && a.fields.includes('opening_hours')));

  // The logo goes as a multipart PATCH of the team with the picked file.
  const logo = join(stage.home.documents, 'logo.png');
  writeFileSync(logo, Buffer.from('89504e470d0a1a0a', 'hex'));
  await invokeAsMain(stage.shell, 'test:script_open_dialog', { paths: [logo] });
  await page.locator('[data-card=team]').getByRole('button', { name: 'Change the logo' }).click();
  await waitFor(() => control.productUploads().find((u) => u.kind === 'team-logo'), 'the logo');
  assert.equal(control.productUploads().find((u) => u.kind === 'team-logo').filename, 'logo.png');
  assert.match(control.requests({ method: 'PATCH', path: '/teams/t-1/' }).at(-1).headers['content-type'], /^multipart\/form-data/);
  assert.deepEqual(problems, []);
});

test('an Equisoft synchronisation update is merged into the state shown, without reading it again', async () => {
  const control = stage.cloud.control;
  control.productSetEquisoft({ sync: { status: 'running', processed: 10, total: 100, last_sync_at: null, error: null } });
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('qzx-settings:open-section', { detail: { section: 'equisoft' } })));
  const state = page.locator('[data-testid=equisoft-sync-state]');
  await state.getByText('10/100').waitFor({ timeout: 10_000 });
  await page.locator('[data-card=equisoft]').getByText('Connected advisor@firm.example').waitFor();
  const reads = control.requests({ path: '/teams/t-1/equisoft-sync-status/' }).length;
  control.realtimeSend({ type: 'refresh_notification', instance_type: 'equisoft_sync_update', data: { processed: 60 } });
  await state.getByText('60/100').waitFor();
  control.realtimeSend({ type: 'refresh_notification', instance_type: 'equisoft_sync_update', data: { status: 'failed', error: 'The Equisoft token expired.' } });
  await page.locator('[data-testid=equisoft-sync-state][data-status=failed]').getByText('The Equisoft token expired.').waitFor();
  assert.equal(await state.getByText('60/100').count(), 1, 'the progress it did not carry is kept');
  assert.equal(control.requests({ path: '/teams/t-1/equisoft-sync-status/' }).length, reads);
  await state.getByRole('button', { name: 'Try again' }).click();
  await waitFor(() => control.productActions().some((a) => a.collection === 'equisoft' && a.action === 'retry-sync'), 'the retry');
  assert.deepEqual(problems, []);
});

test("the account's e-mail address changes with the code sent to the new one; e-mail notifications are turned off", async () => {
  const control = stage.cloud.control;
  await page.locator('.settings-page > .tabs').getByRole('tab', { name: 'Account' }).click();
  const email = page.locator('[data-card=email]');
  await email.getByLabel('New e-mail address').fill('ada@example.test');
  await email.getByText('This is already your address.').waitFor();
  await email.getByLabel('New e-mail address').fill('ada.lovelace@example.test');
  await email.getByRole('button', { name: 'Send a code' }).click();
  await email.getByText('We sent a code to ada.lovelace@example.test.').waitFor();
  await email.getByLabel('Code').fill('000000');
  await email.getByRole('button', { name: 'Confirm the change' }).click();
  await email.getByText('This code is not valid.').waitFor();
  await email.getByLabel('Code').fill('482913');
  await email.getByRole('button', { name: 'Confirm the change' }).click();
  await email.getByText('ada.lovelace@example.test').waitFor();
  await page.locator('.settings-page .sub-tabs').getByRole('tab', { name: 'Notifications' }).click();
  const box = page.locator('[data-card=notifications]').getByLabel('Send me notifications by e-mail');
  // The boxes show what the cloud stored: they change once the saved value is read back.
  await box.click();
  await waitFor(() => control.productActions().some((a) => a.collection === 'accounts' && a.fields.includes('enable_email_notifications')), 'the preference saved');
  await waitFor(() => box.isChecked().then((checked) => !checked), 'the box unchecked');
  await page.locator('[data-card=operation-notifications]').getByLabel('Split').click();
  await waitFor(() => control.requests({ method: 'PUT', path: '/operation-notification-preferences/' }).length > 0, 'the operation preferences');
  const put = control.requests({ method: 'PUT', path: '/operation-notification-preferences/' }).at(-1);
  assert.deepEqual(put.body, { enabled: true, digest_frequency_hours: 0, transitions: ['assigned', 'split'] });
  assert.deepEqual(problems, []);
});
