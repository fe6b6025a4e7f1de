// What the screenshot check and the start-up benchmark run the program's pages against: the fake cloud,
// zarn-test-shell in a private home routed to it (bridge, link and updater through --test-ca and
// --connect-to), and headless Chromium with the fake cloud's host rules for the page's own sockets.
//
//   const stage = await startStage(executable, { prepareHome: (home) => ..., viewport });
//   const page = await stage.context.newPage(); await page.goto(stage.shell.ready.windows.main);
//   await signInWithPassword(page);
//   await stage.close();

import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { launchChromium } from './browser.mjs';
import { DEFAULT_ACCOUNT, startFakeCloud } from './fake-cloud/server.mjs';
import { startTestShell } from './test-shell.mjs';

/** The application identifier: the name of the program's folders under the XDG base folders. */
export const APP_IDENTIFIER = 'dev.zarn.desktop';

/**
 * @param {string} executable path of zarn-test-shell
 * @param {{prepareHome?: (home: {root: string, state: string, documents: string}) => void,
 *   contextOptions?: object, sessionBus?: string}} [options] prepareHome runs before the shell starts
 *   (seed its files there); contextOptions go to Chromium's context (viewport, locale, time zone);
 *   sessionBus is the address of the session bus whose secret service the shell's keychain uses
 *   (default none: the keychain answers its error and the page keeps the session in memory, and no
 *   run touches the user's own keyring); env adds to the shell's environment (PATH, test peers)
 */
export async function startStage(executable, { prepareHome, contextOptions = {}, sessionBus = 'unix:path=/nonexistent', env = {} } = {}) {
  const root = mkdtempSync(join(tmpdir(), 'zarn-stage-'));
  const home = { root, state: join(root, 'state', APP_IDENTIFIER), documents: join(root, 'Documents') };
  mkdirSync(join(root, '.config'), { recursive: true });
  mkdirSync(home.state, { recursive: true });
  mkdirSync(home.documents, { recursive: true });
  prepareHome?.(home);

  let cloud;
  let shell;
  let context;
  const close = async () => {
    await context?.close().catch(() => {});
    const outcome = shell ? await shell.stop() : null;
    await cloud?.close();
    rmSync(root, { recursive: true, force: true });
    return outcome;
  };
  try {
    cloud = await startFakeCloud();
    shell = await startTestShell(executable, {
      args: ['--test-ca', cloud.caFile, ...cloud.connectTo()],
      env: {
        HOME: root,
        XDG_CONFIG_HOME: join(root, '.config'),
        XDG_DATA_HOME: join(root, 'data'),
        XDG_STATE_HOME: join(root, 'state'),
        DBUS_SESSION_BUS_ADDRESS: sessionBus,
        ...env,
      },
    });
    context = await launchChromium(chromium, join(root, 'chromium'), {
      extraArgs: cloud.chromiumArgs(),
      contextOptions,
    });
  } catch (error) {
    await close();
    throw error;
  }
  return { cloud, shell, context, home, close, mainUrl: () => shell.ready.windows.main };
}

/** Signs in through the sign-in screen with the fake cloud's default account. */
export async function signInWithPassword(page, { email = DEFAULT_ACCOUNT.email, password = DEFAULT_ACCOUNT.password } = {}) {
  await page.locator('input[type=email], input[autocomplete=username]').first().fill(email);
  await page.locator('input[type=password]').first().fill(password);
  await page.locator('button[type=submit]').first().click();
}

/** The signed-in frame: the rail is drawn. */
export const SIGNED_IN_FRAME = 'nav.rail';
