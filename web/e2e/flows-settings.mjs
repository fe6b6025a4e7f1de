// The settings page as a user meets it, in headless Chromium against zarn-test-shell and the fake
// cloud: the general tab, the tools switch starting a real MCP server, the catalogue's rows run
// through stand-ins for npx and uvx that record how they were started and then run the same real
// server, a tool secret kept in a private keyring, and the credentials: a native entry replaced and
// a 1Password entry (listed through testing/fake_op) moved to this computer.
//
//   node web/e2e/flows-settings.mjs <path of zarn-test-shell>
//
// The real servers are the ones scripts/setup installs ($ZARN_DEPS_DIR/mcp-servers, default .deps at
// the repository root); $ZARN_FAKE_LLAMA_SERVER names the fake llama-server of the local model pane
// (its test is skipped without). Exit code 77 (CTest: skipped) when /usr/bin/chromium or the servers
// are missing.

import { execFile } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, truncateSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const { testShellPathOrExit } = await import('./browser.mjs');
const executable = testShellPathOrExit('web/e2e/flows-settings.mjs');

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const deps = process.env.ZARN_DEPS_DIR ?? join(repo, '.deps');
const everything = join(deps, 'mcp-servers/node_modules/@modelcontextprotocol/server-everything/dist/index.js');
if (!existsSync(everything)) {
  console.log(`skipped: no MCP test servers at ${everything} (scripts/setup installs them)`);
  process.exit(77);
}

const { test, before, after } = await import('node:test');
const assert = (await import('node:assert/strict')).default;
const { startStage, signInWithPassword } = await import('./desktop-stage.mjs');
const { startKeyring } = await import('./keyring.mjs');
const { waitFor, invokeAsMain } = await import('./flow-support.mjs');

const work = mkdtempSync(join(tmpdir(), 'zarn-e2e-settings-'));
const stubs = join(work, 'bin');
const records = join(work, 'launches.jsonl');
const shared = join(work, 'shared folder');
mkdirSync(stubs);
mkdirSync(shared);

// npx and uvx stand-ins: one line per start (name, arguments, the environment the server was given),
// then the real everything server on the same standard streams.
for (const name of ['npx', 'uvx']) {
  const path = join(stubs, name);
  writeFileSync(
    path,
    `#!${process.execPath}
const { appendFileSync } = require('node:fs');
const { spawn } = require('node:child_process');
const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => k.startsWith('SPOTIFY_') || k.startsWith('CLIENT_')));
appendFileSync(${JSON.stringify(records)}, JSON.stringify({ name: ${JSON.stringify(name)}, args: process.argv.slice(2), env }) + '\\n');
const child = spawn(${JSON.stringify(process.execPath)}, [${JSON.stringify(everything)}], { stdio: 'inherit' });
child.on('exit', (code) => process.exit(code ?? 1));
for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => child.kill(signal));
`,
  );
  chmodSync(path, 0o755);
}
// The password manager's tool: testing/fake_op prints one file for every run, which the credentials
// test rewrites between its steps; one record (NUL-separated arguments) per run.
const opOutput = join(work, 'op-output.json');
const opRecord = join(work, 'op-runs');
// One record that reads as an account, a vault and an item, so the steps that follow each other
// without the user (status, accounts, the only account's vaults) and the item list all find it.
writeFileSync(
  opOutput,
  JSON.stringify([{ id: 'vlt-work', name: 'Work', url: 'https://team.1password.example', email: 'ada@example.test', account_uuid: 'ACC1', title: 'GitHub token', category: 'API_CREDENTIAL' }]),
);
const opRuns = () => {
  const parts = existsSync(opRecord) ? readFileSync(opRecord, 'utf8').split('\0') : [];
  const runs = [];
  for (let at = 0; at + 1 < parts.length; at += 2 + Number(parts[at + 1])) runs.push(parts.slice(at + 2, at + 2 + Number(parts[at + 1])));
  return runs;
};

