// web_chat_bench: the agent chat under load, in headless Chromium against zarn-test-shell and the
// loopback fake cloud. Two figures:
//
// - 2,000 streamed token frames from the fake agent socket: the main-thread time each frame costs the
//   page (from the frame's arrival through the store update, the render and a forced layout), p95
//   against the 16 ms frame budget, and beside a bare page in the same Chromium that appends the same
//   frames' text through markdownToSafeHtml (the ratio is what the runtime and React add).
// - a room of 5,000 messages opens (click to its newest message drawn) within 1 s (limit).
//
//   node bench/web_chat_bench.mjs <path of zarn-test-shell>      (run from the repository root)

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const web = resolve('web');
const { testShellPathOrExit, launchChromium } = await import(`${web}/e2e/browser.mjs`);
const executable = testShellPathOrExit('bench/web_chat_bench.mjs');
const { chromium } = await import(`${web}/node_modules/playwright-core/index.mjs`);
const { build } = await import(`${web}/node_modules/rolldown/dist/index.mjs`);
const { startFakeCloud, DEFAULT_ACCOUNT } = await import(`${web}/e2e/fake-cloud/server.mjs`);
const { startFlowShell } = await import(`${web}/e2e/flow-support.mjs`);

const FRAMES = 2000;
const FRAME_BUDGET_MS = 16;
const ROOM_MESSAGES = 5000;
const OPEN_LIMIT_MS = 1000;

const p95 = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil(sorted.length * 0.95) - 1)];
};
// Words of a streamed answer, some of them Markdown.
const tokens = Array.from({ length: FRAMES }, (_, i) => (i % 97 === 0 ? '\n\n- **point** ' : i % 13 === 0 ? ' `code`' : ` word${i % 50}`));

// Every stream chunk's cost: the page's own handler of the frame, the render it causes (flushed in
// microtasks queued by the handler, so a microtask chain queued after the handler returns runs behind
// it) and the layout, forced at the end. A frame's wait behind earlier ones is not counted.
const measureFrames = () => {
  const Native = window.WebSocket;
  window.__frameTimes = [];
  window.WebSocket = class extends Native {
    set onmessage(handler) {
      super.onmessage = (event) => {
        const chunk = typeof event.data === 'string' && event.data.includes('"stream_chunk"');
        const started = performance.now();
        handler(event);
        if (!chunk) return;
        const done = (depth) => {
          if (depth > 0) return queueMicrotask(() => done(depth - 1));
          void document.body.offsetHeight;
          window.__frameTimes.push(performance.now() - started);
        };
        done(3);
      };
    }
    get onmessage() {
      return super.onmessage;
    }
  };
};

const home = mkdtempSync(join(tmpdir(), 'zarn-web-chat-bench-'));
const cloud = await startFakeCloud();
const shell = await startFlowShell(executable, cloud, join(home, 'user'));
const context = await launchChromium(chromium, join(home, 'chromium'), cloud.chromiumArgs());
try {
  const control = cloud.control;
  control.setCapabilities(DEFAULT_ACCOUNT.email, ['agent.use', 'chat.send', 'conversation.create']);
  control.chatAddConversation({ id: 'bench-stream', name: 'Streaming' });
  control.chatAddConversation({ id: 'bench-big', name: 'Long history' });
  for (let i = 0; i < ROOM_MESSAGES; i++)
    control.chatAddMessage('bench-big', { role: i % 2 ? 'assistant' : 'user', body: `Message ${i} with **some** text and a [link](https://example.com/${i}).` });
  control.chatSetSubscribePage(ROOM_MESSAGES);

  const page = await context.newPage();
  await page.setViewportSize({ width: 1360, height: 820 });
  await page.addInitScript(measureFrames);
  await page.goto(shell.ready.windows.main);
  await page.fill('form.sign-in input[type=email]', DEFAULT_ACCOUNT.email);
  await page.fill('form.sign-in input[type=password]', DEFAULT_ACCOUNT.password);
  await page.click('form.sign-in button[type=submit]');
  await page.waitForSelector('nav.rail', { timeout: 30_000 });
  await page.locator('.rail-button[title="Agents"]').click();

  // The room of 5,000 messages.
  await page.getByText('Long history').waitFor({ timeout: 15_000 });
  const opened = performance.now();
  await page.getByText('Long history').click();
  await page.getByText(`Message ${ROOM_MESSAGES - 1} with`).waitFor({ timeout: 30_000 });
  const openMs = performance.now() - opened;

  // The stream.
  await page.getByText('Streaming').click();
  await page.locator('[data-testid=conversation-pane][data-status=connected]').waitFor({ timeout: 15_000 });
  control.chatReply({ chunks: tokens, delayMs: 3 });
  await page.getByRole('textbox').fill('Go');
  await page.getByRole('button', { name: 'Send' }).click();
  await page.waitForFunction((count) => window.__frameTimes.length >= count, FRAMES, { timeout: 120_000 });
  const appTimes = await page.evaluate(() => window.__frameTimes);

  // The bare page: the same texts through markdownToSafeHtml into one element.
  const bundle = await build({ input: `${web}/src/ui/markdown.ts`, write: false, output: { format: 'iife', name: 'md' }, logLevel: 'silent' });
  const bare = await context.newPage();
  await bare.setContent('<!doctype html><body><div id="out"></div></body>');
  await bare.addScriptTag({ content: bundle.output[0].code });
  const bareTimes = await bare.evaluate((list) => {
    const out = document.getElementById('out');
    const times = [];
    let text = '';
    for (const token of list) {
      text += token;
      const started = performance.now();
      out.innerHTML = window.md.markdownToSafeHtml(text);
      void document.body.offsetHeight;
      times.push(performance.now() - started);
    }
    return times;
  }, tokens);

  const app = p95(appTimes);
  const base = p95(bareTimes);
  console.log(`stream_frame_main_thread_p95_ms ${app.toFixed(2)} (budget ${FRAME_BUDGET_MS}: ${app <= FRAME_BUDGET_MS ? 'within' : 'over'})`);
  console.log(`bare_markdown_frame_p95_ms ${base.toFixed(2)}`);
  console.log(`stream_frame_ratio_to_bare ${(app / base).toFixed(2)}`);
  console.log(`room_of_${ROOM_MESSAGES}_open_ms ${openMs.toFixed(0)} (limit ${OPEN_LIMIT_MS}: ${openMs <= OPEN_LIMIT_MS ? 'within' : 'over'})`);
  process.exitCode = app <= FRAME_BUDGET_MS && openMs <= OPEN_LIMIT_MS ? 0 : 1;
} finally {
  await context.close();
  await shell.stop();
  await cloud.close();
  rmSync(home, { recursive: true, force: true });
}
