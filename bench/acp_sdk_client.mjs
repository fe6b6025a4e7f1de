// The peer of acp_bench's prompt round trips: the ACP SDK's own Node client (acp.client()) driving
// the same example agent over its standard streams, with the same prompts, sessions and permission
// answers as the system's connection. Prints one JSON line: {"prompts":N,"seconds":S}.
//
//   node acp_sdk_client.mjs <example_agent.mjs> <node_modules> <prompts> <in flight>
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { join } from "node:path";
import { Readable, Writable } from "node:stream";
import { pathToFileURL } from "node:url";

const [agentScript, modules, promptArg, inflightArg] = process.argv.slice(2);
const prompts = Number(promptArg);
const inflight = Number(inflightArg);
const sdk = createRequire(join(modules, "resolve.cjs")).resolve("@agentclientprotocol/sdk");
const acp = await import(pathToFileURL(sdk).href);

const agent = spawn(process.execPath, [agentScript], {
  env: { ...process.env, ZARN_ACP_AGENT_MODULES: modules },
  stdio: ["pipe", "pipe", "inherit"],
});
const stream = acp.ndJsonStream(Writable.toWeb(agent.stdin), Readable.toWeb(agent.stdout));

const app = acp
  .client()
  .onRequest("session/request_permission", () => ({ outcome: { outcome: "selected", optionId: "allow" } }))
  .onNotification("session/update", () => {});

const result = await app.connectWith(stream, async (context) => {
  await context.request("initialize", { protocolVersion: 1, clientCapabilities: {} });
  const sessions = [];
  for (let i = 0; i < inflight; i++) {
    const session = await context.request("session/new", { cwd: "/tmp", mcpServers: [] });
    sessions.push(session.sessionId);
  }
  const prompt = (sessionId) =>
    context.request("session/prompt", { sessionId, prompt: [{ type: "text", text: "benchmark prompt" }] });
  // Warm up, then measure: each session runs its share of the prompts one after another.
  await Promise.all(sessions.map((sessionId) => prompt(sessionId)));
  const started = process.hrtime.bigint();
  await Promise.all(
    sessions.map(async (sessionId, index) => {
      for (let done = index; done < prompts; done += inflight) await prompt(sessionId);
    }),
  );
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  return { prompts, seconds };
});
agent.stdin.end();
console.log(JSON.stringify(result));
process.exit(0);
