// The cloud product's modules as a user meets them, in headless Chromium against zarn-test-shell and
// the fake cloud's product fixtures: contacts load through their schema, a realtime "refresh_contact"
// refetches them, a record action reaches the cloud, a failing read shows its retry, and a PDF dropped
// on the window reaches the PDF tools while other files are counted as skipped, and a new fax goes out with
// its PDF files, and a signature request's document actions run with their progress arriving live.
//
//   node web/e2e/flows-modules.mjs <path of zarn-test-shell>
//
// Exit code 77 (CTest: skipped) when /usr/bin/chromium is missing.

import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { decodePDFRawStream, degrees, PDFArray, PDFDocument, PDFRawStream, rgb } from 'pdf-lib';

const { testShellPathOrExit } = await import('./browser.mjs');
const executable = testShellPathOrExit('web/e2e/flows-modules.mjs');

const { test, before, after } = await import('node:test');
const assert = (await import('node:assert/strict')).default;
const { startStage, signInWithPassword, SIGNED_IN_FRAME } = await import('./desktop-stage.mjs');
const { waitFor, invokeAsMain, shoot, recordPolicyViolations } = await import('./flow-support.mjs');

let stage;
let page;
const problems = [];

before(async () => {
  stage = await startStage(executable, { contextOptions: { viewport: { width: 1360, height: 820 }, locale: 'en-US' } });
  const control = stage.cloud.control;
  control.setTeam('t-1', { is_pdf_editor_enabled: true, is_phone_recording_support_activated: true, is_compliance_enabled: true, is_operation_support_activated: true, is_fax_support_enabled: true });
  control.productAdd('calls', { id: 'call-1', phone_number: '+1 438 555 0199', status: 'completed', duration: 65 });
  control.productAdd('contacts', { id: 'c-ada', first_name: 'Ada', last_name: 'Lovelace', email: 'ada@example.test', phone_number: '+1 514 555 0101' });
  control.productAdd('contacts', { id: 'c-grace', first_name: 'Grace', last_name: 'Hopper', email: 'grace@example.test' });
  control.productAdd('signatures', { id: 'sig-prep', title: 'Advisory mandate', status: 'preparation', files: [{ id: 'file-1', name: 'mandate.pdf', pages: 2 }], waves: [] });
  // Its second page is turned a quarter and carries a black square whose corner nearest the PDF
  // origin is at (100, 200): a click on the square's drawn corner must land there.
  const mandate = await PDFDocument.create();
  mandate.addPage([400, 600]);
  const turned = mandate.addPage([400, 600]);
  turned.setRotation(degrees(90));
  turned.drawRectangle({ x: 100, y: 200, width: 12, height: 12, color: rgb(0, 0, 0) });
  control.productAddOwnedFile('signature:sig-prep', 'file-1', Buffer.from(await mandate.save()).toString('base64'));
  control.productAdd('conversations', { id: 'conv-1', contact: { id: 'c-ada', first_name: 'Ada', last_name: 'Lovelace' }, channel: 'sms', last_message: 'Can you send the form?' });
  control.productAddThreadEvent('conversations:conv-1', { body: 'Can you send the form?', author_name: 'Ada' });
  const three = await PDFDocument.create();
  for (const width of [300, 400, 500]) three.addPage([width, 600]);
  control.productAdd('operations', { id: 'op-7', title: 'Transfer of assets', reference: 'OP-7', status: 'in_progress', files: [{ id: 'file-7', name: 'transfer.pdf' }] });
  control.productAddFile('op-7', 'file-7', Buffer.from(await three.save()).toString('base64'));
  await recordPolicyViolations(stage.context);
  page = await stage.context.newPage();
  page.on('pageerror', (error) => problems.push(String(error)));
});

after(async () => {
  const outcome = await stage?.close();
  if (outcome) assert.deepEqual(outcome, { code: 0, signal: null }, `zarn-test-shell ended badly:\n${stage.shell.log()}`);
});

const rows = () => page.locator('[data-testid=module-row]');

