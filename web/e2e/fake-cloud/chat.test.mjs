// The fake cloud's agent chat against real TLS and websocket clients: history pages, the socket's
// authentication and subscription, and the scripted streamed answer.
//
//   node --test web/e2e/fake-cloud/

import assert from 'node:assert/strict';
import { request as httpsRequest } from 'node:https';
import { after, before, test } from 'node:test';
import WebSocket from 'ws';
import { startFakeCloud } from './server.mjs';

let cloud;
let token;
before(async () => {
  cloud = await startFakeCloud();
  token = cloud.control.issueAccessToken();
});
after(async () => {
  await cloud?.close();
});

const lookup = (hostname, options, callback) => {
  if (options.all) callback(null, [{ address: '127.0.0.1', family: 4 }]);
  else callback(null, '127.0.0.1', 4);
};

function get(path) {
  return new Promise((resolve, reject) => {
    const request = httpsRequest(
      { hostname: 'api.zarn.dev', port: cloud.port, method: 'GET', path, lookup, ca: cloud.ca, headers: { Authorization: `Bearer ${token}` } },
      (response) => {
        const chunks = [];
        response.on('data', (chunk) => chunks.push(chunk));
        response.on('end', () => resolve({ status: response.statusCode, json: JSON.parse(Buffer.concat(chunks).toString('utf8')) }));
      },
    );
    request.on('error', reject);
    request.end();
  });
}

function openChat(protocols) {
  const socket = new WebSocket(`wss://api.zarn.dev:${cloud.port}/zarn/ws`, protocols, { lookup, ca: cloud.ca });
  const frames = [];
  socket.on('message', (data) => frames.push(JSON.parse(data.toString('utf8'))));
  return { socket, frames };
}

const until = async (condition) => {
  for (let i = 0; i < 200 && !condition(); i++) await new Promise((resolve) => setTimeout(resolve, 10));
  assert.ok(condition());
};

test('history answers pages of 50 before a message, newest last', async () => {
  cloud.control.chatAddConversation({ id: 'r-pages' });
  for (let i = 0; i < 120; i++) cloud.control.chatAddMessage('r-pages', { id: `m${i}`, body: String(i) });
  const newest = await get('/zarn/conversations/r-pages/messages?limit=50');
  assert.deepEqual([newest.json.messages.length, newest.json.messages[0].id, newest.json.messages.at(-1).id, newest.json.has_more], [50, 'm70', 'm119', true]);
  const oldest = await get('/zarn/conversations/r-pages/messages?limit=50&before=m20');
  assert.deepEqual([oldest.json.messages.length, oldest.json.messages[0].id, oldest.json.has_more], [20, 'm0', false]);
});

test('the chat socket wants the token pair, subscribes with the latest events and streams the scripted answer', async () => {
  const refused = openChat(['zarn-token', 'not-a-token']);
  await new Promise((resolve) => refused.socket.on('error', resolve));
  cloud.control.chatAddConversation({ id: 'r-chat' });
  cloud.control.chatAddMessage('r-chat', { id: 'm-first', body: 'hello' });
  cloud.control.chatReply({ chunks: ['Hi', ' there'], delayMs: 5 });
  const { socket, frames } = openChat(['zarn-token', token]);
  await new Promise((resolve) => socket.on('open', resolve));
  socket.send(JSON.stringify({ action: 'subscribe', room_id: 'r-chat' }));
  await until(() => frames.some((f) => f.type === 'subscribed'));
  assert.deepEqual(frames.find((f) => f.type === 'subscribed').events.map((e) => e.id), ['m-first']);
  socket.send(JSON.stringify({ action: 'send', room_id: 'r-chat', body: 'question', message_metadata: { client_nonce: 'n-1' } }));
  await until(() => frames.some((f) => f.type === 'stream_end'));
  assert.deepEqual(frames.filter((f) => f.type === 'stream_chunk').map((f) => f.text), ['Hi', 'Hi there']);
  const history = cloud.control.chatMessages('r-chat');
  assert.deepEqual(history.map((m) => [m.role, m.body, m.metadata.client_nonce ?? null]), [
    ['assistant', 'hello', null],
    ['user', 'question', 'n-1'],
    ['assistant', 'Hi there', null],
  ]);
  cloud.control.chatReply(null);
  socket.close();
});

test('a card action is acknowledged at the expected revision only, and counted once per user', async () => {
  cloud.control.chatAddConversation({ id: 'r-card' });
  cloud.control.chatAddCard('c-1', { total: 2 });
  const { socket, frames } = openChat(['zarn-token', token]);
  await new Promise((resolve) => socket.once('open', resolve));
  socket.send(JSON.stringify({ action: 'subscribe', room_id: 'r-card' }));
  const act = (submit, revision) => socket.send(JSON.stringify({ action: 'card_action', room_id: 'r-card', submit_id: submit, card_id: 'c-1', action_id: 'yes', action_name: 'yes', expected_revision: revision, values: {}, want_response: true }));
  act('s-1', 0);
  act('s-2', 0);
  await until(() => frames.filter((f) => f.type === 'steering_ack').length === 2);
  const acks = frames.filter((f) => f.type === 'steering_ack').map((f) => [f.submit_id, f.success, f.code ?? null, f.revision ?? null]);
  assert.deepEqual(acks, [
    ['s-1', true, null, 1],
    ['s-2', false, 'revision_conflict', null],
  ]);
  const state = await get('/zarn/conversations/r-card/cards/c-1/my-action');
  assert.deepEqual([state.json.my_action.acted, state.json.can_act, state.json.tally, state.json.revision], [true, false, { yes: 1 }, 1]);
  socket.close();
});
