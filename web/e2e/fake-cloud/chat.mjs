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
    /** Message id → the rating record `{message_id, room_id, rating, user_id}`. */
    this.feedback = new Map();
    /** Room → its member user ids; the organization's people for invitations. */
    this.members = new Map();
    this.employees = [];
    /** Room → its linked sources; source id → {type, body} read under /chat-sources/ID. */
    this.links = new Map();
    this.sourceBodies = new Map();
    /** Room → message → emoji → the reacting user ids. */
    this.reactions = new Map();
    this.responses = [];
    /** Card id → {state, revision, tally, total, acted: Map(user → values)}; what card actions and form submissions reached the socket. */
    this.cards = new Map();
    this.submissions = [];
    /** The organization's judges, each room's judging sessions, and the client profiles. */
    this.judgeFeatures = [];
    this.judgeSessions = new Map();
    this.clientProfiles = [];
    /** Room → its image generations; artifact → the versions of its image. */
    this.imageGenerations = new Map();
    this.imageHistory = new Map();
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
      ['PATCH', /^\/zarn\/conversations\/([^/]+)$/, 'user', c(this.#changeConversation)],
      ['POST', /^\/zarn\/conversations\/([^/]+)\/pin$/, 'user', c(this.#changeConversation)],
      ['POST', /^\/zarn\/conversations\/([^/]+)\/leave$/, 'user', c(this.#removeConversation)],
      ['DELETE', /^\/zarn\/conversations\/([^/]+)$/, 'user', c(this.#removeConversation)],
      ['GET', /^\/zarn\/conversations\/([^/]+)\/messages$/, 'user', c(this.#history)],
      ['PATCH', /^\/zarn\/conversations\/([^/]+)\/messages\/([^/]+)$/, 'user', c(this.#editMessage)],
      ['DELETE', /^\/zarn\/conversations\/([^/]+)\/messages\/([^/]+)$/, 'user', c(this.#editMessage)],
      ['GET', /^\/zarn\/settings\/agents$/, 'user', c(({ response }) => sendJson(response, 200, this.agents))],
      ['GET', /^\/zarn\/artifacts\/rooms\/([^/]+)$/, 'user', c(({ response, match }) => sendJson(response, 200, this.artifacts.get(decodeURIComponent(match[1])) ?? []))],
      ['GET', /^\/zarn\/artifacts\/([^/]+)$/, 'user', c(this.#artifact)],
      ['GET', /^\/zarn\/artifacts\/rooms\/([^/]+)\/image-generations$/, 'user', c(({ response, match }) => sendJson(response, 200, { generations: this.imageGenerations.get(decodeURIComponent(match[1])) ?? [] }))],
      ['GET', /^\/zarn\/artifacts\/([^/]+)\/image-history$/, 'user', c(({ response, match }) => sendJson(response, 200, { history: this.imageHistory.get(decodeURIComponent(match[1])) ?? [] }))],
      ['GET', /^\/zarn\/conversations\/([^/]+)\/cards\/([^/]+)\/my-action$/, 'user', c(this.#cardState)],
      ['POST', /^\/zarn\/conversations\/([^/]+)\/cards\/([^/]+)\/close$/, 'user', c(this.#closeCard)],
      ['DELETE', /^\/zarn\/conversations\/([^/]+)\/cards\/([^/]+)$/, 'user', c(this.#deleteCard)],
      ['POST', /^\/zarn\/conversations\/([^/]+)\/branch$/, 'user', c(this.#branch)],
      ['GET', /^\/zarn\/judge\/features$/, 'user', c(({ response }) => sendJson(response, 200, { features: this.judgeFeatures }))],
      ['GET', /^\/zarn\/judge\/conversations\/([^/]+)\/sessions$/, 'user', c(({ response, match }) => sendJson(response, 200, { sessions: this.judgeSessions.get(decodeURIComponent(match[1])) ?? [] }))],
      ['POST', /^\/zarn\/judge\/conversations\/([^/]+)\/sessions$/, 'user', c(this.#startJudging)],
      ['GET', /^\/zarn\/client-profiles$/, 'user', c(({ response }) => sendJson(response, 200, { profiles: this.clientProfiles }))],
      ['GET', /^\/zarn\/human-tasks$/, 'user', c(this.#listTasks)],
      ['GET', /^\/zarn\/human-tasks\/([^/]+)$/, 'user', c(this.#task)],
      ['POST', /^\/zarn\/human-tasks\/([^/]+)\/respond$/, 'user', c(this.#respond)],
      ['POST', /^\/zarn\/human-tasks\/([^/]+)\/(claim|release|hide|cancel|dismiss)$/, 'user', c(this.#taskAction)],
      ['DELETE', /^\/zarn\/human-tasks\/([^/]+)\/dismiss$/, 'user', c(this.#undismissTask)],
      ['DELETE', /^\/zarn\/human-tasks\/([^/]+)$/, 'user', c(this.#deleteTask)],
      ['GET', /^\/zarn\/conversations\/([^/]+)\/members$/, 'user', c(this.#listMembers)],
      ['POST', /^\/zarn\/conversations\/([^/]+)\/members$/, 'user', c(this.#addMember)],
      ['DELETE', /^\/zarn\/conversations\/([^/]+)\/members\/([^/]+)$/, 'user', c(this.#removeMember)],
      ['GET', /^\/zarn\/employees\/$/, 'user', c(({ response }) => sendJson(response, 200, { items: this.employees }))],
      ['GET', /^\/zarn\/improvement\/feedback$/, 'user', c(({ response, url }) => sendJson(response, 200, { items: [...this.feedback.values()].filter((f) => f.room_id === url.searchParams.get('room_id')) }))],
      ['PUT', /^\/zarn\/improvement\/feedback\/([^/]+)$/, 'user', c(this.#putFeedback)],
      ['DELETE', /^\/zarn\/improvement\/feedback\/([^/]+)$/, 'user', c(this.#deleteFeedback)],
      ['GET', /^\/zarn\/links\/conversations\/([^/]+)$/, 'user', c(({ response, match }) => sendJson(response, 200, { links: this.links.get(decodeURIComponent(match[1])) ?? [] }))],
      ['DELETE', /^\/zarn\/links\/([^/]+)$/, 'user', c(this.#removeLink)],
      ['GET', /^\/zarn\/chat-sources\/([^/]+)$/, 'user', c(this.#sourceBody)],
      ['GET', /^\/zarn\/reactions\/room\/([^/]+)$/, 'user', c(this.#roomReactions)],
      ['POST', /^\/zarn\/reactions\/set$/, 'user', c(this.#setReaction)],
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

  /** A source linked to a room; with `body`, it is served as `type` under "/api/chat-sources/ID". */
  addSource(room, fields = {}, body = null, type = 'text/plain') {
    const id = fields.id ?? newId('link');
    const link = { id, title: 'Source', ...(body === null ? {} : { url: `/api/chat-sources/${id}` }), ...fields };
    this.links.set(room, [...(this.links.get(room) ?? []), link]);
    if (body !== null) this.sourceBodies.set(id, { type, body: Buffer.from(body) });
    return link;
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
      case 'card_action':
      case 'form_submit': {
        this.submissions.push(frame);
        const card = frame.action === 'card_action' ? this.cards.get(frame.card_id) : null;
        if (frame.action === 'card_action') {
          if (!card || card.state === 'closed') return send({ type: 'steering_ack', room_id: room, submit_id: frame.submit_id, success: false, code: 'card_closed', error: 'This card is closed.' });
          if (frame.expected_revision !== card.revision) return send({ type: 'steering_ack', room_id: room, submit_id: frame.submit_id, success: false, code: 'revision_conflict', error: 'The card changed meanwhile.' });
          card.revision += 1;
          card.acted.set(connection.userId, { action: frame.action_id, values: frame.values ?? {} });
          card.tally[frame.action_id] = (card.tally[frame.action_id] ?? 0) + 1;
        }
        return send({ type: 'steering_ack', room_id: room, submit_id: frame.submit_id, success: true, revision: card?.revision ?? 0 });
      }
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

  /** A card the socket's card actions change: its revision, the tally by action and who acted. */
  addCard(id, fields = {}) {
    const card = { state: 'open', revision: 0, tally: {}, total: 3, acted: new Map(), ...fields };
    this.cards.set(id, card);
    return card;
  }

  #cardState({ response, match, account }) {
    const card = this.cards.get(decodeURIComponent(match[2]));
    if (!card) return sendJson(response, 404, { detail: 'Card not found' });
    const mine = card.acted.get(account.userId);
    return sendJson(response, 200, {
      state: card.state,
      can_act: card.state === 'open' && !mine,
      can_close: card.state === 'open',
      my_action: { acted: Boolean(mine), values: mine?.values ?? null },
      tally: card.tally,
      total: card.total,
      revision: card.revision,
    });
  }

  #closeCard({ response, match }) {
    const card = this.cards.get(decodeURIComponent(match[2]));
    if (!card) return sendJson(response, 404, { detail: 'Card not found' });
    card.state = 'closed';
    return sendJson(response, 200, { state: 'closed' });
  }

  #deleteCard({ response, match }) {
    const room = decodeURIComponent(match[1]);
    const cardId = decodeURIComponent(match[2]);
    if (!this.cards.delete(cardId)) return sendJson(response, 404, { detail: 'Card not found' });
    this.messages.set(room, (this.messages.get(room) ?? []).filter((m) => m.metadata?.card?.id !== cardId));
    response.writeHead(204);
    return response.end();
  }

  /** `{message_id, title}`: a new conversation holding the history up to that message. */
  #branch({ response, match, body }) {
    const room = decodeURIComponent(match[1]);
    const origin = this.conversations.get(room);
    if (!origin) return sendJson(response, 404, { detail: 'Conversation not found' });
    const { message_id: messageId, title } = jsonBody(body) ?? {};
    const history = this.messages.get(room) ?? [];
    const at = history.findIndex((m) => m.id === messageId);
    if (at < 0) return sendJson(response, 422, { detail: 'message_id must name a message of the conversation' });
    const branch = this.addConversation({ name: typeof title === 'string' && title !== '' ? title : `Branch of ${origin.name}`, agent_id: origin.agent_id, branched_from: room });
    for (const message of history.slice(0, at + 1)) this.addMessage(branch.id, { ...message, id: `${message.id}-${branch.id}` });
    return sendJson(response, 201, branch);
  }

  /** `{judge_ids}`: a session of those judges, finished at once with the verdicts seeded for the room. */
  #startJudging({ response, match, body }) {
    const room = decodeURIComponent(match[1]);
    const { judge_ids: judges } = jsonBody(body) ?? {};
    if (!Array.isArray(judges) || judges.length === 0) return sendJson(response, 422, { detail: [{ msg: 'judge_ids must name at least one judge' }] });
    const session = { id: newId('judging'), judge_id: judges[0], status: 'completed', verdicts: [] };
    this.judgeSessions.set(room, [...(this.judgeSessions.get(room) ?? []), session]);
    return sendJson(response, 201, session);
  }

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

  /** A rename (`title`), pin (`pinned`) or other change of the record; refused titles are empty or over 255. */
  #changeConversation({ response, match, body }) {
    const record = this.conversations.get(decodeURIComponent(match[1]));
    if (!record) return sendJson(response, 404, { detail: 'Conversation not found' });
    const change = jsonBody(body) ?? {};
    if ('title' in change) {
      if (typeof change.title !== 'string' || change.title === '' || change.title.length > 255) return sendJson(response, 422, { detail: [{ msg: 'title must be 1 to 255 characters' }] });
      record.name = change.title;
    }
    if ('pinned' in change) record.pinned = change.pinned === true;
    for (const key of ['memory_scope', 'memory_team_id']) if (key in change) record[key] = change[key];
    record.updated_at = new Date().toISOString();
    return sendJson(response, 200, record);
  }

  /** PATCH `{body}` changes one of the caller's own messages; DELETE removes it. */
  #editMessage({ request, response, match, body, account }) {
    const list = this.messages.get(decodeURIComponent(match[1])) ?? [];
    const index = list.findIndex((m) => m.id === decodeURIComponent(match[2]));
    if (index < 0) return sendJson(response, 404, { detail: 'Message not found' });
    if (list[index].user_id !== account.userId) return sendJson(response, 403, { detail: 'Only your own messages can be changed.' });
    if (request.method === 'DELETE') {
      list.splice(index, 1);
      response.writeHead(204);
      return response.end();
    }
    const { body: text } = jsonBody(body) ?? {};
    if (typeof text !== 'string' || text === '') return sendJson(response, 422, { detail: [{ msg: 'body is required' }] });
    Object.assign(list[index], { body: text, edited_at: new Date().toISOString() });
    return sendJson(response, 200, list[index]);
  }

  #reactionsOf(room, message) {
    const byEmoji = this.reactions.get(room)?.get(message) ?? new Map();
    return Object.fromEntries([...byEmoji].filter(([, users]) => users.size > 0).map(([emoji, users]) => [emoji, [...users]]));
  }

  /** `{reactions: {message: {emoji: [user ids]}}}` for the asked `message_ids`. */
  #roomReactions({ response, match, url }) {
    const room = decodeURIComponent(match[1]);
    const asked = url.searchParams.getAll('message_ids');
    return sendJson(response, 200, { reactions: Object.fromEntries(asked.map((id) => [id, this.#reactionsOf(room, id)])) });
  }

  /** `{room_id, message_id, emoji, active}`: the caller's reaction on or off, told to the room's sockets. */
  #setReaction({ response, body, account }) {
    const { room_id: room, message_id: message, emoji, active } = jsonBody(body) ?? {};
    if (typeof room !== 'string' || typeof message !== 'string' || typeof emoji !== 'string' || emoji === '') return sendJson(response, 422, { detail: [{ msg: 'room_id, message_id and emoji are required' }] });
    if (!this.reactions.has(room)) this.reactions.set(room, new Map());
    const messages = this.reactions.get(room);
    if (!messages.has(message)) messages.set(message, new Map());
    const byEmoji = messages.get(message);
    if (!byEmoji.has(emoji)) byEmoji.set(emoji, new Set());
    if (active === false) byEmoji.get(emoji).delete(account.userId);
    else byEmoji.get(emoji).add(account.userId);
    this.broadcast({ type: 'ephemeral', room_id: room, event_type: 'reaction', user_id: account.userId, data: { message_id: message, reactions: this.#reactionsOf(room, message) } }, room);
    return sendJson(response, 200, { message_id: message, reactions: this.#reactionsOf(room, message) });
  }

  /** `{room_id, rating}` with the rating "up" or "down". */
  #putFeedback({ response, match, body, account }) {
    const { room_id: room, rating } = jsonBody(body) ?? {};
    if (typeof room !== 'string' || (rating !== 'up' && rating !== 'down')) return sendJson(response, 422, { detail: [{ msg: 'room_id and a rating of up or down are required' }] });
    const record = { message_id: decodeURIComponent(match[1]), room_id: room, rating, user_id: account.userId };
    this.feedback.set(record.message_id, record);
    return sendJson(response, 200, record);
  }

  #deleteFeedback({ response, match }) {
    if (!this.feedback.delete(decodeURIComponent(match[1]))) return sendJson(response, 404, { detail: 'No feedback' });
    response.writeHead(204);
    return response.end();
  }

  #memberRecord(userId) {
    const person = this.employees.find((e) => e.user_id === userId);
    return { user_id: userId, name: person?.name ?? userId };
  }

  #listMembers({ response, match }) {
    const room = decodeURIComponent(match[1]);
    if (!this.conversations.has(room)) return sendJson(response, 404, { detail: 'Conversation not found' });
    return sendJson(response, 200, { members: [...(this.members.get(room) ?? [])].map((id) => this.#memberRecord(id)) });
  }

  /** `{user_id}` of a person of the organization with an account; others are refused. */
  #addMember({ response, match, body }) {
    const room = decodeURIComponent(match[1]);
    const { user_id: userId } = jsonBody(body) ?? {};
    if (!this.conversations.has(room)) return sendJson(response, 404, { detail: 'Conversation not found' });
    if (!this.employees.some((e) => e.user_id && e.user_id === userId)) return sendJson(response, 422, { detail: 'Only people of the organization can be invited.' });
    if (!this.members.has(room)) this.members.set(room, new Set());
    this.members.get(room).add(userId);
    return sendJson(response, 201, this.#memberRecord(userId));
  }

  #removeMember({ response, match }) {
    const set = this.members.get(decodeURIComponent(match[1]));
    if (!set?.delete(decodeURIComponent(match[2]))) return sendJson(response, 404, { detail: 'Not a member' });
    response.writeHead(204);
    return response.end();
  }

  #removeLink({ response, match }) {
    const id = decodeURIComponent(match[1]);
    let found = false;
    for (const [room, list] of this.links) {
      if (list.some((link) => link.id === id)) found = true;
      this.links.set(room, list.filter((link) => link.id !== id));
    }
    if (!found) return sendJson(response, 404, { detail: 'Link not found' });
    response.writeHead(204);
    return response.end();
  }

  #sourceBody({ response, match }) {
    const source = this.sourceBodies.get(decodeURIComponent(match[1]));
    if (!source) return sendJson(response, 404, { detail: 'Not found.' });
    response.writeHead(200, { 'Content-Type': source.type, 'Content-Length': source.body.length });
    return response.end(source.body);
  }

  #removeConversation({ response, match }) {
    const id = decodeURIComponent(match[1]);
    if (!this.conversations.delete(id)) return sendJson(response, 404, { detail: 'Conversation not found' });
    this.messages.delete(id);
    response.writeHead(204);
    return response.end();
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
    // The count is of the tasks due in the inbox: dismissed ones are listed but not counted.
    const due = matching.filter((t) => !t.dismissed_at && t.inbox_due !== false).length;
    return sendJson(response, 200, { tasks: page, has_more: offset + page.length < matching.length, pending_count: status === 'pending' ? due : undefined });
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

  #undismissTask({ response, match }) {
    const task = this.tasks.get(decodeURIComponent(match[1]));
    if (!task) return sendJson(response, 404, { detail: 'Task not found' });
    Object.assign(task, { dismissed_at: null, updated_at: new Date().toISOString() });
    response.writeHead(204);
    return response.end();
  }

  #deleteTask({ response, match }) {
    if (!this.tasks.delete(decodeURIComponent(match[1]))) return sendJson(response, 404, { detail: 'Task not found' });
    response.writeHead(204);
    return response.end();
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
