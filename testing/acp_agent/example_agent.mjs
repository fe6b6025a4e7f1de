// The example ACP agent the tests drive, built on the ACP SDK. The SDK checks every incoming params
// object against the ACP schemas (-32602 "Invalid params" otherwise), so a test that gets answers
// from this agent knows the system's content blocks and MCP server descriptors are well formed.
//
//   initialize           answers with one login method ("example-login")
//   session/new          a session with a model option in configOptions; a cwd of "/requires-login"
//                        fails with -32000 "Authentication required"
//   session/prompt       streams one session/update, asks session/request_permission, then answers
//                        stopReason and usage (and, in _meta, how many blocks and servers it saw)
//   session/cancel       ends the running prompt of that session with "cancelled"
// The agent exits when its input ends. The SDK comes from the node_modules folder named by
// ZARN_ACP_AGENT_MODULES (scripts/setup installs it into .deps/acp-agent/node_modules).
import { createRequire } from "node:module";
import { join } from "node:path";
import { Readable, Writable } from "node:stream";
import { pathToFileURL } from "node:url";

const modules = process.env.ZARN_ACP_AGENT_MODULES;
if (!modules) throw new Error("ZARN_ACP_AGENT_MODULES is not set");
const sdk = createRequire(join(modules, "resolve.cjs")).resolve("@agentclientprotocol/sdk");
const acp = await import(pathToFileURL(sdk).href);

const sessions = new Map();
let nextSession = 1;

const app = acp
  .agent()
  .onRequest("initialize", () => ({
    protocolVersion: acp.PROTOCOL_VERSION,
    agentCapabilities: {
      loadSession: false,
      promptCapabilities: { image: true, audio: true, embeddedContext: true },
      mcpCapabilities: { http: true, sse: true },
    },
    authMethods: [{ id: "example-login", name: "Example login" }],
  }))
  .onRequest("session/new", ({ params }) => {
    if (params.cwd === "/requires-login") throw acp.RequestError.authRequired();
    const sessionId = `session-${nextSession++}`;
    sessions.set(sessionId, { mcpServers: params.mcpServers.length, cancel: null });
    return {
      sessionId,
      configOptions: [
        {
          id: "model",
          name: "Model",
          category: "model",
          type: "select",
          currentValue: "small",
          options: [
            { value: "small", name: "Small" },
            { value: "large", name: "Large" },
          ],
        },
      ],
    };
  })
  .onRequest("session/prompt", async ({ params, client }) => {
    const session = sessions.get(params.sessionId);
    if (!session) throw acp.RequestError.invalidParams(undefined, `unknown session ${params.sessionId}`);
    const cancelled = new Promise((resolve) => (session.cancel = resolve));
    await client.notify("session/update", {
      sessionId: params.sessionId,
      update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "working" } },
    });
    const permission = client.request("session/request_permission", {
      sessionId: params.sessionId,
      toolCall: { toolCallId: "call-1", title: "Write a file", status: "pending" },
      options: [
        { optionId: "allow", name: "Allow", kind: "allow_once" },
        { optionId: "reject", name: "Reject", kind: "reject_once" },
      ],
    });
    const outcome = await Promise.race([permission, cancelled.then(() => null)]);
    session.cancel = null;
    if (outcome === null) return { stopReason: "cancelled" };
    const chosen = outcome.outcome?.optionId ?? "none";
    return {
      stopReason: "end_turn",
      usage: { totalTokens: 30, inputTokens: 20, outputTokens: 10, cachedReadTokens: 5 },
      _meta: { blocks: params.prompt.length, mcpServers: session.mcpServers, permission: chosen },
    };
  })
  .onNotification("session/cancel", ({ params }) => {
    sessions.get(params.sessionId)?.cancel?.();
  });

const connection = app.connect(acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
await connection.closed;
process.exit(0);