const launches = () =>
  existsSync(records)
    ? readFileSync(records, 'utf8')
        .split('\n')
        .filter(Boolean)
        .map((line) => JSON.parse(line))
    : [];

// The default model as a sparse file with the verification stamp the model check trusts, and the
// fake llama-server (built as fake_llama_server) streaming a short answer.
const MODEL = { id: 'qwen3.5-9b-q4', file: 'Qwen3.5-9B-Q4_K_M.gguf', size: 5_680_522_464, sha256: '03b74727a860a56338e042c4420bb3f04b2fec5734175f4cb9fa853daf52b7e8' };
// A copy of its own: at start the program ends every llama-server running from the file it would
// use, which would otherwise end the fakes of tests running beside this one.
const fakeLlama = process.env.ZARN_FAKE_LLAMA_SERVER && join(work, 'llama-server');
if (fakeLlama) {
  copyFileSync(process.env.ZARN_FAKE_LLAMA_SERVER, fakeLlama);
  chmodSync(fakeLlama, 0o755);
}
const scenario = join(work, 'llama-scenario.json');
const delta = (content) => `data: ${JSON.stringify({ choices: [{ index: 0, delta: { content } }] })}`;
writeFileSync(
  scenario,
  JSON.stringify({
    chat: {
      lines: [delta('Hello'), { delay_ms: 150 }, delta(' from'), { delay_ms: 150 }, delta(' the fake.'), `data: ${JSON.stringify({ choices: [], usage: { prompt_tokens: 9, completion_tokens: 4 } })}`],
      done: true,
    },
  }),
);
function installModel(home) {
  const folder = join(home.root, 'data', 'dev.zarn.desktop', 'models');
  mkdirSync(folder, { recursive: true });
  const path = join(folder, MODEL.file);
  writeFileSync(path, '');
  truncateSync(path, MODEL.size);
  writeFileSync(`${path}.verified`, MODEL.sha256);
}

let keyring;
let stage;
let page;
const problems = [];

before(async () => {
  keyring = await startKeyring(mkdtempSync(join(tmpdir(), 'zarn-e2e-settings-keyring-')));
  stage = await startStage(executable, {
    sessionBus: keyring.address,
    prepareHome: installModel,
    contextOptions: { viewport: { width: 1360, height: 820 }, locale: 'en-US' },
    env: {
      PATH: `${stubs}:${join(repo, 'testing/fake_op')}:${process.env.PATH}`,
      FAKE_OP_STDOUT_FILE: opOutput,
      FAKE_OP_RECORD: opRecord,
      ...(fakeLlama ? { ZARN_EDGE_LLAMA_SERVER: fakeLlama, ZARN_FAKE_LLAMA_SCENARIO: scenario, ZARN_FAKE_LLAMA_RECORD: join(work, 'llama.jsonl') } : {}),
    },
  });
  page = await stage.context.newPage();
  page.on('pageerror', (error) => problems.push(String(error)));
});

after(async () => {
  const outcome = await stage?.close();
  await keyring?.stop();
  if (outcome) assert.deepEqual(outcome, { code: 0, signal: null }, `zarn-test-shell ended badly:\n${stage.shell.log()}`);
});

const storedServers = () => page.evaluate(() => JSON.parse(localStorage.getItem('zarn.settings.v1') ?? '{}').edgeMcpServers ?? []);
const tab = (name) => page.locator('.settings-page > .tabs').getByRole('tab', { name, exact: true });
const subTab = (name) => page.locator('.settings-tab .tabs').getByRole('tab', { name, exact: true });

