// The product's workflows as a user meets them, in headless Chromium against zarn-test-shell and the
// fake cloud: two contacts that share an address are found as duplicates, merged, and split back; a
// conversation is started with a file attached that reaches the cloud, and a Messenger conversation
// past its reply window takes only internal notes; a compliance record is submitted for review and
// another is approved by its approver; the team's settings are saved, and an Equisoft synchronisation
// update is merged into the state on screen; text-message numbers, billing, the AI settings and Viefund
// save theirs, a provider account is linked and unlinked after the password is asked again, and
// investor profile templates, scheduled actions, recipients and operation tags are worked with.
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
  control.setTeam('t-1', { is_compliance_enabled: true, is_operation_support_activated: true, is_cms_enabled: true, enabled_connectors: ['viefund'], team_type: 'distributor' });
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

test('the Equisoft journal pages and loses a deleted entry; event types are saved and reread on the realtime outcome', async () => {
  const control = stage.cloud.control;
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('qzx-settings:open-section', { detail: { section: 'equisoft' } })));
  const journal = page.locator('[data-card=equisoft-journal]');
  await journal.getByText('Delivery 20', { exact: true }).waitFor({ timeout: 10_000 });
  assert.equal(await journal.getByText('Delivery 21', { exact: true }).count(), 0);
  await journal.getByRole('button', { name: 'Show more' }).click();
  await journal.getByText('Delivery 25', { exact: true }).waitFor();
  page.once('dialog', (dialog) => void dialog.accept());
  await journal.locator('li', { hasText: /Delivery 3(?!\d)/ }).getByRole('button', { name: 'Delete' }).click();
  await waitFor(() => control.productActions().some((a) => a.collection === 'equisoft-journal' && a.action === 'delete'), 'the deletion');
  assert.equal(control.productActions().find((a) => a.collection === 'equisoft-journal').id, 'ej-3');
  await journal.getByText('Delivery 3', { exact: true }).waitFor({ state: 'detached' });
  await journal.getByLabel('Failures only').check();
  await waitFor(() => control.requests({ path: '/teams/t-1/equisoft-journal/' }).some((r) => r.query.level === 'error'), 'the failures read');

  const types = page.locator('[data-card=equisoft-event-types]');
  await types.getByLabel('Meeting').click();
  await waitFor(() => control.productActions().some((a) => a.action === 'patch' && a.id === 'event-type-config'), 'the configuration');
  assert.deepEqual(control.productActions().find((a) => a.id === 'event-type-config').enabled, ['et-meeting', 'et-call']);
  await types.getByRole('button', { name: 'Create the event types in Equisoft' }).click();
  await waitFor(() => control.productActions().some((a) => a.collection === 'equisoft' && a.action === 'create-event-types'), 'the creation');
  const reads = control.requests({ path: '/equisoft/event-types/' }).length;
  control.realtimeSend({ type: 'refresh_notification', instance_type: 'equisoft_event_types_synced', data: {} });
  await waitFor(() => control.requests({ path: '/equisoft/event-types/' }).length > reads, 'the event types read again');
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

const openSection = (section) => page.evaluate((detail) => window.dispatchEvent(new CustomEvent('qzx-settings:open-section', { detail: { section: detail } })), section);

test('a text-message number is named, tested, and another is taken in a region', async () => {
  const control = stage.cloud.control;
  await openSection('numbers');
  const numbers = page.locator('[data-card=numbers]');
  await numbers.getByLabel('Name of +15145550100').fill('Reception');
  await numbers.getByLabel('Send test messages to').fill('514 555 0199');
  await numbers.getByText('Enter a number with its country code').waitFor();
  assert.equal(await numbers.getByRole('button', { name: 'Send a test message' }).isDisabled(), true);
  const renamed = await waitFor(() => control.requests({ method: 'PUT', path: '/did/manage/did-1/' }).at(-1), 'the name saved when the field is left');
  assert.deepEqual(renamed.body, { label: 'Reception' });
  await numbers.getByLabel('Send test messages to').fill('+1 (514) 555-0199');
  await numbers.getByRole('button', { name: 'Send a test message' }).click();
  await numbers.getByText('The test message was sent.').waitFor();
  assert.deepEqual(control.requests({ method: 'POST', path: '/did/did-1/send-test-sms/' }).at(-1).body, { to: '+15145550199' });

  const add = page.locator('[data-card=numbers-add]');
  await add.getByLabel('Region').selectOption('on');
  page.once('dialog', (dialog) => void dialog.accept());
  await add.getByRole('button', { name: 'Take this number' }).first().click();
  await numbers.locator('[data-number="+14165550123"]').waitFor({ timeout: 10_000 });
  assert.deepEqual(control.requests({ method: 'POST', path: '/did/new/' }).at(-1).body, { phone_number: '+14165550123', region: 'on' });
  assert.ok(control.requests({ method: 'GET', path: '/did/new/on' }).length > 0);
  assert.deepEqual(problems, []);
});

