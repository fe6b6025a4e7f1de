// The main window's services, made once when the page starts and handed to the screens.
import { createBridge } from '../api/bridge';
import { createEdgeApi, type DeviceDescription } from '../api/edge-api';
import { createProductApi } from '../api/product-api';
import { createQueryClient } from '../api/query-client';
import { createIdentityClient } from '../auth/identity-client';
import { createSecureStore } from '../auth/secure-store';
import { Session, TokenizeError, tokenUserId } from '../auth/session';
import { invokeBackend, invokeIgnored } from '../backend/invoke';
import { brand } from '../brand';
import { APP_VERSION, endpoints } from '../endpoints';
import { language, t, tc } from '../i18n';
import { fs } from '../ipc';
import { documentDir, join } from '../ipc/shell/path';
import { CloudLink } from '../link/cloud-link';
import { EdgeJournal, RunningCount } from '../link/edge-journal';
import { RealtimeSocket, type SocketLike } from '../link/realtime';
import { logger } from '../log/logging';
import { isDesktop } from '../platform';
import { BlockedReason, RecordingController } from '../recording/controller';
import { CatalogStore, DEFAULT_EDGE_MODEL, DEFAULT_TRANSCRIBE_MODEL, loadSettings, type DesktopSettings } from '../settings/settings';
import { UploadDriver } from '../upload/upload-driver';
import { brandIdentity, graftIdentity } from './identity';
import { SessionController } from './session-controller';

const storage = typeof localStorage === 'undefined' ? undefined : localStorage;

export function defaultRecordingsDir(): Promise<string> {
  return documentDir().then((documents) => join(documents, brand.recordingsDirName));
}