test('the settings open on the general tab with the footer and Linux shortcut labels', async () => {
  await page.goto(stage.mainUrl());
  await signInWithPassword(page);
  await page.locator('nav.rail').waitFor({ timeout: 30_000 });
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('zarn:app-open', { detail: 'qzx-settings' })));
  await page.locator('[data-screen=settings]').waitFor();
  assert.equal(await tab('General').getAttribute('aria-selected'), 'true');
  assert.match(await page.locator('.settings-footer').innerText(), /^v0\.5\.1 · https?:\/\/\S+/);
  const keys = await page.locator('[data-card=shortcuts] kbd').allInnerTexts();
  assert.ok(keys.includes('Ctrl') && keys.includes('Shift') && !keys.includes('⌘'), keys.join(' '));
  assert.equal(await page.getByRole('button', { name: 'Open folder' }).count(), 1);
});

test('a theme chosen on the page is saved and shortcuts change it back', async () => {
  await page.locator('[data-card=appearance]').getByRole('button', { name: 'Dark' }).click();
  await waitFor(() => page.evaluate(() => document.documentElement.dataset.theme === 'dark'), 'the dark theme');
  await page.locator('body').press('Control+Shift+L');
  await waitFor(() => page.evaluate(() => JSON.parse(localStorage.getItem('zarn.settings.v1')).theme === 'light'), 'the light theme saved');
});

test('the local model pane shows the model present and a test run streams its tokens', { skip: !fakeLlama && 'ZARN_FAKE_LLAMA_SERVER names no fake llama-server' }, async () => {
  await tab('Inference').click();
  await page.getByLabel('Run a language model on this computer').check();
  await page.locator('[data-card=local-model] [data-model-status=present]').waitFor({ timeout: 30_000 });
  await page.locator('[data-card=local-model]').getByRole('button', { name: 'Test' }).click();
  const output = page.getByTestId('edge-test-output');
  await output.getByText('Hello', { exact: false }).waitFor({ timeout: 30_000 });
  await waitFor(async () => (await output.innerText()) === 'Hello from the fake.', 'the whole answer', 30_000);
  // The test run's row: its source, then the token counts once the stream's last message came.
  const row = page.locator('[data-card=activity] tbody tr').first();
  await row.getByText('9 → 4').waitFor();
  assert.match(await row.innerText(), /\ttest\t9 → 4\t0\t16384$/);
  await page.getByLabel('Run a language model on this computer').uncheck();
});

test('the local transcription pane shows the refusal of a model without a pin in full', async () => {
  await tab('Inference').click();
  const card = page.locator('[data-card=local-transcription]');
  await card.locator('[data-download]').first().click();
  const refusal = await card.locator('[role=alert]').innerText({ timeout: 30_000 });
  assert.match(refusal, /^Local transcription: /);
  assert.match(refusal, /speech-model-pins\.json/);
});

test('tools on: a custom server starts and its tools appear', async () => {
  await tab('Tools').click();
  await page.getByLabel('Let agents use tools on this computer').check();
  await subTab('Tools').click();
  const form = page.locator('[data-card=custom-server]');
  await form.getByLabel('Name').fill('Everything');
  await form.getByLabel('Command').fill(process.execPath);
  await form.getByLabel('Arguments').fill(everything);
  await form.getByRole('button', { name: 'Add' }).click();
  const card = page.locator('[data-server="Everything"]');
  await card.getByText('echo', { exact: true }).waitFor({ timeout: 30_000 });
  await waitFor(async () => (await card.locator('.status-dot-small').getAttribute('data-state')) === 'running', 'the green dot', 10_000);
  const [server] = await storedServers();
  const status = await invokeAsMain(stage.shell, 'mcp_server_status');
  assert.equal(status.find((s) => s.id === server.id)?.running, true);
});

test('the Filesystem row asks for a folder and runs its pinned package with it', async () => {
  await subTab('Catalog').click();
  await invokeAsMain(stage.shell, 'test:script_open_dialog', { paths: [shared] });
  await page.locator('[data-catalog=filesystem]').getByRole('button', { name: 'Add' }).click();
  await page.locator('[data-catalog=filesystem]').getByText('✓ Added').waitFor();
  const dialogs = await invokeAsMain(stage.shell, 'test:dialogs');
  assert.deepEqual(
    dialogs.map((d) => [d.kind, d.title, d.directory]).at(-1),
    ['open', 'Folder to share', true],
  );
  const started = await waitFor(() => launches().find((l) => l.name === 'npx'), 'npx started', 30_000);
  assert.deepEqual(started.args, ['-y', '@modelcontextprotocol/server-filesystem@2026.8.31', shared]);
});