/** A page's content streams, decoded. */
function contentText(doc, index) {
  const contents = doc.getPage(index).node.Contents();
  const streams = contents instanceof PDFArray ? contents.asArray().map((ref) => doc.context.lookup(ref)) : [contents];
  return streams
    .filter((stream) => stream instanceof PDFRawStream)
    .map((stream) => Buffer.from(decodePDFRawStream(stream).decode()).toString('latin1'))
    .join('\n');
}

function near(actual, expected, slack, what) {
  assert.ok(Math.abs(actual - expected) <= slack, `${actual} is not within ${slack} of ${expected}: ${JSON.stringify(what)}`);
}

/** The dark pixels of a drawn page: their bounding box in CSS pixels from the page's corner, and the page's width. */
function darkBox(drawnPage) {
  return drawnPage.locator('canvas').evaluate((canvas) => {
    const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
    let left = Infinity;
    let top = Infinity;
    let dark = 0;
    for (let y = 0; y < canvas.height; y++)
      for (let x = 0; x < canvas.width; x++) {
        const i = (y * canvas.width + x) * 4;
        if (data[i + 3] > 200 && data[i] < 80 && data[i + 1] < 80 && data[i + 2] < 80) {
          dark++;
          left = Math.min(left, x);
          top = Math.min(top, y);
        }
      }
    const css = canvas.clientWidth / canvas.width;
    return { dark, left: left * css, top: top * css, width: canvas.clientWidth };
  });
}

test('contacts load from the product API', async () => {
  await page.goto(stage.mainUrl());
  await signInWithPassword(page);
  await page.locator(SIGNED_IN_FRAME).waitFor({ timeout: 30_000 });
  await page.locator('.rail-button[title="Contacts"]').click();
  await rows().filter({ hasText: 'Ada Lovelace' }).waitFor({ timeout: 15_000 });
  assert.equal(await rows().count(), 2);
  const read = stage.cloud.control.requests({ path: '/contacts/' }).at(-1);
  assert.deepEqual(read.query, { page: '1', page_size: '50', search: '' });
  assert.equal(read.client, 'backend');
});

test('a realtime refresh_contact refetches the contacts', async () => {
  const control = stage.cloud.control;
  await waitFor(() => control.realtimeConnections().some((c) => c.authenticated && !c.closed), 'the realtime socket');
  const before = control.counters()['products.contacts.list'] ?? 0;
  control.productAdd('contacts', { id: 'c-grace', first_name: 'Grace', last_name: 'Brewster Hopper', email: 'grace@example.test' });
  control.realtimeSend({ type: 'refresh_contact', id: 'c-grace' });
  await page.getByText('Grace Brewster Hopper').waitFor({ timeout: 10_000 });
  assert.ok((control.counters()['products.contacts.list'] ?? 0) > before);
});

test('a record shows its fields and its actions reach the cloud', async () => {
  await rows().filter({ hasText: 'Ada Lovelace' }).click();
  const record = page.locator('[data-testid=module-record]');
  await record.getByText('+1 514 555 0101').waitFor();
  await record.getByRole('button', { name: 'Synchronise' }).click();
  await waitFor(() => stage.cloud.control.productActions().some((a) => a.id === 'c-ada' && a.action === 'sync'), 'the sync action');
  await shoot(page, 'contacts-record');
});

test('a list that cannot be read shows the load error with a retry that recovers', async () => {
  const control = stage.cloud.control;
  // An answer that does not match the schema, for the read and its two automatic repeats.
  control.inject({ match: { path: '/phone-recordings/' }, status: 200, body: { results: 'not a list' }, times: 3 });
  await page.locator('.rail-button[title="Calls"]').click();
  await page.locator('[data-testid=load-error]').waitFor({ timeout: 15_000 });
  await page.locator('[data-testid=load-error]').getByRole('button').click();
  await page.getByText('+1 438 555 0199').waitFor({ timeout: 10_000 });
});

