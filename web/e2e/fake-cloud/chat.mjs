// The agent chat of the edge API: the chat services (conversations, history pages of 50, agents,
// artifacts, human tasks), the to-dos and today's automations, and the agent chat socket ("/zarn/ws"
// without a `client_type`, authenticated by the subprotocol pair "zarn-token" and the token). Tests
// script the socket's inbound frames and the agent's streamed answers through the control calls.

import { WebSocketServer } from 'ws';
import { jsonBody, newId, sendJson } from './common.mjs';

const PAGE = 50;
// A 1×1 PNG for the message images.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

export class ChatService {
  /** @param {import('./server.mjs').CloudState} cloud */
  constructor(cloud) {
    this.cloud = cloud;
    this.conversations = new Map();
    this.messages = new Map();
    this.artifacts = new Map();
    this.tasks = new Map();
    this.responses = [];
    this.todos = new Map();
    this.today = [];
    this.streams = new Map();
    this.agents = [
      { id: 'agent-scout', name: 'Scout', description: 'Research assistant', provider: 'anthropic', visibility: 'tenant', is_default: true },
      { id: 'agent-cli', name: 'Local coder', description: 'Coding agent on this device', provider: 'edge_acp', visibility: 'private' },
    ];
    this.sockets = [];
    this.received = [];
    this.sequence = 0;
    /** The agent's answer to every "send": {chunks, final, delayMs} or null (no answer). */
    this.reply = null;
    /** How many of the latest messages a subscription carries. */
    this.subscribePage = PAGE;
    this.server = new WebSocketServer({ noServer: true, handleProtocols: (offered) => (offered.has('zarn-token') ? 'zarn-token' : false) });
    const c = (handler) => (context) => handler.call(this, context);
    this.routes = [
      ['GET', /^\/zarn\/conversations\/$/, 'user', c(this.#listConversations)],
      ['POST', /^\/zarn\/conversations\/agent$/, 'user', c(this.#createConversation)],
      ['GET', /^\/zarn\/conversations\/([^/]+)$/, 'user', c(this.#conversation)],
      ['GET', /^\/zarn\/conversations\/([^/]+)\/messages$/, 'user', c(this.#history)],
      ['GET', /^\/zarn\/settings\/agents$/, 'user', c(({ response }) => sendJson(response, 200, this.agents))],
      ['GET', /^\/zarn\/artifacts\/rooms\/([^/]+)$/, 'user', c(({ response, match }) => sendJson(response, 200, this.artifacts.get(decodeURIComponent(match[1])) ?? []))],
      ['GET', /^\/zarn\/artifacts\/([^/]+)$/, 'user', c(this.#artifact)],
      ['GET', /^\/zarn\/human-tasks$/, 'user', c(this.#listTasks)],
      ['GET', /^\/zarn\/human-tasks\/([^/]+)$/, 'user', c(this.#task)],
      ['POST', /^\/zarn\/human-tasks\/([^/]+)\/respond$/, 'user', c(this.#respond)],
      ['POST', /^\/zarn\/human-tasks\/([^/]+)\/(claim|release|hide|cancel|dismiss)$/, 'user', c(this.#taskAction)],
      ['GET', /^\/zarn\/chat-files\/([^/]+)$/, 'user', c(({ response }) => this.#png(response))],
      ['GET', /^\/zarn\/todos$/, 'user', c(({ response }) => sendJson(response, 200, [...this.todos.values()]))],
      ['POST', /^\/zarn\/todos$/, 'user', c(this.#createTodo)],
      ['PATCH', /^\/zarn\/todos\/([^/]+)$/, 'user', c(this.#updateTodo)],
      ['DELETE', /^\/zarn\/todos\/([^/]+)$/, 'user', c(this.#deleteTodo)],
      ['GET', /^\/zarn\/workspace\/today$/, 'user', c(({ response }) => sendJson(response, 200, { items: this.today }))],
      ['GET', /^\/zarn\/workspace\/streams\/([^/]+)$/, 'user', c(this.#stream)],
      ['GET', /^\/zarn\/workspace\/streams\/([^/]+)\/items$/, 'user', c(({ response }) => sendJson(response, 200, { items: [] }))],
      ['POST', /^\/zarn\/workspace\/streams\/([^/]+)\/seen$/, 'user', c(({ response }) => sendJson(response, 200, {}))],
      ['POST', /^\/zarn\/executions\/([^/]+)\/retry$/, 'user', c(({ response }) => sendJson(response, 202, { status: 'queued' }))],
    ];
  }

  // --- seeding -------------------------------------------------------------------------------

  addConversation(fields = {}) {
    const id = fields.id ?? newId('room');
    const now = new Date().toISOString();
    const record = { id, name: 'Conversation', conversation_type: 'session', agent_id: 'agent-scout', created_at: now, last_message_at: now, ...fields };
    this.conversations.set(id, record);
    if (!this.messages.has(id)) this.messages.set(id, []);
    return record;
  }

  addMessage(room, fields = {}) {
    this.sequence += 1;
    const message = {
      id: fields.id ?? newId('msg'),
      sequence: this.sequence,
      role: 'assistant',
      body: '',
      created_at: new Date(Date.now() + this.sequence).toISOString(),
      metadata: {},
      ...fields,
    };
    if (!this.messages.has(room)) this.messages.set(room, []);
    this.messages.get(room).push(message);
    return message;
  }

  addTask(fields = {}) {
    const task = { id: fields.id ?? newId('task'), status: 'pending', title: 'Request', created_at: new Date().toISOString(), updated_at: new Date().toISOString(), response_schema: { kind: 'text' }, ...fields };
    this.tasks.set(task.id, task);
    return task;
  }

  // --- the socket -----------------------------------------------------------------------------

  upgrade(request, socket, head, record) {
    const offered = String(request.headers['sec-websocket-protocol'] ?? '').split(',').map((item) => item.trim()).filter(Boolean);
    const payload = offered.length === 2 && offered[0] === 'zarn-token' ? this.cloud.tokens.verify(offered[1]) : null;
    const account = payload && this.cloud.accountByUserId(payload.user_id);
    this.cloud.count('chat.attempt');
    if (!account) {
      record.status = 401;
      this.cloud.count('chat.refused_401');
      socket.end('HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
      return;
    }
    this.server.handleUpgrade(request, socket, head, (ws) => {
      record.status = 101;
      const connection = { id: newId('chat'), userId: account.userId, rooms: new Set(), socket: ws, closed: false };
      this.sockets.push(connection);
      this.cloud.count('chat.open');
      ws.send(JSON.stringify({ type: 'init', unread: {}, working: [] }));
      ws.on('message', (data) => this.#frame(connection, data.toString('utf8')));
      ws.on('close', () => {
        connection.closed = true;
      });
    });
  }

  #frame(connection, text) {
    let frame;
    try {
      frame = JSON.parse(text);
    } catch {
      return;
    }
    this.received.push(frame);
    const room = frame.room_id;
    const send = (message) => connection.socket.send(JSON.stringify(message));
    switch (frame.action) {
      case 'ping':
        this.cloud.count('chat.ping');
        return;
      case 'subscribe': {
        connection.rooms.add(room);
        const all = this.messages.get(room) ?? [];
        send({ type: 'subscribed', room_id: room, events: all.slice(-this.subscribePage), has_more: all.length > this.subscribePage, chat_mode: 'agent', zarn_working: false });
        return;
      }
      case 'unsubscribe':
        connection.rooms.delete(room);
        send({ type: 'unsubscribed', room_id: room });
        return;
      case 'send': {
        this.cloud.count('chat.send');
        // The server's copy goes into the history only; the page confirms it from there.
        this.addMessage(room, { role: 'user', body: frame.body, user_id: connection.userId, metadata: frame.message_metadata ?? {} });
        if (this.reply) void this.#answer(room, this.reply);
        return;
      }
      default:
    }
  }

  async #answer(room, { chunks = [], final = null, delayMs = 50 }) {
    const stream = newId('stream');
    const pause = () => new Promise((resolve) => setTimeout(resolve, delayMs));
    await pause();
    this.broadcast({ type: 'stream_start', room_id: room, stream_id: stream, agent_name: 'Scout' }, room);
    let text = '';
    for (const chunk of chunks) {
      await pause();
      text += chunk;
      this.broadcast({ type: 'stream_chunk', room_id: room, stream_id: stream, text }, room);
    }
    await pause();
    const message = this.addMessage(room, { role: 'assistant', body: text, sender_name: 'Scout', ...(final ?? {}) });
    this.broadcast({ type: 'stream_end', room_id: room, stream_id: stream, event: message }, room);
  }

  /** Sends a frame to every open chat socket (subscribed to `room` when given); the count reached. */
  broadcast(frame, room) {
    let sent = 0;
    for (const connection of this.sockets) {
      if (connection.closed || (room && !connection.rooms.has(room))) continue;
      connection.socket.send(JSON.stringify(frame));
      sent += 1;
    }
    return sent;
  }

  terminateAll() {
    for (const connection of this.sockets) connection.socket.terminate();
  }

  // --- the services ---------------------------------------------------------------------------

  #listConversations({ response, url }) {
    const offset = Number(url.searchParams.get('offset') ?? 0);
    const limit = Number(url.searchParams.get('limit') ?? 100);
    const all = [...this.conversations.values()].filter((c) => c.conversation_type === (url.searchParams.get('conversation_type') ?? 'session'));
    return sendJson(response, 200, { items: all.slice(offset, offset + limit), total: all.length });
  }

  #createConversation({ response, body }) {
    const { conversation_id: id, agent_id: agent } = jsonBody(body) ?? {};
    if (typeof id !== 'string' || typeof agent !== 'string') return sendJson(response, 422, { detail: [{ msg: 'conversation_id and agent_id are required' }] });
    return sendJson(response, 201, this.addConversation({ id, agent_id: agent, name: '' }));
  }

  #conversation({ response, match }) {
    const record = this.conversations.get(decodeURIComponent(match[1]));
    return record ? sendJson(response, 200, record) : sendJson(response, 404, { detail: 'Conversation not found' });
  }

  #history({ response, match, url }) {
    const room = decodeURIComponent(match[1]);
    if (!this.conversations.has(room)) return sendJson(response, 404, { detail: 'Conversation not found' });
    this.cloud.count('chat.history');
    const all = this.messages.get(room) ?? [];
    const before = url.searchParams.get('before');
    const end = before ? all.findIndex((m) => m.id === before) : all.length;
    const limit = Math.min(Number(url.searchParams.get('limit') ?? PAGE), PAGE);
    const upto = end < 0 ? all.length : end;
    const start = Math.max(0, upto - limit);
    return sendJson(response, 200, { messages: all.slice(start, upto), has_more: start > 0 });
  }

  #artifact({ response, match }) {
    const id = decodeURIComponent(match[1]);
    for (const list of this.artifacts.values()) {
      const found = list.find((a) => a.id === id);
      if (found) return sendJson(response, 200, found);
    }
    return sendJson(response, 404, { detail: 'Artifact not found' });
  }

  #listTasks({ response, url }) {
    const status = url.searchParams.get('status') ?? 'pending';
    const offset = Number(url.searchParams.get('offset') ?? 0);
    const limit = Number(url.searchParams.get('limit') ?? 50);
    const matching = [...this.tasks.values()].filter((t) => (status === 'pending' ? t.status === 'pending' : t.status !== 'pending'));
    const page = matching.slice(offset, offset + limit);
    return sendJson(response, 200, { tasks: page, has_more: offset + page.length < matching.length, pending_count: status === 'pending' ? matching.length : undefined });
  }

  #task({ response, match }) {
    const task = this.tasks.get(decodeURIComponent(match[1]));
    return task ? sendJson(response, 200, task) : sendJson(response, 404, { detail: 'Task not found' });
  }

  #respond({ response, match, body, account }) {
    const task = this.tasks.get(decodeURIComponent(match[1]));
    if (!task) return sendJson(response, 404, { detail: 'Task not found' });
    if (task.status !== 'pending') return sendJson(response, 409, { detail: 'This request was already answered.' });
    const { response: answer } = jsonBody(body) ?? {};
    this.responses.push({ taskId: task.id, userId: account.userId, response: answer });
    Object.assign(task, { status: 'resolved', response: answer, updated_at: new Date().toISOString() });
    this.cloud.count('chat.task_respond');
    return sendJson(response, 200, task);
  }

  #taskAction({ response, match, account }) {
    const task = this.tasks.get(decodeURIComponent(match[1]));
    if (!task) return sendJson(response, 404, { detail: 'Task not found' });
    const action = match[2];
    if (action === 'claim') task.claimed_by_user_id = account.userId;
    else if (action === 'release') task.claimed_by_user_id = null;
    else if (action === 'hide') task.hidden_in_chat = true;
    else if (action === 'dismiss') task.dismissed_at = new Date().toISOString();
    else task.status = 'cancelled';
    task.updated_at = new Date().toISOString();
    return sendJson(response, 200, task);
  }

  #png(response) {
    this.cloud.count('chat.image');
    response.writeHead(200, { 'Content-Type': 'image/png', 'Content-Length': PNG.length });
    response.end(PNG);
  }

  /** A PNG for a host other than the API (no token wanted). */
  publicImage(response) {
    this.cloud.count('chat.public_image');
    response.writeHead(200, { 'Content-Type': 'image/png', 'Content-Length': PNG.length, 'Access-Control-Allow-Origin': '*' });
    response.end(PNG);
  }

  #createTodo({ response, body }) {
    const { title } = jsonBody(body) ?? {};
    if (typeof title !== 'string' || title.trim() === '') return sendJson(response, 422, { detail: 'title is required' });
    const todo = { id: newId('todo'), title, completed: false, priority: 'medium', due_date: null, notes: null, tags: [] };
    this.todos.set(todo.id, todo);
    return sendJson(response, 201, todo);
  }

  #updateTodo({ response, match, body }) {
    const todo = this.todos.get(decodeURIComponent(match[1]));
    if (!todo) return sendJson(response, 404, { detail: 'Not found.' });
    Object.assign(todo, jsonBody(body) ?? {});
    return sendJson(response, 200, todo);
  }

  #deleteTodo({ response, match }) {
    if (!this.todos.delete(decodeURIComponent(match[1]))) return sendJson(response, 404, { detail: 'Not found.' });
    response.writeHead(204);
    return response.end();
  }

  #stream({ response, match }) {
    const key = decodeURIComponent(match[1]);
    const stream = this.streams.get(key);
    return stream ? sendJson(response, 200, stream) : sendJson(response, 404, { detail: 'Not found.' });
  }
}