test('a cancelled folder dialog adds nothing', async () => {
  const before = (await storedServers()).length;
  await page.locator('[data-catalog=obsidian]').getByRole('button', { name: 'Add' }).click();
  await waitFor(async () => (await invokeAsMain(stage.shell, 'test:dialogs')).length === 2, 'the second dialog');
  assert.equal((await storedServers()).length, before);
  assert.equal(await page.locator('[data-catalog=obsidian]').getByText('✓ Added').count(), 0);
});

test('a Spotify secret is kept in the keyring and reaches the server only as its environment', async () => {
  const card = page.locator('[data-catalog=spotify]');
  await card.getByRole('button', { name: 'Add' }).click();
  await card.getByLabel('Client ID').fill('client-123');
  const secret = card.getByLabel('Client secret');
  assert.equal(await secret.getAttribute('type'), 'password');
  await secret.fill('très-secret-456');
  await card.getByRole('button', { name: 'Save' }).click();
  await card.getByText('✓ Added').waitFor();
  const server = (await storedServers()).find((s) => s.catalogId === 'spotify');
  const key = `tool_secret.${server.id}.client_secret`;
  assert.equal(server.env.SPOTIFY_CLIENT_SECRET, `keyring://${key}`);
  assert.ok(!JSON.stringify(await page.evaluate(() => localStorage.getItem('zarn.settings.v1'))).includes('très-secret'));
  assert.equal(await invokeAsMain(stage.shell, 'keychain_get', { key }), 'très-secret-456');
  const started = await waitFor(() => launches().find((l) => l.name === 'uvx'), 'uvx started', 30_000);
  assert.deepEqual(started.args.slice(0, 4), ['--python', '3.12', '--from', started.args[3]]);
  assert.equal(started.args.at(-1), 'spotify-mcp');
  assert.deepEqual(started.env, {
    SPOTIFY_CLIENT_ID: 'client-123',
    SPOTIFY_CLIENT_SECRET: 'très-secret-456',
    SPOTIFY_REDIRECT_URI: 'http://127.0.0.1:8080/callback',
  });
});

test('removing the Spotify row deletes its secret', async () => {
  const server = (await storedServers()).find((s) => s.catalogId === 'spotify');
  await page.locator('[data-catalog=spotify]').getByRole('button', { name: 'Remove' }).click();
  await page.locator('[data-catalog=spotify]').getByRole('button', { name: 'Add' }).waitFor();
  await waitFor(
    () => invokeAsMain(stage.shell, 'keychain_get', { key: `tool_secret.${server.id}.client_secret` }).then((v) => v === null, () => true),
    'the secret deleted',
  );
});

// The keyring's native entries, by the user name the vault gives each ("native_secret." and its id).
async function nativeEntries() {
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: keyring.address };
  const call = (path, ...method) => promisify(execFile)('gdbus', ['call', '--session', '--dest', 'org.freedesktop.secrets', '--object-path', path, '--method', ...method], { env });
  const { stdout } = await call('/org/freedesktop/secrets', 'org.freedesktop.Secret.Service.SearchItems', '{}');
  // "([objectpath '/org/…/1', '/org/…/2'], @ao [])": the unlocked items, then the locked ones.
  const paths = [...stdout.matchAll(/'(\/org\/freedesktop\/secrets\/collection\/[^']+)'/g)].map(([, path]) => path);
  const users = [];
  for (const path of paths) {
    const { stdout: attributes } = await call(path, 'org.freedesktop.DBus.Properties.Get', 'org.freedesktop.Secret.Item', 'Attributes');
    const user = /'username': '(native_secret\.[0-9a-f]+)'/.exec(attributes)?.[1];
    if (user) users.push(user);
  }
  return users.sort();
}
const catalogEntry = async (alias) => (await invokeAsMain(stage.shell, 'secrets_catalog_load', { initial: [] })).aliases.find((a) => a.alias === alias);
const entryOf = (locator) => `native_secret.${locator.slice('native://'.length)}`;
const credentials = () => page.locator('[data-card=credentials]');

