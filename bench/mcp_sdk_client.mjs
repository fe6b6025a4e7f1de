// The peers of mcp_bench, calling the same server's tool with the same arguments as the system's
// client. Prints one JSON line: {"calls":N,"seconds":S}.
//
//   node mcp_sdk_client.mjs sdk   <server program> <node_modules> <calls> <in flight> <tool> <arguments JSON>
//   node mcp_sdk_client.mjs parse <server program> <node_modules> <calls> 1 <tool> <arguments JSON>
//
// "sdk": the official TypeScript SDK's Client over its stdio transport (its read buffer raised to
// the system's 64 MiB line limit). "parse": node alone: the lines read from the child's output and
// each answer handed to JSON.parse, nothing else.
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const [mode, server, modules, callArg, inflightArg, tool, argumentsJson] = process.argv.slice(2);
const calls = Number(callArg);
const inflight = Number(inflightArg);
const args = JSON.parse(argumentsJson);
const maxLineBytes = 64 * 1024 * 1024;

async function withSdk() {
  const require = createRequire(join(modules, "resolve.cjs"));
  const { Client } = await import(pathToFileURL(require.resolve("@modelcontextprotocol/sdk/client/index.js")).href);
  const { StdioClientTransport } = await import(pathToFileURL(require.resolve("@modelcontextprotocol/sdk/client/stdio.js")).href);
  const client = new Client({ name: "mcp-bench-peer", version: "1" });
  await client.connect(new StdioClientTransport({ command: server, args: [], stderr: "ignore", maxBufferSize: maxLineBytes }));
  const call = () => client.callTool({ name: tool, arguments: args });
  await call(); // warm up
  const started = process.hrtime.bigint();
  await Promise.all(
    Array.from({ length: inflight }, async (_, index) => {
      for (let done = index; done < calls; done += inflight) await call();
    }),
  );
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  await client.close();
  return seconds;
}

async function withParse() {
  const child = spawn(server, [], { stdio: ["pipe", "pipe", "ignore"] });
  const waiting = new Map();
  let pending = [];
  child.stdout.on("data", (chunk) => {
    let end;
    while ((end = chunk.indexOf(10)) >= 0) {
      pending.push(chunk.subarray(0, end));
      const message = JSON.parse(Buffer.concat(pending).toString("utf8"));
      pending = [];
      chunk = chunk.subarray(end + 1);
      waiting.get(message.id)?.(message);
    }
    if (chunk.length) pending.push(chunk);
  });
  let id = 0;
  const request = (method, params) =>
    new Promise((resolve) => {
      id += 1;
      waiting.set(id, resolve);
      child.stdin.write(JSON.stringify({ jsonrpc: "2.0", id, method, params }) + "\n");
    });
  await request("initialize", { protocolVersion: "2025-11-25", capabilities: {}, clientInfo: { name: "parse", version: "1" } });
  const call = () => request("tools/call", { name: tool, arguments: args });
  await call();
  const started = process.hrtime.bigint();
  for (let done = 0; done < calls; done++) await call();
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  child.stdin.end();
  return seconds;
}

const seconds = mode === "parse" ? await withParse() : await withSdk();
console.log(JSON.stringify({ calls, seconds }));
process.exit(0);