test('billing: older invoices come after the last one shown, the plan and interval change, the portal opens', async () => {
  const control = stage.cloud.control;
  await openSection('billing');
  const invoices = page.locator('[data-card=invoices]');
  await invoices.getByText('INV-12', { exact: true }).waitFor({ timeout: 10_000 });
  assert.equal(await invoices.locator('[data-invoice]').count(), 10);
  await invoices.getByRole('button', { name: 'Older invoices' }).click();
  await invoices.getByText('INV-1', { exact: true }).waitFor();
  assert.equal(await invoices.locator('[data-invoice]').count(), 12);
  assert.equal(await invoices.getByRole('button', { name: 'Older invoices' }).count(), 0, 'no page after the last');
  assert.deepEqual(control.requests({ path: '/billing/invoices/' }).map((r) => r.query), [{ limit: '10' }, { limit: '10', starting_after: 'in_03' }]);

  await page.locator('[data-card=plan] [data-plan=firm]').getByRole('button', { name: 'Choose this plan' }).click();
  await waitFor(() => control.productActions().some((a) => a.collection === 'billing' && a.plan === 'firm'), 'the plan chosen');
  await page.locator('[data-card=plan] [data-plan=firm]').getByRole('button', { name: 'Cancel the plan' }).waitFor();
  await page.locator('[data-card=subscription]').getByLabel('Billing interval').selectOption('year');
  await waitFor(() => control.productActions().some((a) => a.collection === 'billing' && a.interval === 'year'), 'the interval set');
  await page.locator('[data-card=subscription]').getByRole('button', { name: 'Manage payment' }).click();
  await waitFor(async () => JSON.stringify(await invokeAsMain(stage.shell, 'test:opened')).includes('https://billing.example.test/portal/session-1'), 'the payment portal opened');
  assert.deepEqual(problems, []);
});

test("the assistant section turns the team's AI on and records the user's consent", async () => {
  const control = stage.cloud.control;
  control.setAiConfig('t-1', { enabled: false, consented: false });
  await openSection('assistant');
  const card = page.locator('[data-card=assistant]');
  const enable = card.getByLabel('Enable AI for this team');
  await waitFor(() => enable.isChecked().then((checked) => !checked), 'the configuration read again');
  await enable.click();
  await card.getByRole('button', { name: 'I agree to AI processing' }).click();
  await card.getByText('AI consent recorded').waitFor({ timeout: 10_000 });
  assert.deepEqual(control.requests({ method: 'PUT', path: '/zarn/config/' }).at(-1).body, { enabled: true });
  assert.equal(control.requests({ method: 'POST', path: '/zarn/consent/' }).length, 1);
  assert.deepEqual(problems, []);
});

test('Viefund is signed in to, its rep codes chosen and a harvest asked for', async () => {
  const control = stage.cloud.control;
  await openSection('viefund');
  const card = page.locator('[data-card=viefund]');
  await card.getByLabel('Viefund user name').fill('advisor');
  await card.getByLabel('Password').fill('wrong');
  await card.getByRole('button', { name: 'Connect' }).click();
  await card.getByText('Viefund refused this user name or password.').waitFor({ timeout: 10_000 });
  await card.getByLabel('Password').fill('viefund-secret');
  await card.getByRole('button', { name: 'Connect' }).click();
  await card.getByText('Connected advisor').waitFor({ timeout: 10_000 });
  await card.getByLabel('B07').click();
  await waitFor(() => control.productActions().find((a) => a.collection === 'viefund' && a.action === 'patch'), 'the rep codes saved');
  assert.deepEqual(control.productActions().find((a) => a.collection === 'viefund' && a.action === 'patch').rep_codes, ['B07']);
  await card.getByRole('button', { name: 'Bring in the data now' }).click();
  await card.getByText('The data is being brought in.').waitFor();
  assert.ok(control.productActions().some((a) => a.collection === 'viefund' && a.action === 'harvest'));
  assert.deepEqual(problems, []);
});

test('a Google account is linked through the browser, then unlinked once the password is given again', async () => {
  const control = stage.cloud.control;
  const email = 'ada.lovelace@example.test'; // the address changed above
  await openSection('security');
  const google = page.locator('[data-card=connected-accounts] [data-provider=google]');
  await page.locator('[data-card=connected-accounts] [data-provider=google][data-state=linkable]').waitFor({ timeout: 10_000 });
  await google.getByRole('button', { name: 'Connect' }).click();
  await waitFor(async () => JSON.stringify(await invokeAsMain(stage.shell, 'test:opened')).includes('https://accounts.example.test/link?provider=google'), 'the linking page opened');
  await google.getByText('Finish in your browser…').waitFor();
  control.linkProvider(email, 'google');
  await page.locator('[data-card=connected-accounts] [data-provider=google][data-state=linked]').waitFor({ timeout: 20_000 });

  control.requireReauth(email);
  await google.getByRole('button', { name: 'Disconnect' }).click();
  const reauth = page.getByRole('alertdialog', { name: 'Enter your password again to make this change.' });
  await reauth.getByLabel('Password').fill('not the password');
  await reauth.getByRole('button', { name: 'Continue' }).click();
  await reauth.getByText('This password is not correct.').waitFor({ timeout: 10_000 });
  await reauth.getByLabel('Password').fill('correct horse battery staple');
  await reauth.getByRole('button', { name: 'Continue' }).click();
  await page.locator('[data-card=connected-accounts] [data-provider=google][data-state=linkable]').waitFor({ timeout: 10_000 });
  assert.equal(control.state().counters['identity.settings.unlink'], 1);
  assert.deepEqual(problems, []);
});