test("a conversation's thread takes a reply and refetches on a realtime message", async () => {
  const control = stage.cloud.control;
  await page.locator('.rail-button[title="Conversations"]').click();
  await rows().filter({ hasText: 'Ada Lovelace' }).click();
  const thread = page.locator('[data-testid=thread]');
  await thread.getByText('Can you send the form?').waitFor({ timeout: 10_000 });
  await thread.getByRole('textbox').fill('Sent it this morning.');
  await thread.getByRole('button', { name: 'Send' }).click();
  await thread.getByText('Sent it this morning.').waitFor({ timeout: 10_000 });
  assert.deepEqual(control.productThread('conversations:conv-1').map((e) => e.body), ['Can you send the form?', 'Sent it this morning.']);
  control.productAddThreadEvent('conversations:conv-1', { body: 'Got it, thanks!', author_name: 'Ada' });
  control.realtimeSend({ type: 'message', conversation_id: 'conv-1', id: 'evt-x' });
  await thread.getByText('Got it, thanks!').waitFor({ timeout: 10_000 });
});

test('a signature request is prepared: a wave, a contact, a field on page 2, then sent', async () => {
  const control = stage.cloud.control;
  await page.locator('.rail-button[title="Signatures"]').click();
  await rows().filter({ hasText: 'Advisory mandate' }).click();
  const prep = page.locator('[data-testid=signature-preparation]');
  await prep.waitFor({ timeout: 10_000 });
  const sendButton = prep.getByRole('button', { name: 'Send the request' });
  assert.equal(await sendButton.isDisabled(), true, 'nobody to sign yet');
  await prep.getByRole('button', { name: 'Add a wave' }).click();
  const wave = prep.locator('[data-testid=wave]');
  await wave.waitFor();
  await wave.getByRole('textbox', { name: 'Add a contact…' }).fill('Ada');
  await wave.getByRole('button', { name: 'Ada Lovelace' }).click();
  await wave.getByText('Ada Lovelace').waitFor();
  const file = prep.locator('[data-testid=signature-file]');
  const turned = file.locator('[data-testid=pdf-page][data-page="2"][data-drawn=true]');
  await turned.waitFor({ timeout: 15_000 });
  const download = control.requests({ path: '/signature-request/sig-prep/files/file-1/' }).at(-1);
  assert.match(download.headers.authorization, /^Bearer /);
  const square = await darkBox(turned);
  assert.ok(square.dark > 0, 'the square is drawn');
  // Drawn 600 units wide: the page's height runs across the drawing.
  const scale = square.width / 600;
  await turned.locator('.pdf-page-layer').click({ position: { x: square.left + 0.5, y: square.top + 0.5 } });
  await file.locator('[data-testid=signature-field]').waitFor();
  // A copy: the fake cloud moves the stored field in place.
  const field = { ...control.productFields('file-1')[0] };
  assert.equal(field.page, 2);
  assert.equal(field.type, 'signature');
  near(field.x, 100, 2.5, field);
  near(field.y, 200, 2.5, field);
  // Wide as the signer sees it: along the page's y axis on a page turned a quarter.
  assert.deepEqual([field.width, field.height], [40, 150]);
  // Dragged 30 px right and 20 px down on the drawing: up the page's y axis and along its x axis.
  const box = file.locator('[data-testid=signature-field-box]');
  const at = await box.boundingBox();
  await page.mouse.move(at.x + 20, at.y + 10);
  await page.mouse.down();
  await page.mouse.move(at.x + 35, at.y + 20, { steps: 3 });
  await page.mouse.move(at.x + 50, at.y + 30, { steps: 3 });
  await page.mouse.up();
  await waitFor(() => control.productActions().some((a) => a.action === 'move'), 'the field moved');
  const [moved] = control.productFields('file-1');
  near(moved.x, field.x + 20 / scale, 1.5, moved);
  near(moved.y, field.y + 30 / scale, 1.5, moved);
  assert.deepEqual([moved.page, moved.width, moved.height], [2, 40, 150]);
  // Removed from the drawn page, then placed again.
  await box.getByRole('button', { name: 'Remove the field of Ada Lovelace' }).click();
  await waitFor(() => control.productFields('file-1').length === 0, 'the field removed');
  await box.waitFor({ state: 'detached' });
  assert.equal(control.productFields('file-1').length, 0, 'the click on × placed no field');
  await turned.locator('.pdf-page-layer').click({ position: { x: square.left + 0.5, y: square.top + 0.5 } });
  await box.waitFor();
  const signer = control.productRecords('signatures').find((r) => r.id === 'sig-prep').waves[0].participations[0];
  assert.equal(field.participation, signer.id);
  await sendButton.click();
  await waitFor(() => control.productActions().some((a) => a.id === 'sig-prep' && a.action === 'send-first-wave'), 'the request sent');
  await prep.waitFor({ state: 'detached', timeout: 10_000 });
});

