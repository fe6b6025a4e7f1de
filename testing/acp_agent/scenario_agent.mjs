// A real ACP agent on the ACP SDK whose every answer comes from a scenario file, so that a test can
// make the agent answer, fail, stall, hang, die, stream or ask for permission on cue.
//
//   ZARN_ACP_AGENT_MODULES  the node_modules folder that holds the SDK (scripts/setup)
//   ZARN_ACP_SCENARIO       the scenario file (JSON); absent: every method answers its default
//   ZARN_ACP_TRANSCRIPT     a file that receives every line the agent reads, as it arrived
//
// The scenario maps a method name to a step, or to a list of steps used one per call (the last one
// repeats). A step may hold:
//   result          the answer, sent as it is (session/new's default is {"sessionId": "session-N"})
//   error           {"code", "message", "data"?}: a JSON-RPC error instead of a result
//   delay_ms        wait before answering
//   hang            never answer
//   exit            end the process with this code before answering
//   stderr          lines written to standard error first
//   updates         "update" objects sent as session/update notifications of the request's session
//   stream          {"count", "text"}: that many agent_message_chunk updates of the text
//   update_delay_ms wait between updates
//   permission      {"options", "toolCall"?, "count"?}: asks session/request_permission of the session
//                   (count times at once, default 1) and puts the answer (with a count, the list of
//                   answers) into the result's "_meta"."permission"
//   ignore_cancel   session/prompt only: session/cancel does not end this prompt
//   wait_cancel     session/prompt only (with ignore_cancel): waits for session/cancel of its session
//                   before it streams or asks for permission
// A session/prompt that has not ignored it ends with {"stopReason": "cancelled"} on session/cancel.
// Methods the scenario does not name answer their default; unknown methods "Method not found".
import { appendFileSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { PassThrough, Readable, Writable } from "node:stream";
import { pathToFileURL } from "node:url";

const modules = process.env.ZARN_ACP_AGENT_MODULES;
if (!modules) throw new Error("ZARN_ACP_AGENT_MODULES is not set");
const sdk = createRequire(join(modules, "resolve.cjs")).resolve("@agentclientprotocol/sdk");
const acp = await import(pathToFileURL(sdk).href);

const scenarioPath = process.env.ZARN_ACP_SCENARIO;
const scenario = scenarioPath ? JSON.parse(readFileSync(scenarioPath, "utf8")) : {};
const transcript = process.env.ZARN_ACP_TRANSCRIPT;

const calls = new Map();
function stepFor(method) {
  const entry = scenario[method];
  if (entry === undefined) return {};
  if (!Array.isArray(entry)) return entry;
  const index = calls.get(method) ?? 0;
  calls.set(method, index + 1);
  return entry[Math.min(index, entry.length - 1)] ?? {};
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const cancels = new Map();
let nextSession = 1;

function defaultResult(method, params) {
  switch (method) {
    case "initialize":
      return {
        protocolVersion: acp.PROTOCOL_VERSION,
        agentCapabilities: {
          loadSession: true,
          promptCapabilities: { image: true, audio: false, embeddedContext: true },
          sessionCapabilities: { close: {} },
        },
        agentInfo: { name: "zarn-scenario-agent", version: "1.0.0" },
        authMethods: [],
      };
    case "session/new":
      return { sessionId: `session-${nextSession++}` };
    case "session/prompt":
      return { stopReason: "end_turn" };
    case "session/set_config_option":
      return {
        configOptions: [{ id: params.configId, name: params.configId, type: "select", currentValue: params.value, options: [] }],
      };
    default:
      return {};
  }
}

async function body(method, params, client, step, cancelled) {
  for (const line of step.stderr ?? []) process.stderr.write(`${line}\n`);
  if (step.exit !== undefined) process.exit(step.exit);
  if (step.delay_ms) await sleep(step.delay_ms);
  if (step.hang) return new Promise(() => {});
  if (step.wait_cancel) await cancelled;

  const sessionId = params?.sessionId;
  const send = (update) => client.notify("session/update", { sessionId, update });
  for (const update of step.updates ?? []) {
    await send(update);
    if (step.update_delay_ms) await sleep(step.update_delay_ms);
  }
  if (step.stream) {
    const update = { sessionUpdate: "agent_message_chunk", content: { type: "text", text: step.stream.text } };
    for (let i = 0; i < step.stream.count; i++) {
      await send(update);
      if (step.update_delay_ms) await sleep(step.update_delay_ms);
    }
  }
  let permission;
  if (step.permission) {
    const count = step.permission.count ?? 1;
    const ask = (index) =>
      client
        .request("session/request_permission", {
          sessionId,
          toolCall: step.permission.toolCall ?? {
            toolCallId: `call-${index + 1}`,
            title: "Write a file",
            status: "pending",
          },
          options: step.permission.options,
        })
        .catch((error) => ({ error: String(error?.message ?? error) }));
    const answers = await Promise.all(Array.from({ length: count }, (_, index) => ask(index)));
    permission = count === 1 ? answers[0] : answers;
  }
  if (step.error) throw new acp.RequestError(step.error.code, step.error.message, step.error.data);
  const result = step.result !== undefined ? structuredClone(step.result) : defaultResult(method, params);
  if (step.permission && result && typeof result === "object") {
    result._meta = { ...(result._meta ?? {}), permission };
  }
  return result;
}

async function run(method, params, client) {
  const step = stepFor(method);
  if (method !== "session/prompt") return body(method, params, client, step);
  const cancelled = new Promise((resolve) => cancels.set(params.sessionId, resolve));
  try {
    if (step.ignore_cancel) return await body(method, params, client, step, cancelled);
    // A prompt ends with "cancelled" as soon as session/cancel names its session, whatever it was doing.
    return await Promise.race([
      body(method, params, client, step, cancelled),
      cancelled.then(() => ({ stopReason: "cancelled" })),
    ]);
  } finally {
    cancels.delete(params.sessionId);
  }
}

let app = acp.agent();
for (const method of ["initialize", "authenticate", "session/new", "session/load", "session/set_mode",
  "session/set_config_option", "session/close", "session/prompt"]) {
  app = app.onRequest(method, ({ params, client }) => run(method, params, client));
}
app = app.onNotification("session/cancel", ({ params }) => {
    cancels.get(params.sessionId)?.();
  });

// Every line read is written to the transcript before the SDK sees it.
const input = new PassThrough();
let pending = "";
process.stdin.on("data", (chunk) => {
  if (transcript) {
    pending += chunk.toString("utf8");
    let newline;
    while ((newline = pending.indexOf("\n")) >= 0) {
      appendFileSync(transcript, pending.slice(0, newline + 1));
      pending = pending.slice(newline + 1);
    }
  }
  input.write(chunk);
});
process.stdin.on("end", () => input.end());

const connection = app.connect(acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(input)));
await connection.closed;
process.exit(0);