export function createServices() {
  const invoke = invokeBackend;
  const log = { api: logger('api'), auth: logger('auth'), ws: logger('ws'), query: logger('query'), login: logger('login') };
  const bridge = createBridge(invoke);
  let sessionRef: Session | null = null;
  const identity = createIdentityClient({ origin: endpoints.identityOrigin, bridge, language, invalidText: () => tc('login_invalid') });
  const tokens = {
    accessToken: () => sessionRef?.accessToken() ?? null,
    refresh: () => sessionRef?.refresh() ?? Promise.resolve(null),
  };
  const product = createProductApi({ origin: endpoints.apiOrigin, bridge, tokens, language });
  const session = new Session({
    store: createSecureStore(invoke, brand.id, (m) => log.auth.warn(m)),
    peers: {
      identityConfigured: (endpoints.identityOrigin as string) !== '',
      tokenize: (token) =>
        identity.tokenize(token).catch((error: unknown) => {
          throw error instanceof TokenizeError ? error : new TokenizeError('other', error instanceof Error ? error.message : String(error));
        }),
      refreshTokens: async (refresh) => {
        const answer = await product.productPost('/accounts/token/refresh/', { refresh });
        let body: unknown = null;
        try {
          body = JSON.parse(answer.text);
        } catch {
          body = null;
        }
        return { status: answer.status, body };
      },
    },
    log: { info: (m) => log.auth.info(m), warn: (m) => log.auth.warn(m), error: (m) => log.auth.error(m) },
    onDead: () => window.dispatchEvent(new Event('zarn:session-dead')),
  });
  sessionRef = session;
  const edgeApi = createEdgeApi({ base: endpoints.edgeApiBase, bridge, tokens, warn: (m) => log.api.warn(m) });
  const queryClient = createQueryClient((m) => log.query.warn(m));
  const catalog = new CatalogStore(invoke);
  let currentSettings: DesktopSettings | null = null;
  const controller = new RecordingController({ invoke, settings: () => currentSettings, now: () => Date.now() });
  const blocked = new BlockedReason(invoke);

  let storedDeviceId: string | null = null;
  async function describeDevice(): Promise<DeviceDescription> {
    const settings = await loadSettings({ storage, catalog, defaultRecordingsDir }).catch(() => null);
    const info = await invoke<{ device_name: string; os: string }>('device_info');
    if (storedDeviceId === null) {
      const fallback = storage?.getItem('zarn.device_id') ?? undefined;
      storedDeviceId = await invoke<string>('device_id', fallback ? { fallback } : {});
    }
    const desktop = isDesktop();
    let inferenceModel: string | null = null;
    if (desktop && settings?.edgeInferenceEnabled) {
      try {
        const system = await invoke<{ gpu_name?: string }>('system_info');
        if (system.gpu_name) {
          const status = await invoke<{ present: boolean; id: string }>('model_status', { id: settings.edgeModel || DEFAULT_EDGE_MODEL });
          if (status.present) inferenceModel = status.id;
        }
      } catch {
        inferenceModel = null;
      }
    }
    let transcribeModel: string | null = null;
    if (desktop && settings?.edgeTranscriptionEnabled) {
      try {
        const status = await invoke<{ present: boolean; id: string }>('transcription_model_status', {
          id: settings.edgeTranscribeModel || DEFAULT_TRANSCRIBE_MODEL,
        });
        if (status.present) transcribeModel = status.id;
      } catch {
        transcribeModel = null;
      }
    }
    return {
      device_id: storedDeviceId,
      device_name: info.device_name,
      os: info.os,
      app_version: APP_VERSION,
      inference_capable: inferenceModel !== null,
      inference_model: inferenceModel,
      tools_capable: settings?.edgeToolsEnabled ?? false,
      transcribe_capable: transcribeModel !== null,
      transcribe_model: transcribeModel,
    };
  }

  let sessionController: SessionController | null = null;
  const link = new CloudLink({
    invoke,
    buildUrl: (device) => edgeApi.buildWebSocketUrl(device),
    accessToken: () => session.accessToken(),
    refresh: () => session.refresh(),
    onStatus: (status) => sessionController?.update(() => ({ wsStatus: status })),
    onReconnected: () => window.dispatchEvent(new Event('zarn:presence-reconnected')),
    warn: (m) => log.ws.warn(m),
  });

  const signOutAdapter = async () => {
    const sessionToken = await session.identitySessionToken();
    await session.clear();
    if (sessionToken) await identity.logout(sessionToken);
    queryClient.clear();
  };

  sessionController = new SessionController({
    restore: () => session.refresh(),
    refresh: () => session.refresh(),
    installToken: (token) => session.setAccessToken(token),
    accessToken: () => session.accessToken(),
    identity: async (token, onLater) => {
      const record = await brandIdentity(product, session, token, (m) => log.auth.warn(m));
      const edgeMe = edgeApi.me().catch(() => {
        log.auth.warn('Zarn identity graft failed; ownership uses the brand id until next launch');
        return null;
      });
      return graftIdentity(record, edgeMe, storage, onLater);
    },
    describeDevice,
    connectLink: (device) => link.connect(device),
    disconnectLink: () => link.disconnect(),
    listInputDevices: () => invoke<unknown[]>('recording_list_input_devices'),
    signOutAdapter,
    setAuthenticated: (authed) => invokeIgnored(invoke, 'set_authenticated', { authed }),
    log: { warn: (m) => log.ws.warn(m) },
  });

  const realtime = new RealtimeSocket({
    origin: endpoints.apiOrigin,
    accessToken: () => session.accessToken(),
    refresh: () => session.refresh(),
    userId: (token) => tokenUserId(token) ?? session.userId(),
    openSocket: (url) => new WebSocket(url) as unknown as SocketLike,
    setTimer: (handler, ms) => window.setTimeout(handler, ms),
    clearTimer: (timer) => window.clearTimeout(timer as number),
    setRepeating: (handler, ms) => window.setInterval(handler, ms),
    clearRepeating: (timer) => window.clearInterval(timer as number),
    random: Math.random,
    log: logger('realtime'),
    listenOnline: (handler) => {
      window.addEventListener('online', handler);
      return () => window.removeEventListener('online', handler);
    },
  });

  const uploads = new UploadDriver({
    invoke,
    api: edgeApi,
    signedIn: () => sessionController?.state.kind === 'signed-in' && session.accessToken() !== null,
    titlePrefix: () => t('recording.title_prefix'),
    readFile: (path) => fs.readFile(path),
    onUploaded: (recording, createdAtMs) => {
      window.dispatchEvent(new CustomEvent('zarn:recording-uploaded', { detail: { recording, createdAtMs } }));
      window.dispatchEvent(new Event('zarn:meetings-reload'));
    },
    now: () => Date.now(),
    random: Math.random,
  });

  const journals = {
    byKind: { tool: new EdgeJournal(), inference: new EdgeJournal(), transcribe: new EdgeJournal() },
    running: new RunningCount(),
  };

  return {
    invoke,
    journals,
    bridge,
    session,
    identity,
    product,
    edgeApi,
    queryClient,
    catalog,
    controller,
    blocked,
    link,
    realtime,
    uploads,
    sessionController,
    storage,
    describeDevice,
    setSettings: (settings: DesktopSettings | null) => {
      currentSettings = settings;
    },
    signInLog: { warn: (m: string) => log.login.warn(m), error: (m: string) => log.login.error(m) },
  };
}

export type Services = ReturnType<typeof createServices>;