test('the compliance kit without a workspace opens the example, read from data built into the page', async () => {
  const control = stage.cloud.control;
  await page.locator('.rail-button[title="Compliance"]').click();
  await page.getByRole('button', { name: 'Discover with an example' }).click();
  await rows().filter({ hasText: 'Name the privacy officer' }).click();
  await page.locator('[data-testid=module-record]').getByText('created').waitFor();
  await page.getByRole('tab', { name: 'Assessments', exact: true }).click();
  await rows().filter({ hasText: 'Self-assessment of the firm' }).waitFor();
  const asked = control.requests({ pathPrefix: '/compliance/' }).map((r) => r.path);
  assert.deepEqual(asked, ['/compliance/workspace/'], 'the example asks the cloud nothing');
});

test("an operation's file is edited page by page and saved as the edited file", async () => {
  const control = stage.cloud.control;
  await page.locator('.rail-button[title="Operations"]').click();
  await rows().filter({ hasText: 'Transfer of assets' }).click();
  await page.getByRole('button', { name: 'Edit pages' }).click();
  const editor = page.locator('[data-testid=page-editor]');
  const pages = editor.locator('[data-testid=page]');
  await waitFor(() => pages.count().then((n) => n === 3), 'three pages');
  const download = control.requests({ path: '/operations/op-7/download-attachment/file-7/' }).at(-1);
  assert.match(download.headers.authorization, /^Bearer /);
  await pages.nth(1).getByRole('button', { name: 'Delete' }).click();
  await waitFor(() => pages.count().then((n) => n === 2), 'two pages');
  await pages.nth(1).getByRole('button', { name: 'Up' }).click();
  await editor.getByRole('button', { name: 'Save' }).click();
  await editor.getByText('The edited file was saved.').waitFor();
  const saved = control.productUploads().find((u) => u.kind === 'save-edited-file');
  assert.equal(saved.fields.file_id, 'file-7');
  const widths = (await PDFDocument.load(Buffer.from(saved.bytes, 'base64'))).getPages().map((p) => p.getWidth());
  assert.deepEqual(widths, [500, 300]);
  await pages.nth(0).getByRole('button', { name: 'Delete' }).click();
  await waitFor(() => pages.count().then((n) => n === 1), 'one page');
  await pages.nth(0).getByRole('button', { name: 'Delete' }).click();
  await editor.getByText('cannot delete the last page').waitFor();
});

test('a PDF dropped on the window reaches the PDF tools and is drawn; other files are counted as skipped', async () => {
  const doc = await PDFDocument.create();
  doc.addPage().drawRectangle({ x: 72, y: 600, width: 200, height: 80, color: rgb(0.2, 0.3, 0.7) });
  doc.addPage();
  const pdf = join(stage.home.documents, 'mandate.pdf');
  const note = join(stage.home.documents, 'notes.txt');
  writeFileSync(pdf, await doc.save());
  writeFileSync(note, 'not a pdf');
  await invokeAsMain(stage.shell, 'test:drop_files', { paths: [pdf, note] });
  const file = page.locator('[data-testid=pdf-file]');
  await file.getByText('mandate.pdf').waitFor({ timeout: 10_000 });
  await file.getByText('2 pages').waitFor({ timeout: 10_000 });
  assert.match(await page.locator('[data-testid=pdf-skipped]').innerText(), /^1 files were not PDF files/);
  const first = page.locator('[data-testid=pdf-viewer] [data-testid=pdf-page][data-page="1"][data-drawn=true]');
  await first.waitFor({ timeout: 15_000 });
  const drawn = await first.locator('canvas').evaluate((canvas) => {
    const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
    let blue = 0;
    for (let i = 0; i < data.length; i += 4) if (data[i + 2] > 150 && data[i] < 90) blue++;
    return { blue, width: canvas.width, height: canvas.height };
  });
  assert.ok(drawn.blue > 1000, `the page is drawn: ${JSON.stringify(drawn)}`);
  assert.deepEqual(problems, []);
  assert.deepEqual(await page.evaluate(() => window.__policyViolations), [], 'the renderer and its worker stay within the page policy');
});

