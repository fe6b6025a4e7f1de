// The two websockets of the API host:
//
// - the cloud link ("/zarn/ws"), opened by the program's backend: the access token is the second
//   offered subprotocol ("zarn-token, {token}"), the server answers "zarn-token"; the query must hold
//   the device description's members in the order the page writes them. Pings ({"action":"ping"})
//   are answered {"type":"pong"}.
// - the agent chat socket (the same path without a query), handed to chat.mjs.
// - the realtime socket ("/ws/internal/{user id}/"), opened by the page: the first message
//   {"token"} is answered {"success": true} for a good token of that user, else {"errors": [...]};
//   "{}" is the page's heartbeat.

import { WebSocketServer } from 'ws';
import { newId } from './common.mjs';

// The link address's query members, in order; the two models come last and only when set.
const LINK_QUERY = ['client_type', 'device_id', 'device_name', 'app_version', 'os', 'inference_capable', 'tools_capable',
  'transcribe_capable', 'close_codes'];
const LINK_OPTIONAL = ['inference_model', 'transcribe_model'];
const BOOLEAN_MEMBERS = new Set(['inference_capable', 'tools_capable', 'transcribe_capable']);

/** What is wrong with a link address's query, or null when it is as the page must write it. */
export function linkQueryProblem(searchParams) {
  const entries = [...searchParams.entries()];
  const names = entries.map(([name]) => name);
  const expected = [...LINK_QUERY, ...LINK_OPTIONAL.filter((name) => names.includes(name))];
  if (names.join('&') !== expected.join('&')) return `query members ${names.join(',')}; expected ${expected.join(',')}`;
  const value = Object.fromEntries(entries);
  if (value.client_type !== 'desktop') return `client_type ${value.client_type}`;
  if (value.close_codes !== 'v2') return `close_codes ${value.close_codes}`;
  for (const name of BOOLEAN_MEMBERS) if (value[name] !== 'true' && value[name] !== 'false') return `${name} ${value[name]}`;
  for (const name of ['device_id', 'device_name', 'app_version', 'os', ...LINK_OPTIONAL]) {
    if (name in value && value[name] === '') return `${name} is empty`;
  }
  return null;
}

function refuseUpgrade(socket, status, text) {
  const reason = { 400: 'Bad Request', 401: 'Unauthorized', 403: 'Forbidden', 404: 'Not Found', 500: 'Internal Server Error', 503: 'Service Unavailable' }[status] ?? 'Refused';
  const body = JSON.stringify({ detail: text });
  socket.end(`HTTP/1.1 ${status} ${reason}\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`);
}

export class Sockets {
  /** @param {import('./server.mjs').CloudState} cloud */
  constructor(cloud, chat = null) {
    this.cloud = cloud;
    this.chat = chat;
    this.links = [];
    this.realtimes = [];
    this.linkRefusals = [];
    this.realtimeTokenRefusals = 0;
    this.linkServer = new WebSocketServer({ noServer: true, handleProtocols: (offered) => (offered.has('zarn-token') ? 'zarn-token' : false) });
    this.realtimeServer = new WebSocketServer({ noServer: true });
  }

  /** Takes an upgrade request of the API host; false when the path is no socket of ours. */
  upgrade(request, socket, head, url, record) {
    // The agent chat socket shares the link's path; only the link sends a client type.
    if (url.pathname === '/zarn/ws' && this.chat && !url.searchParams.has('client_type')) {
      this.chat.upgrade(request, socket, head, record);
      return true;
    }
    if (url.pathname === '/zarn/ws') {
      this.#link(request, socket, head, url, record);
      return true;
    }
    const realtime = /^\/ws\/internal\/([^/]+)\/$/.exec(url.pathname);
    if (realtime) {
      this.#realtime(request, socket, head, decodeURIComponent(realtime[1]), record);
      return true;
    }
    return false;
  }

