// The agents and the inbox as a user meets them, in headless Chromium against zarn-test-shell and the
// fake cloud's agent chat: a message goes out over the agent chat socket and is confirmed from the
// history, a streamed answer renders, a coding-agent plan card sent three times shows once, message
// images are fetched with the token only under the edge API base, an HTML output opens in its empty
// sandbox, a new human task raises a notification and is answered from the inbox, requests are dismissed,
// brought back, hidden and deleted, a conversation is renamed, pinned, left and deleted, and a card is
// acted on, a judge's verdict, search suggestions and a multi-agent run arrive over the socket, a
// branch is made and switched to and back, a client profile goes with a message and the room's images
// open their versions.
//
//   node web/e2e/flows-chat.mjs <path of zarn-test-shell>
//
// Exit code 77 (CTest: skipped) when /usr/bin/chromium is missing.

const { testShellPathOrExit } = await import('./browser.mjs');
const executable = testShellPathOrExit('web/e2e/flows-chat.mjs');

const { test, before, after } = await import('node:test');
const assert = (await import('node:assert/strict')).default;
const { startStage, signInWithPassword, SIGNED_IN_FRAME } = await import('./desktop-stage.mjs');
const { waitFor, invokeAsMain, shoot } = await import('./flow-support.mjs');

const ROOM = 'room-quarterly';
let stage;
let page;
const problems = [];

const planCard = (body) => ({
  type: 'event',
  room_id: ROOM,
  event: {
    id: `plan-${body}`,
    role: 'assistant',
    body,
    sender_name: 'Local coder',
    metadata: { content_code: 'acp_plan', acp: { agent_id: 'agent-cli', session_id: 's-1', turn_id: 't-1', update: { plan: { id: 'p-1' } } } },
  },
});