test('the PDF tools put a note on a page, save a copy, and make a signature request from the files', async () => {
  const control = stage.cloud.control;
  const viewer = page.locator('[data-testid=pdf-viewer]');
  await viewer.getByRole('textbox', { name: 'Text of a note' }).fill('Initials here');
  await viewer.locator('[data-testid=pdf-page][data-page="2"] .pdf-page-layer').click({ position: { x: 40, y: 60 } });
  await viewer.locator('[data-testid=pdf-note]', { hasText: 'Initials here' }).waitFor();
  const copy = join(stage.home.documents, 'mandate-annotated.pdf');
  await invokeAsMain(stage.shell, 'test:script_save_dialog', { path: copy });
  await page.getByRole('button', { name: 'Save a copy' }).click();
  await page.getByText(`Saved to ${copy}.`).waitFor();
  const saved = await PDFDocument.load(readFileSync(copy));
  assert.equal(saved.getPageCount(), 2);
  assert.match(contentText(saved, 1), new RegExp(`<${Buffer.from('Initials here', 'latin1').toString('hex')}> Tj`, 'i'), 'the note is drawn into page 2');

  await page.getByRole('textbox', { name: 'Request title' }).fill('Dropped mandate');
  await page.getByRole('button', { name: 'Create a signature request' }).click();
  await page.getByText('The signature request was created.').waitFor();
  const created = control.productRecords('signatures').find((r) => r.title === 'Dropped mandate');
  assert.deepEqual(created.files.map((f) => [f.name, f.pages]), [['mandate.pdf', 2]]);

  // Added again to that request, found by its title among the requests in preparation.
  await page.getByRole('textbox', { name: 'Find a request by title…' }).fill('Dropped');
  await page.getByRole('button', { name: 'Dropped mandate' }).click();
  await page.getByText('The files were added to “Dropped mandate”.').waitFor();
  assert.equal(control.productRecords('signatures').find((r) => r.id === created.id).files.length, 2);
  const patched = control.requests({ method: 'PATCH', path: `/signature-request/${created.id}/` }).at(-1);
  assert.match(patched.headers['content-type'], /^multipart\/form-data/);
  assert.deepEqual(problems, []);
});

