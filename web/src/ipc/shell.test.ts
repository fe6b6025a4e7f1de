import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';

// The shell wrappers use the page's runtime, so this file stands up a minimal program page: an
// app: location and a fetch that records the calls.
const posted: { url: string; body: unknown }[] = [];
let ipc: typeof import('./index');

beforeAll(async () => {
  vi.stubGlobal('window', { location: new URL('app://localhost/index.html') });
  vi.stubGlobal('fetch', async (url: string, init: { body: string }) => {
    posted.push({ url, body: JSON.parse(init.body) });
    return { status: 200, text: async () => 'null' };
  });
  ipc = await import('./index');
});

afterAll(() => {
  vi.unstubAllGlobals();
});

describe('shell wrappers', () => {
  it('install the delivery entry point on the page', () => {
    const deliver = (globalThis as unknown as { window: { __ZARN_IPC__?: { deliver: unknown } } }).window.__ZARN_IPC__;
    expect(typeof deliver?.deliver).toBe('function');
  });

  it.each([
    ['dialog.open', () => ipc.dialog.open({ multiple: true }), 'plugin:dialog|open', { options: { multiple: true } }],
    ['dialog.save', () => ipc.dialog.save({ defaultPath: 'a.pdf' }), 'plugin:dialog|save', { options: { defaultPath: 'a.pdf' } }],
    ['dialog.message', () => ipc.dialog.message('Saved', { kind: 'info' }), 'plugin:dialog|message', { message: 'Saved', kind: 'info' }],
    ['notification.isPermissionGranted', () => ipc.notification.isPermissionGranted(), 'plugin:notification|is_permission_granted', {}],
    ['notification.requestPermission', () => ipc.notification.requestPermission(), 'plugin:notification|request_permission', {}],
    ['notification.sendNotification', () => ipc.notification.sendNotification({ title: 'T', body: 'B' }), 'plugin:notification|notify', { options: { title: 'T', body: 'B' } }],
    ['process.relaunch', () => ipc.process.relaunch(), 'plugin:process|restart', {}],
    ['opener.openUrl', () => ipc.opener.openUrl('https://example.org'), 'open_in_default_browser', { url: 'https://example.org' }],
    ['opener.openPath', () => ipc.opener.openPath('/home/u/Documents'), 'open_path', { path: '/home/u/Documents' }],
    ['shellWindow.isVisible', () => ipc.shellWindow.isVisible(), 'plugin:window|is_visible', {}],
    ['shellWindow.isMinimized', () => ipc.shellWindow.isMinimized(), 'plugin:window|is_minimized', {}],
    ['shellWindow.setSize', () => ipc.shellWindow.setSize(320, 328), 'plugin:window|set_size', { width: 320, height: 328 }],
    ['shellWindow.minimize', () => ipc.shellWindow.minimize(), 'plugin:window|minimize', {}],
    ['shellWindow.startDragging', () => ipc.shellWindow.startDragging(), 'plugin:window|start_dragging', {}],
    ['path.documentDir', () => ipc.path.documentDir(), 'plugin:path|resolve_directory', { directory: 'document' }],
    ['path.join', () => ipc.path.join('/home/u/Documents', 'QZX'), 'plugin:path|join', { paths: ['/home/u/Documents', 'QZX'] }],
    ['fs.writeFile', () => ipc.fs.writeFile('/home/u/Documents/a.pdf', new Uint8Array([0, 255, 10])), 'plugin:fs|write_file', { path: '/home/u/Documents/a.pdf', contents: 'AP8K' }],
    ['deepLink.getCurrent', () => ipc.deepLink.getCurrent(), 'plugin:deep-link|get_current', {}],
    ['updater.check', () => ipc.updater.check(), 'plugin:updater|check', {}],
    ['app.getVersion', () => ipc.app.getVersion(), 'plugin:app|version', {}],
  ])('%s calls %s', async (_name, call, command, args) => {
    posted.length = 0;
    await call();
    expect(posted).toEqual([{ url: `ipc://localhost/${encodeURIComponent(command)}`, body: args }]);
  });

  it('read a file as Base64 and stream writes through one opened file', async () => {
    posted.length = 0;
    const answers = ['"AP8K"', '7', 'null', 'null'];
    vi.stubGlobal('fetch', async (url: string, init: { body: string }) => {
      posted.push({ url, body: JSON.parse(init.body) });
      return { status: 200, text: async () => answers.shift() ?? 'null' };
    });
    expect([...(await ipc.fs.readFile('/home/u/Documents/s.png'))]).toEqual([0, 255, 10]);
    const file = await ipc.fs.create('/home/u/Downloads/r.pdf');
    await file.write(new Uint8Array([1, 2]));
    await file.close();
    expect(posted.map((call) => [decodeURIComponent(call.url.slice('ipc://localhost/'.length)), call.body])).toEqual([
      ['plugin:fs|read_file', { path: '/home/u/Documents/s.png' }],
      ['plugin:fs|open', { path: '/home/u/Downloads/r.pdf', options: { write: true, create: true, truncate: true } }],
      ['plugin:fs|write', { rid: 7, data: 'AQI=' }],
      ['plugin:resources|close', { rid: 7 }],
    ]);
  });
});

describe('deep-link payloads', () => {
  it.each([
    ['a list of addresses', ['qzx-desktop://auth/callback?code=a', 'qzx-desktop://x'], ['qzx-desktop://auth/callback?code=a', 'qzx-desktop://x']],
    ['one address', 'qzx-desktop://auth/callback?code=a', ['qzx-desktop://auth/callback?code=a']],
    ['a list with other values', ['a', 3, null], ['a']],
    ['nothing usable', { url: 'a' }, []],
  ])('%s', async (_name, payload, expected) => {
    const { deepLinkUrls } = await import('./shell/deep-link');
    expect(deepLinkUrls(payload)).toEqual(expected);
  });
});
