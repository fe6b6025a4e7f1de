// The peer of acp_turn_bench: the ACP SDK's own Node client (acp.client()) reading the same scenario
// agent, which streams the same agent_message_chunk updates per prompt, and keeping their text the
// way a client would. Prints one JSON line: {"updates":N,"seconds":S}.
//
//   node acp_turn_sdk_client.mjs <scenario_agent.mjs> <node_modules> <scenario.json> <prompts>
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { join } from "node:path";
import { Readable, Writable } from "node:stream";
import { pathToFileURL } from "node:url";

const [agentScript, modules, scenario, promptArg] = process.argv.slice(2);
const prompts = Number(promptArg);
const sdk = createRequire(join(modules, "resolve.cjs")).resolve("@agentclientprotocol/sdk");
const acp = await import(pathToFileURL(sdk).href);

const agent = spawn(process.execPath, [agentScript], {
  env: { ...process.env, ZARN_ACP_AGENT_MODULES: modules, ZARN_ACP_SCENARIO: scenario },
  stdio: ["pipe", "pipe", "inherit"],
});
const stream = acp.ndJsonStream(Writable.toWeb(agent.stdin), Readable.toWeb(agent.stdout));

let updates = 0;
let text = "";
const app = acp
  .client()
  .onRequest("session/request_permission", () => ({ outcome: { outcome: "cancelled" } }))
  .onNotification("session/update", ({ params }) => {
    updates++;
    const chunk = params.update?.content?.text;
    if (typeof chunk === "string") {
      text += chunk;
      if (text.length > 65536) text = text.slice(text.length - 65536);
    }
  });

const result = await app.connectWith(stream, async (context) => {
  await context.request("initialize", { protocolVersion: 1, clientCapabilities: {} });
  const session = await context.request("session/new", { cwd: "/tmp", mcpServers: [] });
  const prompt = () =>
    context.request("session/prompt", { sessionId: session.sessionId, prompt: [{ type: "text", text: "stream" }] });
  await prompt();
  updates = 0;
  const started = process.hrtime.bigint();
  for (let i = 0; i < prompts; i++) await prompt();
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  return { updates, seconds };
});
agent.stdin.end();
console.log(JSON.stringify(result));
process.exit(0);