test('a new fax goes out as a form with its PDF files; other picked files are skipped', async () => {
  const control = stage.cloud.control;
  const doc = await PDFDocument.create();
  doc.addPage();
  const pdf = join(stage.home.documents, 'signed-forms.pdf');
  const cover = join(stage.home.documents, 'cover.txt');
  writeFileSync(pdf, await doc.save());
  writeFileSync(cover, 'cover page');
  await page.locator('.rail-button[title="Faxes"]').click();
  await page.getByRole('button', { name: 'New fax' }).click();
  const form = page.locator('form.detail');
  const send = form.getByRole('button', { name: 'Send the fax' });
  await form.getByLabel('Recipient fax number').fill('+1 514 555 0199');
  assert.equal(await send.isDisabled(), true, 'no file yet');
  await invokeAsMain(stage.shell, 'test:script_open_dialog', { paths: [pdf, cover] });
  await form.getByRole('button', { name: 'Add PDF files' }).click();
  await form.getByText('1 file(s) skipped: not a PDF.').waitFor();
  await form.getByRole('button', { name: 'Remove signed-forms.pdf' }).waitFor();
  await form.getByLabel('Subject').fill('Signed forms');
  await shoot(page, 'fax-new');
  await send.click();
  const sent = await waitFor(() => control.productUploads().find((upload) => upload.kind === 'fax'), 'the fax');
  assert.deepEqual(sent, { kind: 'fax', fields: { fax_number: '+1 514 555 0199', subject: 'Signed forms' }, files: ['signed-forms.pdf'] });
  const posted = control.requests({ method: 'POST', path: '/faxes/' }).at(-1);
  assert.match(posted.headers['content-type'], /^multipart\/form-data/);
  assert.match(posted.headers.authorization, /^Bearer /);
  const record = page.locator('[data-testid=module-record]');
  await record.getByText('Signed forms').first().waitFor();
  // The fax's document drawn in its record, fetched with the token; shown again without a second fetch.
  const previews = record.locator('[data-testid=file-previews]');
  await previews.getByRole('button', { name: 'Preview' }).click();
  await previews.locator('[data-testid=pdf-page][data-drawn=true]').waitFor({ timeout: 15_000 });
  const download = `/faxes/${control.productRecords('faxes').at(-1).id}/download/`;
  const fetched = control.requests({ path: download });
  assert.equal(fetched.length, 1);
  assert.match(fetched[0].headers.authorization, /^Bearer /);
  await previews.getByRole('button', { name: 'Hide the preview' }).click();
  await previews.getByRole('button', { name: 'Preview' }).click();
  await previews.locator('[data-testid=pdf-page][data-drawn=true]').waitFor();
  assert.equal(control.requests({ path: download }).length, 1);
  assert.deepEqual(problems, []);
});

test("a signature request's document actions run, and their progress arrives live until they finish", async () => {
  const control = stage.cloud.control;
  control.productAddDocumentAction({ id: 'da-archive', document_type: 'signature_request', document_id: 'sig-prep', action_type: 'equisoft_archive', status: 'failed', error: { message: 'Equisoft refused the file' } });
  control.productAddDocumentAction({ id: 'da-send', document_type: 'signature_request', document_id: 'sig-prep', action_type: 'external_send', status: 'running', progress: 0.3, current_step: 'upload' });
  await page.locator('.rail-button[title="Signatures"]').click();
  await rows().filter({ hasText: 'Advisory mandate' }).click();
  const panel = page.locator('[data-testid=document-actions]');
  const archive = panel.locator('[data-testid=document-action]', { hasText: 'Equisoft archive' });
  const send = panel.locator('[data-testid=document-action]', { hasText: 'External send' });
  await archive.getByText('Equisoft refused the file').waitFor({ timeout: 10_000 });
  await send.getByText('30 %').waitFor();
  assert.equal(await send.getByRole('button', { name: 'Run' }).count(), 0, 'a running action is not run again');

  await archive.getByRole('button', { name: 'Run' }).click();
  await page.locator('[data-testid=document-action][data-status=running]', { hasText: 'Equisoft archive' }).waitFor();
  assert.ok(control.productActions().some((a) => a.id === 'da-archive' && a.action === 'execute'));

  control.realtimeSend({ type: 'document_action_progress', data: { document_action_id: 'da-send', progress: 0.75, current_step: 'delivery' } });
  await send.getByText('75 %').waitFor();
  control.realtimeSend({ type: 'document_action_progress', data: { document_action_id: 'da-send', status: 'completed', progress: 1, success_message: 'Sent to the client' } });
  await send.getByText('Sent to the client').waitFor();
  // A late message about a finished action changes nothing.
  control.realtimeSend({ type: 'document_action_progress', data: { document_action_id: 'da-send', status: 'running', progress: 0.5 } });
  control.realtimeSend({ type: 'document_action_progress', data: { document_action_id: 'da-archive', progress: 0.4 } });
  await archive.getByText('40 %').waitFor();
  assert.equal(await send.getAttribute('data-status'), 'completed');

  await archive.getByRole('button', { name: 'Cancel' }).click();
  await page.locator('[data-testid=document-action][data-status=cancelled]', { hasText: 'Equisoft archive' }).waitFor();
  await shoot(page, 'signature-document-actions');
  assert.deepEqual(problems, []);
});
