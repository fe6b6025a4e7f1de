// A loopback HTTPS server that answers as the cloud's API host ("api.zarn.dev") for the bridge's
// browser test, with a certificate from a CA made for this run by the openssl command. The shell
// reaches it through its test route (--test-ca, --connect-to), so the shipped host list is used
// unchanged. Uploads are parsed with busboy, a real multipart/form-data parser.

import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { createServer as createTcpServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import busboy from 'busboy';

function makeCertificates(folder, hostName) {
  const run = (...args) => execFileSync('openssl', args, { cwd: folder, stdio: ['ignore', 'ignore', 'pipe'] });
  run('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '1',
    '-subj', '/CN=zarn e2e test CA', '-keyout', 'ca.key', '-out', 'ca.pem',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  run('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-subj', `/CN=${hostName}`,
    '-keyout', 'server.key', '-out', 'server.csr');
  writeFileSync(join(folder, 'server.ext'),
    `subjectAltName=DNS:${hostName}\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n`);
  run('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-days', '1',
    '-extfile', 'server.ext', '-out', 'server.pem');
  return {
    caFile: join(folder, 'ca.pem'),
    key: readFileSync(join(folder, 'server.key')),
    cert: readFileSync(join(folder, 'server.pem')),
  };
}

/**
 * Routes: GET /hello answers "hi"; GET /report.pdf answers PDF bytes; POST|PUT /upload parses the
 * form and answers it as JSON; /hold/... parses the form, then waits until the test releases it;
 * a path the test put in `redirects` answers 307 with that Location written byte for byte (tabs
 * and line feeds included, which no header API lets through) and closes. Every other request is
 * kept in `landings` ({target, host, method, secret: its X-Secret header, body}) and answers 404.
 */
export async function startBrandServer(hostName = 'api.zarn.dev') {
  const folder = mkdtempSync(join(tmpdir(), 'zarn-e2e-brand-ca-'));
  const { caFile, key, cert } = makeCertificates(folder, hostName);
  const uploads = [];
  const redirects = new Map();
  const landings = [];
  const held = [];
  let heldSeen = 0;

  const parseForm = (request) =>
    new Promise((resolve, reject) => {
      const form = { contentType: request.headers['content-type'] ?? null, method: request.method, fields: {}, files: [] };
      const parser = busboy({ headers: request.headers });
      parser.on('field', (name, value) => {
        form.fields[name] = value;
      });
      parser.on('file', (name, stream, info) => {
        const chunks = [];
        stream.on('data', (chunk) => chunks.push(chunk));
        stream.on('end', () =>
          form.files.push({ name, filename: info.filename, mimeType: info.mimeType, content: Buffer.concat(chunks).toString('utf8') }),
        );
      });
      parser.on('close', () => resolve(form));
      parser.on('error', reject);
      request.pipe(parser);
    });

  const server = createServer({ key, cert }, async (request, response) => {
    const path = new URL(request.url, `https://${hostName}`).pathname;
    try {
      if (redirects.has(request.url)) {
        const head = `HTTP/1.1 307 Temporary Redirect\r\nLocation: ${redirects.get(request.url)}\r\n`
          + 'Content-Length: 0\r\nConnection: close\r\n\r\n';
        request.socket.end(Buffer.from(head, 'utf8'));
      } else if (path === '/hello') {
        response.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8' });
        response.end('hi');
      } else if (path === '/report.pdf') {
        response.writeHead(200, { 'Content-Type': 'application/pdf' });
        response.end('%PDF-1.7 report');
      } else if (path === '/upload') {
        const form = await parseForm(request);
        uploads.push(form);
        response.writeHead(201, { 'Content-Type': 'application/json' });
        response.end(JSON.stringify(form));
      } else if (path.startsWith('/hold/')) {
        await parseForm(request);
        heldSeen += 1;
        held.push(() => {
          response.writeHead(200, { 'Content-Type': 'text/plain' });
          response.end(path);
        });
      } else {
        const chunks = [];
        for await (const chunk of request) chunks.push(chunk);
        landings.push({ target: request.url, host: request.headers.host, method: request.method,
          secret: request.headers['x-secret'] ?? null, body: Buffer.concat(chunks).toString('utf8') });
        response.writeHead(404);
        response.end();
      }
    } catch (error) {
      response.writeHead(500);
      response.end(String(error));
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    hostName,
    port: server.address().port,
    caFile,
    uploads,
    redirects,
    landings,
    /** How many held requests arrived so far. */
    heldCount: () => heldSeen,
    /** Answers the oldest held request. */
    releaseOne: () => held.shift()?.(),
    releaseAll: () => {
      while (held.length > 0) held.shift()();
    },
    close: async () => {
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
      rmSync(folder, { recursive: true, force: true });
    },
  };
}

/**
 * A loopback listener that stands for a host the bridge must never reach: it counts the connections
 * made to it and closes each at once, before any TLS.
 */
export async function startConnectionRecorder() {
  let connections = 0;
  const server = createTcpServer((socket) => {
    connections += 1;
    socket.destroy();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    connections: () => connections,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
