// A stand-in for the protected browser's driver: speaks the five private tools over MCP on
// standard input and output, and records what arrives on stream 2 (the private value pipe).
//
// Everything happens in the folder $ZARN_FAKE_BROWSER_DIR:
//   private   every line that arrived on stream 2, appended as it came
//   calls     one line per tools/call: the tool name and its arguments as JSON
//   answers   (optional, read at every call) JSON {tool name: answer}, where an answer is
//             {"text": T} to answer with the text T ("$SESSION" stands for the session id),
//             {"silent": true} to never answer, {"fail": true} to answer with the failure result
//             after doing the work, or {"delay_ms": n} to answer as usual but late
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';
import crypto from 'node:crypto';

const folder = process.env.ZARN_FAKE_BROWSER_DIR;
const record = (name, line) => fs.appendFileSync(path.join(folder, name), line + '\n');

let privateLines = [];
let waiting = [];
// A socket on the pipe, not a file stream: a file stream's read blocks a pool thread, which
// keeps the process from exiting at the end of its input.
const privateInput = new net.Socket({ fd: 2, readable: true, writable: false });
readline.createInterface({ input: privateInput }).on('line', (line) => {
    record('private', line);
    privateLines.push(line);
    for (const wake of waiting.splice(0)) wake();
});

function valuesFor(session, ms) {
    return new Promise((resolve) => {
        const look = () => {
            const index = privateLines.findIndex((line) => {
                try { return JSON.parse(line).session === session; } catch { return false; }
            });
            if (index >= 0) { resolve(JSON.parse(privateLines.splice(index, 1)[0]).values); return true; }
            return false;
        };
        if (look()) return;
        const timer = setTimeout(() => resolve(null), ms);
        waiting.push(function again() { if (look()) clearTimeout(timer); else waiting.push(again); });
    });
}

function answers() {
    try { return JSON.parse(fs.readFileSync(path.join(folder, 'answers'), 'utf8')); } catch { return {}; }
}

let session = null;
let submitted = false;

async function tool(name, args) {
    switch (name) {
    case '__edge_browser_prepare':
        session = crypto.randomUUID();
        submitted = false;
        return { ready: true, session };
    case '__edge_browser_submit': {
        if (!session || args.session !== session) throw new Error('session unavailable');
        const values = await valuesFor(session, 5000);
        if (!values) throw new Error('credential channel unavailable');
        submitted = true;
        return { submitted: true, status: 200 };
    }
    case '__edge_browser_action':
        if (!session || args.session !== session || !submitted) throw new Error('action not permitted');
        return { performed: true };
    case '__edge_browser_status':
        if (!session || args.session !== session) throw new Error('session unavailable');
        return { active: true, submitted };
    case '__edge_browser_close':
        session = null;
        return { closed: true };
    default:
        throw new Error('unsupported operation');
    }
}

const send = (message) => process.stdout.write(JSON.stringify(message) + '\n');
const failed = { content: [{ type: 'text', text: 'protected browser operation failed' }], isError: true };

let queue = Promise.resolve();
readline.createInterface({ input: process.stdin }).on('line', (line) => {
    let message;
    try { message = JSON.parse(line); } catch { return; }
    queue = queue.then(() => handle(message));
}).on('close', () => queue.then(() => process.exit(0)));

async function handle(message) {
    const id = message.id;
    if (id === undefined || id === null) return;
    if (message.method === 'initialize') {
        send({ jsonrpc: '2.0', id, result: { protocolVersion: message.params?.protocolVersion ?? '2025-06-18',
            capabilities: { tools: {} }, serverInfo: { name: 'edge-protected-browser', version: '1' } } });
        return;
    }
    if (message.method === 'ping') { send({ jsonrpc: '2.0', id, result: {} }); return; }
    if (message.method === 'tools/list') {
        const names = ['__edge_browser_prepare', '__edge_browser_submit', '__edge_browser_action',
            '__edge_browser_status', '__edge_browser_close'];
        send({ jsonrpc: '2.0', id, result: { tools: names.map((name) => ({ name,
            inputSchema: { type: 'object', additionalProperties: true } })) } });
        return;
    }
    if (message.method !== 'tools/call') { send({ jsonrpc: '2.0', id, result: failed }); return; }
    const name = message.params?.name;
    const args = message.params?.arguments ?? {};
    record('calls', JSON.stringify({ name, arguments: args }));
    const special = answers()[name];
    if (special?.silent) return;
    if (special?.delay_ms) await new Promise((resolve) => setTimeout(resolve, special.delay_ms));
    let text;
    try {
        const value = await tool(name, args);
        text = special?.text !== undefined ? special.text.replaceAll('$SESSION', session ?? '') : JSON.stringify(value);
    } catch {
        send({ jsonrpc: '2.0', id, result: failed });
        return;
    }
    if (special?.fail) {
        send({ jsonrpc: '2.0', id, result: failed });
        return;
    }
    send({ jsonrpc: '2.0', id, result: { content: [{ type: 'text', text }], isError: false } });
}