  #link(request, socket, head, url, record) {
    const connection = {
      id: newId('link'),
      at: Date.now(),
      query: [...url.searchParams.entries()],
      device: Object.fromEntries(url.searchParams.entries()),
      userId: null,
      outcome: null,
      problem: null,
      received: [],
      closed: false,
      closeCode: null,
      socket: null,
    };
    this.links.push(connection);
    this.cloud.count('link.attempt');
    const refuse = (status, problem) => {
      connection.outcome = status;
      connection.problem = problem;
      record.status = status;
      this.cloud.count(`link.refused_${status}`);
      refuseUpgrade(socket, status, problem);
    };
    const offered = String(request.headers['sec-websocket-protocol'] ?? '').split(',').map((item) => item.trim()).filter(Boolean);
    if (offered.length !== 2 || offered[0] !== 'zarn-token') return refuse(401, `subprotocols offered: ${offered.length === 0 ? 'none' : offered[0]}…`);
    const payload = this.cloud.tokens.verify(offered[1]);
    const account = payload && this.cloud.accountByUserId(payload.user_id);
    if (!account) return refuse(401, 'token refused');
    connection.userId = account.userId;
    const scripted = this.linkRefusals[0];
    if (scripted) {
      scripted.times -= 1;
      if (scripted.times <= 0) this.linkRefusals.shift();
      return refuse(scripted.status, 'refused by the test');
    }
    const problem = linkQueryProblem(url.searchParams);
    if (problem) return refuse(400, problem);
    this.linkServer.handleUpgrade(request, socket, head, (ws) => {
      connection.outcome = 101;
      record.status = 101;
      connection.socket = ws;
      this.cloud.count('link.open');
      ws.on('message', (data, isBinary) => {
        if (isBinary) return;
        const text = data.toString('utf8');
        let message = null;
        try {
          message = JSON.parse(text);
        } catch {
          // Kept as text below.
        }
        if (message?.action === 'ping') {
          this.cloud.count('link.ping');
          ws.send(JSON.stringify({ type: 'pong' }));
          return;
        }
        connection.received.push(message ?? text);
      });
      ws.on('close', (code) => {
        connection.closed = true;
        connection.closeCode = code;
      });
    });
    return undefined;
  }

  #realtime(request, socket, head, userId, record) {
    const connection = { id: newId('realtime'), at: Date.now(), userId, authenticated: false, tokenAttempts: 0, heartbeats: 0, received: [], closed: false, socket: null };
    this.realtimes.push(connection);
    this.cloud.count('realtime.attempt');
    this.realtimeServer.handleUpgrade(request, socket, head, (ws) => {
      record.status = 101;
      connection.socket = ws;
      ws.on('message', (data, isBinary) => {
        if (isBinary) return;
        const text = data.toString('utf8');
        let message;
        try {
          message = JSON.parse(text);
        } catch {
          connection.received.push(text);
          return;
        }
        if (!connection.authenticated && message && typeof message === 'object' && 'token' in message) {
          connection.tokenAttempts += 1;
          this.cloud.count('realtime.token');
          const payload = this.cloud.tokens.verify(message.token);
          const good = payload && String(payload.user_id) === userId && this.realtimeTokenRefusals === 0;
          if (this.realtimeTokenRefusals > 0) this.realtimeTokenRefusals -= 1;
          if (!good) {
            ws.send(JSON.stringify({ errors: ['Invalid token.'] }));
            return;
          }
          connection.authenticated = true;
          this.cloud.count('realtime.authenticated');
          ws.send(JSON.stringify({ success: true, user_id: userId }));
          return;
        }
        if (text === '{}') {
          connection.heartbeats += 1;
          return;
        }
        connection.received.push(message);
      });
      ws.on('close', () => {
        connection.closed = true;
      });
    });
  }

  sendOnLink(message) {
    const open = this.links.filter((connection) => connection.socket && !connection.closed).at(-1);
    if (!open) return false;
    open.socket.send(typeof message === 'string' ? message : JSON.stringify(message));
    return true;
  }

  closeLink(code) {
    const open = this.links.filter((connection) => connection.socket && !connection.closed).at(-1);
    if (!open) return false;
    open.socket.close(code);
    return true;
  }

  sendRealtime(message, userId) {
    let sent = 0;
    for (const connection of this.realtimes) {
      if (!connection.authenticated || connection.closed || (userId && connection.userId !== userId)) continue;
      connection.socket.send(JSON.stringify(message));
      sent += 1;
    }
    return sent;
  }

  closeRealtime(code = 1011) {
    let closed = 0;
    for (const connection of this.realtimes) {
      if (connection.closed || !connection.socket) continue;
      connection.socket.close(code);
      closed += 1;
    }
    return closed;
  }

  terminateAll() {
    for (const connection of [...this.links, ...this.realtimes]) connection.socket?.terminate();
  }
}