test('an investor profile template is published, scheduled actions are paged by offset, a recipient is added', async () => {
  const control = stage.cloud.control;
  await openSection('investor-profile');
  const template = page.locator('[data-card=ip-templates] [data-template=ipt-1]');
  await template.getByRole('button', { name: 'Publish' }).click();
  await template.getByRole('button', { name: 'Archive' }).waitFor({ timeout: 10_000 });
  assert.ok(control.productActions().some((a) => a.collection === 'investor-profile-templates' && a.id === 'ipt-1' && a.action === 'publish'));

  const actions = page.locator('[data-card=ip-actions]');
  await actions.locator('[data-action]').nth(19).waitFor();
  assert.equal(await actions.locator('[data-action]').count(), 20);
  await actions.getByRole('button', { name: 'More actions' }).click();
  await actions.locator('[data-action=ipa-23]').waitFor();
  // The publish above refreshed the first page too; the page after it starts at the 21st action.
  const offsets = control.requests({ path: '/investor-profile-actions/' }).map((r) => r.query.offset);
  assert.deepEqual({ last: offsets.at(-1), asked: [...new Set(offsets)].sort() }, { last: '20', asked: ['0', '20'] });

  const recipients = page.locator('[data-card=ip-recipients]');
  await recipients.getByLabel('Name', { exact: true }).fill('Grace Hopper');
  await recipients.getByLabel('E-mail address').fill('grace@example.test');
  await recipients.getByRole('button', { name: 'Add' }).click();
  await recipients.locator('[data-recipient="grace@example.test"]').waitFor({ timeout: 10_000 });
  assert.deepEqual(control.requests({ method: 'POST', path: '/recipients/' }).at(-1).body, { name: 'Grace Hopper', email: 'grace@example.test' });
  assert.deepEqual(problems, []);
});

test("a distributor's profile sends only what changed; the sponsorship overview and history page", async () => {
  const control = stage.cloud.control;
  await openSection('partners');
  const profile = page.locator('[data-card=distributor-profile]');
  await profile.getByLabel('Contact e-mail').waitFor({ timeout: 10_000 });
  assert.equal(await profile.getByRole('button', { name: 'Save' }).isDisabled(), true);
  await profile.getByLabel('Phone').fill(' +1 514 555 0100 ');
  await profile.getByLabel('Contact e-mail').fill('not an address');
  await profile.getByRole('button', { name: 'Save' }).click();
  await profile.getByText('Enter a valid email address.').waitFor();
  await profile.getByLabel('Contact e-mail').fill('desk@lovelace.example');
  await profile.getByRole('button', { name: 'Save' }).click();
  await waitFor(() => control.productActions().some((a) => a.collection === 'distributor-profile'), 'the profile');
  assert.deepEqual(control.requests({ method: 'PATCH', path: '/teams/t-1/distributor-profile/' }).at(-1).body, { phone: '+1 514 555 0100' });

  const sponsorship = page.locator('[data-card=sponsorship]');
  await sponsorship.getByText('23 sponsored teams, 3 active.').waitFor();
  await sponsorship.getByText('Sponsored 20', { exact: true }).waitFor();
  assert.equal(await sponsorship.getByText('Sponsored 21', { exact: true }).count(), 0);
  await sponsorship.getByRole('button', { name: 'Show more' }).click();
  await sponsorship.getByText('Sponsored 23', { exact: true }).waitFor();
  assert.equal(control.requests({ path: '/teams/t-1/sponsorship-history/' }).at(-1).query.offset, '20');
  assert.deepEqual(problems, []);
});

test('a distributor adds an operation tag, a name already taken is refused before it is sent', async () => {
  const control = stage.cloud.control;
  await openSection('operation-tags');
  const card = page.locator('[data-card=operation-tags]');
  await card.getByLabel('New tag').fill(' urgent ');
  await card.getByText('Another tag already has this name.').waitFor({ timeout: 10_000 });
  assert.equal(await card.getByRole('button', { name: 'Add the tag' }).isDisabled(), true);
  await card.getByLabel('New tag').fill('Transfer in');
  await card.getByRole('button', { name: 'Add the tag' }).click();
  await card.getByLabel('Name of the tag Transfer in').waitFor({ timeout: 10_000 });
  assert.deepEqual(control.requests({ method: 'POST', path: '/operation-tags/' }).map((r) => r.body), [{ name: 'Transfer in' }]);
  assert.deepEqual(problems, []);
});