test('a native credential is replaced after a confirmation: the new entry is written, then the old one deleted', async () => {
  await tab('Tools').click();
  await subTab('Credentials').click();
  await credentials().getByRole('button', { name: 'Add a value kept here' }).click();
  await credentials().getByLabel('Alias').fill('deploy');
  await credentials().getByLabel('Label').fill('Deploy key');
  await credentials().getByLabel('Value').fill('first-value-1');
  await credentials().getByRole('button', { name: 'Save' }).click();
  // On a time-out, say what the card shows instead (an error text from the vault, a form still open).
  await credentials().locator('[data-alias=deploy]').waitFor().catch(async (error) => {
    throw new Error(`${error.message}\nthe credentials card shows: ${await credentials().innerText()}`);
  });
  // A grant the vault reads back: a header carrying the token, which the replacement keeps.
  await credentials().locator('[data-alias=deploy]').getByRole('button', { name: '0 grant(s)' }).click();
  const grants = credentials().locator('[data-grants=deploy]');
  await grants.getByRole('textbox', { name: 'Origin' }).fill('https://api.example.test');
  await grants.getByRole('textbox', { name: 'Paths (one per line)' }).fill('/v1/deploys');
  await grants.getByLabel('Authentication').selectOption('header');
  await grants.getByRole('textbox', { name: 'Field name' }).fill('token');
  await grants.getByRole('textbox', { name: 'Header name' }).fill('X-Api-Key');
  await grants.getByRole('button', { name: 'Add the grant' }).click();
  await credentials().locator('[data-alias=deploy]').getByRole('button', { name: '1 grant(s)' }).waitFor({ timeout: 30_000 });
  const first = await catalogEntry('deploy');
  assert.deepEqual(first.usages.map((usage) => usage.auth), [{ mode: 'header', field: 'token', name: 'X-Api-Key' }]);
  assert.match(first.locator, /^native:\/\//);
  assert.deepEqual(await nativeEntries(), [entryOf(first.locator)]);

  // A value the vault refuses (above 65,536 bytes) changes nothing and says the old values stay.
  await credentials().locator('[data-alias=deploy]').getByRole('button', { name: 'Replace values' }).click();
  const form = credentials().locator('[data-native-change=deploy]');
  await form.getByLabel('token').fill('x'.repeat(65_537));
  await form.getByRole('button', { name: 'Save' }).click();
  await form.getByRole('alertdialog').getByRole('button', { name: 'Replace values' }).click();
  const note = credentials().locator('[data-change-note]');
  await note.getByText('The previous values of secret://deploy are kept and still used.', { exact: false }).waitFor({ timeout: 30_000 });
  assert.deepEqual(await catalogEntry('deploy'), first);
  assert.deepEqual(await nativeEntries(), [entryOf(first.locator)]);

  // Cancelling the confirmation sends nothing; confirming replaces the values under a new entry.
  await credentials().locator('[data-alias=deploy]').getByRole('button', { name: 'Replace values' }).click();
  await form.getByLabel('token').fill('second-value-2');
  await form.getByRole('button', { name: 'Save' }).click();
  await form.getByRole('alertdialog').getByRole('button', { name: 'Cancel' }).click();
  assert.equal(await form.getByLabel('token').inputValue(), 'second-value-2');
  await form.getByRole('button', { name: 'Save' }).click();
  const confirm = form.getByRole('alertdialog');
  assert.match(await confirm.innerText(), /previous ones are deleted only once the new ones are saved/);
  await confirm.getByRole('button', { name: 'Replace values' }).click();
  await note.getByText('The values of secret://deploy were replaced.').waitFor({ timeout: 30_000 });
  const second = await catalogEntry('deploy');
  assert.notEqual(second.locator, first.locator);
  assert.deepEqual({ ...second, locator: first.locator }, first);
  await waitFor(async () => JSON.stringify(await nativeEntries()) === JSON.stringify([entryOf(second.locator)]), 'only the new entry in the keyring');
});

test('a 1Password credential listed through op is moved to this computer, its item untouched', async () => {
  await credentials().getByRole('button', { name: 'Add from 1Password' }).click();
  // One account: chosen without asking, its vaults listed.
  await credentials().getByLabel('Vault').selectOption('vlt-work');
  // The item list is read with the record above; the item's description only once it is shown.
  await credentials().getByLabel('Item').getByRole('option', { name: 'GitHub token' }).waitFor({ state: 'attached' });
  // A field is shown by its label and kept by its name (the section's id, "/", the field's id).
  writeFileSync(
    opOutput,
    JSON.stringify({ id: 'vlt-work', title: 'GitHub token', fields: [{ id: 'credential', label: 'Token', type: 'CONCEALED', section: { id: 'api', label: 'API' } }] }),
  );
  await credentials().getByLabel('Item').selectOption('vlt-work');
  const steps = credentials().locator('[data-op-add=steps]');
  await steps.getByLabel('Token', { exact: true }).check();
  assert.equal(await steps.getByLabel('Alias').inputValue(), 'github-token');
  await steps.getByRole('button', { name: 'Save' }).click();
  const row = credentials().locator('[data-alias=github-token]');
  await row.getByText('1Password', { exact: true }).waitFor({ timeout: 30_000 });
  const listed = await catalogEntry('github-token');
  assert.deepEqual([listed.provider, listed.locator, listed.fields, listed.account], ['one_password', 'op://vlt-work/vlt-work', ['api/credential'], 'ACC1']);
  assert.match(opRuns().at(-1).join(' '), /^--account ACC1 item get vlt-work --vault vlt-work /);
  const before = await nativeEntries();
  const runs = opRuns().length;

  await row.getByRole('button', { name: 'Keep on this computer' }).click();
  const form = credentials().locator('[data-native-change=github-token]');
  const value = form.getByLabel('api/credential');
  assert.equal(await value.getAttribute('type'), 'password');
  await value.fill('gh-secret-3');
  await form.getByRole('button', { name: 'Save' }).click();
  const confirm = form.getByRole('alertdialog');
  assert.match(await confirm.innerText(), /The 1Password item is neither changed nor deleted/);
  await confirm.getByRole('button', { name: 'Keep on this computer' }).click();
  await credentials().locator('[data-change-note]').getByText('secret://github-token is now kept on this computer.').waitFor({ timeout: 30_000 });
  await row.getByText('This computer', { exact: true }).waitFor();
  const moved = await catalogEntry('github-token');
  assert.equal(moved.provider, 'native');
  assert.equal(moved.account ?? null, null);
  assert.deepEqual([moved.alias, moved.fields, moved.usages, moved.label], ['github-token', ['api/credential'], [], 'GitHub token']);
  assert.deepEqual(await nativeEntries(), [...before, entryOf(moved.locator)].sort());
  // The move reads nothing from 1Password and deletes nothing there.
  assert.equal(opRuns().length, runs);
  // The form let go of the typed value.
  assert.equal(await form.count(), 0);
});

test('turning tools off hides the sub-tabs and stops every server', async () => {
  await tab('Tools').click();
  await page.getByLabel('Let agents use tools on this computer').uncheck();
  assert.equal(await page.locator('.settings-tab .tabs').count(), 0);
  await waitFor(async () => (await invokeAsMain(stage.shell, 'mcp_server_status')).length === 0, 'no server running', 20_000);
  assert.deepEqual(problems, []);
});