before(async () => {
  stage = await startStage(executable, { contextOptions: { viewport: { width: 1360, height: 820 }, locale: 'en-US' } });
  const control = stage.cloud.control;
  // The user may use agents, send, react, start conversations and invite people; without a list
  // everything would be offered, with an empty one nothing.
  control.setCapabilities('ada@example.test', ['agent.use', 'chat.send', 'conversation.create', 'reaction.manage.own', 'conversation.invite', 'profile.read.others', 'judge.manage', 'client_profile.manage']);
  control.chatAddConversation({ id: ROOM, name: 'Quarterly plan', recap_summary: 'Planning the quarter' });
  control.chatAddConversation({ id: 'room-telegram', name: 'From Telegram', source: 'telegram' });
  control.chatAddMessage(ROOM, { role: 'user', body: 'Draft the plan', user_id: 'u-1001' });
  control.chatAddMessage(ROOM, {
    role: 'assistant',
    sender_name: 'Scout',
    body: 'Here is the chart and a picture. See [the brief](javascript:alert(1)) or [call](tel:+15551234).',
    metadata: {
      images: [
        { url: 'https://api.zarn.dev/zarn/chat-files/chart.png', alt: 'chart' },
        { url: 'https://static-assets.zarn.dev/chat/cat.png', alt: 'cat' },
      ],
    },
  });
  control.chatAddArtifact(ROOM, {
    id: 'art-html',
    title: 'Summary page',
    content_type: 'text/html',
    content: '<html><head><base href="https://evil.example/"><meta http-equiv="refresh" content="0;url=https://evil.example"></head><body><h1>Summary</h1><script>parent.x=1</script></body></html>',
  });
  page = await stage.context.newPage();
  page.on('pageerror', (error) => problems.push(String(error)));
  page.on('console', (message) => {
    const where = message.location().url || 'about:blank';
    if (where.startsWith('http') && new URL(where).pathname.startsWith('/ipc/')) return;
    // Reading an HTML output into an inert document meets the page's own base-uri rule before its base
    // element is taken out; nothing is applied, the browser only reports it.
    if (message.type() === 'error' && !/Failed to load resource|Blocked script execution in 'about:srcdoc'|Setting the document's base URI/.test(message.text())) problems.push(message.text());
  });
});

after(async () => {
  const outcome = await stage?.close();
  if (outcome) assert.deepEqual(outcome, { code: 0, signal: null }, `zarn-test-shell ended badly:\n${stage.shell.log()}`);
});

const userBubbles = () => page.locator('[data-testid=message][data-role=user]');

test('the agents application opens the conversation over the agent chat socket', async () => {
  await page.goto(stage.mainUrl());
  await signInWithPassword(page);
  await page.locator(SIGNED_IN_FRAME).waitFor({ timeout: 30_000 });
  await page.locator('.rail-button[title="Agents"]').click();
  await page.getByText('Quarterly plan').waitFor({ timeout: 15_000 });
  assert.equal(await page.getByText('From Telegram').count(), 0, 'conversations from Telegram are not listed');
  await page.getByText('Quarterly plan').click();
  await page.locator('[data-testid=conversation-pane][data-status=connected]').waitFor({ timeout: 15_000 });
  await page.getByText('Here is the chart').waitFor();
  // The socket's handshake carried the token as its second subprotocol, and no device query.
  const upgrade = stage.cloud.control.requests({ path: '/zarn/ws', client: 'page' }).at(-1);
  assert.match(upgrade.headers['sec-websocket-protocol'], /^zarn-token, ey/);
  assert.deepEqual(upgrade.query, {});
});

test('links keep only the allowed schemes; images under the edge API base are fetched with the token', async () => {
  const links = await page.locator('[data-testid=message] a').evaluateAll((anchors) => anchors.map((a) => a.getAttribute('href')));
  assert.deepEqual(links, ['tel:+15551234']);
  await waitFor(() => page.locator('[data-testid=chat-image]').count().then((n) => n === 2), 'both images');
  const own = stage.cloud.control.requests({ path: '/zarn/chat-files/chart.png' });
  assert.equal(own.length, 1);
  assert.match(own[0].headers.authorization, /^Bearer /);
  assert.equal(own[0].client, 'backend', 'the page never fetches a cloud address itself');
  const other = stage.cloud.control.requests({ path: '/chat/cat.png' });
  assert.equal(other.length, 1);
  assert.equal(other[0].headers.authorization, undefined);
  const sources = await page.locator('[data-testid=chat-image]').evaluateAll((images) => images.map((img) => img.getAttribute('src')));
  assert.match(sources[0], /^blob:/);
  assert.equal(sources[1], 'https://static-assets.zarn.dev/chat/cat.png');
});

test('a sent message is confirmed from the history and a streamed answer renders', async () => {
  const control = stage.cloud.control;
  control.chatReply({ chunks: ['Hello', ' there', ', the plan is ready.'], delayMs: 400 });
  const historyBefore = control.counters()['chat.history'] ?? 0;
  await page.evaluate(() => {
    window.__deliveries = [];
    new MutationObserver(() => {
      const last = [...document.querySelectorAll('[data-testid=message][data-role=user]')].at(-1);
      const state = last?.getAttribute('data-delivery');
      // "server": a message of the history (the one before this send).
      if (state && state !== 'server' && window.__deliveries.at(-1) !== state) window.__deliveries.push(state);
    }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-delivery'] });
  });
  await page.getByRole('textbox', { name: 'Message the agent…' }).fill('What is the plan?');
  await page.getByRole('button', { name: 'Send' }).click();
  await page.locator('[data-testid=stream]').getByText('Hello there').waitFor({ timeout: 10_000 });
  await shoot(page, 'chat-streaming');
  await page.locator('[data-testid=message][data-role=assistant]').getByText('Hello there, the plan is ready.').waitFor({ timeout: 10_000 });
  await waitFor(async () => (await userBubbles().last().getAttribute('data-delivery')) === 'confirmed', 'the confirmed message');
  const states = await page.evaluate(() => window.__deliveries);
  assert.deepEqual(states.filter((s) => s !== 'pending'), ['sent', 'confirmed']);
  assert.ok((control.counters()['chat.history'] ?? 0) > historyBefore, 'confirmed by a history read');
  const sent = control.chatReceived().filter((frame) => frame.action === 'send');
  assert.equal(sent.length, 1);
  assert.equal(sent[0].body, 'What is the plan?');
  assert.equal(sent[0].agent_id, 'agent-scout');
  assert.match(sent[0].message_metadata.client_nonce, /^[0-9a-f-]{36}$/);
  control.chatReply(null);
});

test('a coding-agent plan card sent three times shows once, with the last content', async () => {
  const control = stage.cloud.control;
  for (const body of ['Plan: step one', 'Plan: steps one, two', 'Plan: steps one, two, three']) control.chatSend(planCard(body), ROOM);
  await page.getByText('Plan: steps one, two, three').waitFor({ timeout: 10_000 });
  assert.equal(await page.locator('[data-testid=message][data-code=acp_plan]').count(), 1);
});

test('an HTML output opens only in an empty sandbox with the content rule first', async () => {
  await page.getByRole('button', { name: 'Summary page' }).click();
  const frame = page.locator('[data-testid=artifact-frame]');
  await frame.waitFor();
  assert.equal(await frame.getAttribute('sandbox'), '');
  const srcdoc = await frame.getAttribute('srcdoc');
  assert.match(srcdoc, /<head><meta http-equiv="Content-Security-Policy" content="default-src 'none';/);
  assert.doesNotMatch(srcdoc, /<base|refresh/);
  await shoot(page, 'chat-artifact');
  assert.equal(await page.evaluate(() => window.x), undefined);
});

test('a new human task raises a notification; answering it in the inbox posts the response', async () => {
  const control = stage.cloud.control;
  control.addHumanTask({ id: 'task-approve', title: 'Confirm the budget figure', source_type: 'workflow', workflow_name: 'Quarter close', room_id: ROOM });
  control.chatSend({ type: 'human_task_created', task: { id: 'task-approve' } });
  const notification = await waitFor(async () => {
    const sent = await invokeAsMain(stage.shell, 'test:notifications');
    return sent.find((n) => n.title === 'Confirm the budget figure');
  }, 'the notification');
  assert.equal(notification.body, 'Workflow · Quarter close');
  await page.locator('.rail-button[title="Activity"]').click();
  const card = page.locator('[data-testid=task][data-task=task-approve]');
  await card.waitFor();
  await card.getByRole('textbox').fill('Approved at 42k');
  await card.getByRole('button', { name: 'Answer' }).click();
  await waitFor(() => control.humanTaskResponses().length === 1, 'the response');
  assert.deepEqual(control.humanTaskResponses()[0], { taskId: 'task-approve', userId: 'u-1001', response: 'Approved at 42k' });
  const posted = control.requests({ method: 'POST', path: '/zarn/human-tasks/task-approve/respond' });
  assert.equal(posted.length, 1);
  await card.waitFor({ state: 'detached' });
  assert.deepEqual(problems, []);
});

test('a request is dismissed into the set-aside list, brought back, hidden from its conversation and deleted', async () => {
  const control = stage.cloud.control;
  control.addHumanTask({ id: 'task-later', title: 'Check the travel budget', room_id: ROOM });
  control.addHumanTask({ id: 'task-drop', title: 'Old question about rooms' });
  control.chatSend({ type: 'human_task_created', task: { id: 'task-later' } });
  const later = page.locator('[data-testid=task][data-task=task-later]');
  const drop = page.locator('[data-testid=task][data-task=task-drop]');
  await later.waitFor();
  await drop.waitFor();

  await later.getByRole('button', { name: 'Dismiss' }).click();
  await later.waitFor({ state: 'detached' });
  assert.ok(control.humanTask('task-later').dismissed_at, 'dismissed in the cloud');
  await page.getByRole('tab', { name: 'Set aside (1)' }).click();
  await later.getByRole('button', { name: 'Bring back' }).click();
  await later.waitFor({ state: 'detached' });
  assert.equal(control.requests({ method: 'DELETE', path: '/zarn/human-tasks/task-later/dismiss' }).length, 1);
  await page.getByRole('tab', { name: /^Waiting/ }).click();
  await later.waitFor();

  await later.getByRole('button', { name: 'Hide from the conversation' }).click();
  await waitFor(() => control.humanTask('task-later').hidden_in_chat === true, 'the task hidden in chat');
  await later.getByRole('button', { name: 'Hide from the conversation' }).waitFor({ state: 'detached' });

  await drop.getByRole('button', { name: 'Delete' }).click();
  await drop.getByRole('button', { name: 'Keep it' }).click();
  assert.notEqual(control.humanTask('task-drop'), null, 'keeping it sends nothing');
  await drop.getByRole('button', { name: 'Delete' }).click();
  await drop.getByRole('button', { name: 'Delete for good' }).click();
  await drop.waitFor({ state: 'detached' });
  assert.equal(control.humanTask('task-drop'), null);
  assert.equal(control.requests({ method: 'DELETE', path: '/zarn/human-tasks/task-drop' }).length, 1);
  assert.deepEqual(problems, []);
});

test('a conversation is renamed and pinned at once, a message edited, reacted to and rated, its sources read and removed, a person invited and removed, and it leaves the list when left or deleted', async () => {
  const control = stage.cloud.control;
  control.chatAddConversation({ id: 'room-leave', name: 'Shared retro' });
  control.chatAddConversation({ id: 'room-delete', name: 'Scratch ideas' });
  const notes = control.chatAddSource(ROOM, { title: 'Meeting notes' }, 'Notes of the planning meeting');
  control.chatAddSource(ROOM, { id: 'link-far', title: 'Elsewhere', url: 'https://static-assets.zarn.dev/chat/cat.png' });
  control.chatSend({ type: 'conversation_created', room_id: 'room-leave' });
  await page.locator('.rail-button[title="Agents"]').click();
  const list = page.locator('.conversation-list');
  await list.getByText('Scratch ideas').waitFor({ timeout: 10_000 });

  await list.getByText('Quarterly plan').click();
  const actions = page.locator('[data-testid=conversation-actions]');
  await actions.getByRole('button', { name: 'Rename' }).click();
  await page.getByRole('textbox', { name: 'Conversation title' }).fill('  Quarterly plan, revised  ');
  await page.locator('.chat-rename').getByRole('button', { name: 'Save' }).click();
  await page.locator('.chat-title-row h2', { hasText: 'Quarterly plan, revised' }).waitFor();
  await waitFor(() => control.chatConversation(ROOM).name === 'Quarterly plan, revised', 'the new title in the cloud');
  const patch = control.requests({ method: 'PATCH', path: `/zarn/conversations/${ROOM}` });
  assert.equal(patch.length, 1);

  const mine = userBubbles().filter({ hasText: 'Draft the plan' });
  await mine.getByRole('button', { name: 'Edit' }).click();
  await mine.getByRole('textbox', { name: 'Edit your message' }).fill('Draft the plan for the third quarter');
  await mine.getByRole('button', { name: 'Save' }).click();
  await userBubbles().filter({ hasText: 'Draft the plan for the third quarter' }).getByRole('button', { name: 'Edit' }).waitFor();
  const edited = control.chatMessages(ROOM).find((m) => m.body === 'Draft the plan for the third quarter');
  assert.ok(edited?.edited_at, 'the edit reached the cloud');

  const answer = page.locator('[data-testid=message][data-role=assistant]').filter({ hasText: 'Here is the chart' });
  await answer.hover();
  await answer.getByRole('button', { name: 'React with 👍' }).click();
  await answer.locator('[data-testid=reactions] [aria-pressed=true]', { hasText: '👍 1' }).waitFor();
  const answerId = control.chatMessages(ROOM).find((m) => m.body.startsWith('Here is the chart')).id;
  // Shown before the cloud answers: the cloud's copy is awaited.
  await waitFor(() => control.chatReactions(ROOM, answerId)['👍']?.length === 1, 'the reaction in the cloud');
  assert.deepEqual(control.chatReactions(ROOM, answerId), { '👍': ['u-1001'] });
  await answer.locator('[data-testid=reactions] button', { hasText: '👍 1' }).click();
  await answer.locator('[data-testid=reactions]').waitFor({ state: 'detached' });
  await waitFor(() => control.chatReactions(ROOM, answerId)['👍']?.length === 0, 'the reaction taken back in the cloud');

  const sources = page.locator('[data-testid=sources]');
  await sources.getByRole('button', { name: 'Meeting notes', exact: true }).click();
  await sources.locator('[data-testid=source-text]', { hasText: 'Notes of the planning meeting' }).waitFor();
  const read = control.requests({ path: `/zarn/chat-sources/${notes.id}` });
  assert.equal(read.length, 1);
  assert.match(read[0].headers.authorization, /^Bearer /);
  await sources.getByRole('button', { name: 'Elsewhere', exact: true }).click();
  await sources.locator('[data-testid=source-error]', { hasText: 'Unsupported source address.' }).waitFor();
  assert.equal(control.requests({ path: '/chat/cat.png' }).length, 1, 'only the message image of the earlier test was read there');
  await sources.getByRole('button', { name: 'Remove the source Elsewhere' }).click();
  await sources.getByRole('button', { name: 'Elsewhere', exact: true }).waitFor({ state: 'detached' });
  assert.deepEqual(control.chatSources(ROOM).map((link) => link.title), ['Meeting notes']);

  await answer.hover();
  await answer.getByRole('button', { name: 'Good answer' }).click();
  await waitFor(() => control.chatFeedback(answerId)?.rating === 'up', 'the rating in the cloud');
  assert.deepEqual(control.chatFeedback(answerId), { message_id: answerId, room_id: ROOM, rating: 'up', user_id: 'u-1001' });
  await answer.getByRole('button', { name: 'Good answer', pressed: true }).click();
  await waitFor(() => control.chatFeedback(answerId) === null, 'the rating taken back');

  control.chatSetEmployees([
    { id: 'e-1', user_id: 'u-1001', name: 'Ada Lovelace' },
    { id: 'e-2', user_id: 'u-2002', name: 'Grace Hopper' },
    { id: 'e-3', name: 'Front desk' },
  ]);
  control.chatSetMembers(ROOM, ['u-1001']);
  await actions.getByRole('button', { name: 'Members', exact: true }).click();
  const members = page.locator('[data-testid=members]');
  await members.getByText('Ada Lovelace').waitFor();
  const person = members.getByRole('combobox', { name: 'Person to invite' });
  assert.deepEqual(await person.locator('option').allInnerTexts(), ['Choose a person…', 'Grace Hopper']);
  await person.selectOption('u-2002');
  await members.getByRole('button', { name: 'Invite', exact: true }).click();
  const removeGrace = members.getByRole('button', { name: 'Remove Grace Hopper from the conversation' });
  await removeGrace.waitFor();
  assert.deepEqual(control.chatMembers(ROOM), ['u-1001', 'u-2002']);
  await shoot(page, 'chat-members');
  await removeGrace.click();
  await removeGrace.waitFor({ state: 'detached' });
  assert.deepEqual(control.chatMembers(ROOM), ['u-1001']);
  await actions.getByRole('button', { name: 'Members', exact: true }).click();
  await members.waitFor({ state: 'detached' });

  await actions.getByRole('button', { name: 'Pin', exact: true }).click();
  await waitFor(() => control.chatConversation(ROOM).pinned === true, 'the pin in the cloud');
  await list.locator('.conversation-group', { hasText: 'Pinned' }).getByText('Quarterly plan, revised').waitFor();
  await shoot(page, 'chat-conversation-actions');

  await list.getByText('Shared retro').click();
  await actions.getByRole('button', { name: 'Leave', exact: true }).click();
  await actions.getByRole('button', { name: 'Leave it' }).click();
  await list.getByText('Shared retro').waitFor({ state: 'detached' });
  assert.equal(control.requests({ method: 'POST', path: '/zarn/conversations/room-leave/leave' }).length, 1);

  await list.getByText('Scratch ideas').click();
  await actions.getByRole('button', { name: 'Delete', exact: true }).click();
  await actions.getByRole('button', { name: 'Delete it' }).click();
  await list.getByText('Scratch ideas').waitFor({ state: 'detached' });
  assert.equal(control.chatConversation('room-delete'), null);
  await page.getByText('Pick a conversation').waitFor();
  assert.deepEqual(problems, []);
});

test('a card is acted on; a verdict, search suggestions and a multi-agent run arrive over the socket', async () => {
  const control = stage.cloud.control;
  const room = 'room-research';
  control.chatAddConversation({ id: room, name: 'Market research' });
  control.chatAddMessage(room, { id: 'm-ask', role: 'user', body: 'Find three competitors', user_id: 'u-1001' });
  control.chatAddMessage(room, { id: 'm-answer', role: 'assistant', sender_name: 'Scout', body: 'Here are three competitors.' });
  control.chatAddMessage(room, {
    id: 'm-card',
    role: 'assistant',
    sender_name: 'Scout',
    body: 'Shall I write the report?',
    metadata: { card: { id: 'card-1', title: 'Write the report?', actions: [{ id: 'yes', label: 'Yes, write it', style: 'primary' }, { id: 'no', label: 'Not now' }] } },
  });
  control.chatAddCard('card-1', { total: 3 });
  control.chatAddMessage(room, {
    id: 'm-form',
    role: 'assistant',
    sender_name: 'Scout',
    body: 'A few details first.',
    metadata: { card: { kind: 'form', title: 'Report details', fields: [{ name: 'audience', label: 'Audience', required: true }, { name: 'length', label: 'Length', type: 'select', options: ['short', 'long'] }] } },
  });
  control.chatAddMessage(room, {
    id: 'm-connect',
    role: 'assistant',
    sender_name: 'Scout',
    body: 'I need your drive to save it.',
    metadata: { card: { kind: 'connection', target: 'oauth', provider: 'google', title: 'Connect your drive' } },
  });
  control.chatSend({ type: 'conversation_created', room_id: room });
  const list = page.locator('.conversation-list');
  await list.getByText('Market research').click();
  await page.locator('[data-testid=conversation-pane][data-status=connected]').waitFor({ timeout: 15_000 });

  const card = page.locator('[data-testid=chat-card]');
  await card.getByRole('button', { name: 'Yes, write it' }).click();
  await page.locator('[data-testid=chat-card][data-acted=true]').waitFor();
  await card.getByText('1 of 3 answered').waitFor();
  const submitted = control.chatSubmissions().find((f) => f.action === 'card_action');
  assert.equal(submitted.action, 'card_action');
  assert.equal(submitted.card_id, 'card-1');
  assert.equal(submitted.action_id, 'yes');
  assert.equal(submitted.expected_revision, 0);
  assert.equal(submitted.want_response, true);
  assert.deepEqual(control.chatCard('card-1').acted, { 'u-1001': { action: 'yes', values: {} } });
  assert.equal(await card.getByRole('button', { name: /^Yes, write it/ }).isDisabled(), true, 'acted once');

  const form = page.locator('[data-testid=chat-form]');
  assert.equal(await form.getByRole('button', { name: 'Submit' }).isDisabled(), true, 'the audience is required');
  await form.getByLabel('Audience').fill('The board');
  await form.getByLabel('Length').selectOption('short');
  await form.getByRole('button', { name: 'Submit' }).click();
  await page.locator('[data-testid=chat-form][data-status=sent]').waitFor();
  const formSubmission = control.chatSubmissions().find((f) => f.action === 'form_submit');
  assert.deepEqual([formSubmission.room_id, formSubmission.title, formSubmission.form_data], [room, 'Report details', { audience: 'The board', length: 'short' }]);
  assert.match(formSubmission.submit_id, /^[0-9a-f-]{36}$/);

  const connection = page.locator('[data-testid=connection-card]');
  await connection.getByRole('button', { name: 'Connect', exact: true }).click();
  await waitFor(async () => JSON.stringify(await invokeAsMain(stage.shell, 'test:opened')).includes('https://accounts.example.test/authorize?provider=google'), 'the consent page opened');
  control.chatConnectProvider('google');
  await page.locator('[data-testid=connection-card][data-status=connected]').getByText('Connected').waitFor();

  const custom = (data) => ({ type: 'ephemeral', room_id: room, event_type: 'custom', data });
  control.chatSend(custom({ subtype: 'judge_verdict', message_id: 'm-answer', judge_id: 'facts', judge_name: 'Facts', verdict: 'pass', score: 0.92 }), room);
  const answer = page.locator('[data-testid=message]').filter({ hasText: 'Here are three competitors.' });
  await answer.locator('[data-testid=verdicts] [data-verdict=pass]', { hasText: 'Facts: pass · 0.92' }).waitFor();
  control.chatSend(
    custom({ subtype: 'search_suggestions', message_id: 'm-answer', html: '<html><head><base href="https://evil.example/"></head><body><a href="https://search.example/?q=competitors">competitors</a></body></html>' }),
    room,
  );
  const suggestions = answer.locator('[data-testid=search-suggestions]');
  await suggestions.waitFor();
  assert.equal(await suggestions.getAttribute('sandbox'), 'allow-popups');
  const srcdoc = await suggestions.getAttribute('srcdoc');
  assert.match(srcdoc, /<head><meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'; img-src https: data:; font-src https: data:">/);
  assert.doesNotMatch(srcdoc, /<base/);
  assert.match(srcdoc, /target="_blank"/);

  const step = (sequence, fields) => control.chatSend({ type: 'orchestration_event', room_id: room, run_id: 'run-1', title: 'Competitor report', sequence, ...fields }, room);
  step(1, { step: { id: 'gather', agent_name: 'Scout', title: 'Gather sources', status: 'running' } });
  const run = page.locator('[data-testid=orchestration-run]');
  await run.locator('[data-testid=orchestration-step][data-status=running]', { hasText: 'Gather sources' }).waitFor();
  step(2, { step: { id: 'gather', delta: 'Found **three** sites.' } });
  step(3, { step: { id: 'gather', status: 'completed' } });
  step(4, { step: { id: 'write', agent_name: 'Writer', title: 'Write the report', status: 'running' } });
  await run.locator('[data-testid=orchestration-step][data-status=completed] strong', { hasText: 'three' }).waitFor();
  await run.locator('[data-testid=orchestration-step][data-status=running]', { hasText: 'Write the report' }).waitFor();
  // An older frame, sent late, changes nothing.
  step(1, { step: { id: 'gather', status: 'running' } });
  step(5, { status: 'completed' });
  await page.locator('[data-testid=orchestration-run][data-status=completed]').waitFor();
  assert.equal(await run.locator('[data-testid=orchestration-step][data-status=completed]').count(), 1);
  await shoot(page, 'chat-cards-run');
  assert.deepEqual(problems, []);
});

test('a branch is made from an answer, switched to and back; a client profile goes with a message; judges and images open', async () => {
  const control = stage.cloud.control;
  const room = 'room-research';
  control.chatSetJudges([{ id: 'facts', name: 'Facts' }, { id: 'tone', name: 'Tone' }]);
  control.chatSetClientProfiles([{ id: 'p-1', name: 'Acme Corp', client_identifier: 'acme' }]);
  control.chatSetImages(room, [{ id: 'g-1', artifact_id: 'art-map', url: 'https://api.zarn.dev/zarn/chat-files/map.png', prompt: 'A market map', created_at: '2026-12-17T10:00:00Z' }]);
  control.chatSetImageHistory('art-map', [
    { id: 'v-1', url: 'https://static-assets.zarn.dev/chat/map-v1.png', prompt: 'First map', created_at: '2026-12-17T09:00:00Z' },
    { id: 'v-2', url: 'https://api.zarn.dev/zarn/chat-files/map-v2.png', prompt: 'Second map', created_at: '2026-12-17T09:30:00Z' },
  ]);

  const answer = page.locator('[data-testid=message]').filter({ hasText: 'Here are three competitors.' });
  // On the text: the pointer over the suggestions' frame is that frame's.
  await answer.getByText('Here are three competitors.').hover();
  await answer.getByRole('button', { name: 'Continue in a new conversation' }).click();
  const title = page.locator('.chat-title-row h2', { hasText: 'Branch of Market research' });
  await title.waitFor();
  const [posted] = control.requests({ method: 'POST', path: `/zarn/conversations/${room}/branch` });
  assert.deepEqual(posted.body, { message_id: 'm-answer', title: 'Branch of Market research' });
  // The branch holds the history up to the answer, not the card after it.
  await page.locator('[data-testid=message]').filter({ hasText: 'Here are three competitors.' }).waitFor();
  assert.equal(await page.locator('[data-testid=chat-card]').count(), 0);
  await page.locator('.conversation-list').getByText('Branch of Market research').waitFor();

  await page.locator('[data-testid=branch-origin]', { hasText: 'Branched from Market research' }).click();
  await page.locator('.chat-title-row h2', { hasText: /^Market research$/ }).waitFor();
  await page.locator('[data-testid=chat-card]').waitFor();
  await page.locator('[data-testid=branch-link]', { hasText: 'Branch of Market research' }).click();
  await title.waitFor();
  await page.locator('[data-testid=branch-origin]').click();
  await page.locator('[data-testid=chat-card]').waitFor();

  const pane = page.locator('[data-testid=conversation-pane]');
  await pane.getByRole('button', { name: 'Conversation settings' }).click();
  const quality = page.locator('[data-testid=quality]');
  await quality.getByLabel('Tone').check();
  await quality.getByRole('button', { name: 'Judge this conversation' }).click();
  await quality.locator('[data-testid=judge-sessions]', { hasText: 'Tone · completed' }).waitFor();
  assert.deepEqual(control.chatJudgeSessions(room).map((s) => s.judge_id), ['tone']);
  await quality.getByRole('combobox', { name: 'Client profile' }).selectOption('acme');
  await page.locator('[data-testid=conversation-pane][data-status=connected]').waitFor();
  await page.getByRole('textbox', { name: 'Message the agent…' }).fill('Add Acme to the report');
  await page.getByRole('button', { name: 'Send' }).click();
  await waitFor(() => control.chatReceived().some((f) => f.action === 'send' && f.body === 'Add Acme to the report'), 'the message');
  assert.equal(control.chatReceived().find((f) => f.action === 'send' && f.body === 'Add Acme to the report').client_identifier, 'acme');

  await pane.getByRole('button', { name: 'Images', exact: true }).click();
  const images = page.locator('[data-testid=images]');
  await images.locator('[data-testid=room-image]').click();
  await waitFor(() => images.locator('[data-testid=image-version]').count().then((n) => n === 2), 'both versions');
  for (const path of ['/zarn/chat-files/map.png', '/zarn/chat-files/map-v2.png']) {
    const [read] = control.requests({ path });
    assert.match(read.headers.authorization, /^Bearer /, path);
  }
  const [outside] = control.requests({ path: '/chat/map-v1.png' });
  assert.equal(outside.headers.authorization, undefined);
  assert.deepEqual(problems, []);
});
