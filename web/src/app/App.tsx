// The main window's root: one application state and the session controller, and the desktop
// wiring of the signed-in frame (settings pushes, recording, uploads, tray, updates, cloud link).
import { QueryClientProvider } from '@tanstack/react-query';
import { useEffect, useMemo, useRef, useState } from 'react';
import { errorText } from '../api/errors';
import { invokeIgnored } from '../backend/invoke';
import { useBackendEvent } from '../backend/use-backend-event';
import { brand, downloadPage } from '../brand';
import { formatDate } from '../i18n/format';
import { language, t } from '../i18n';
import { app, opener, process as shellProcess, updater as shellUpdater } from '../ipc';
import type { LinkStatus } from '../link/cloud-link';
import { Coalescer } from '../link/edge-journal';
import { isLinux, isMac } from '../platform';
import type { RecordingState } from '../recording/controller';
import { createPushes } from '../settings/pushes';
import { Updater } from '../tray/updater-state';
import { buildTrayModel, menubarTitle } from '../tray/tray-model';
import { BackendStatus, useStore } from '../ui/components';
import { Frame } from './Frame';
import { SettingsHolder } from './settings-holder';
import { createServices, defaultRecordingsDir, type Services } from './services';
import type { AppState } from './session-controller';
import { LanguagePicker, SignIn } from './SignIn';

type SignedIn = Extract<AppState, { kind: 'signed-in' }>;

const MEETINGS_KEY = '\u0000meetings';
const ALL_STREAMS = '*';

export function App() {
  const services = useMemo(createServices, []);
  const holder = useMemo(() => new SettingsHolder(services.storage), [services]);
  const updater = useMemo(
    () =>
      new Updater({
        check: () => shellUpdater.check(),
        inPlaceSupported: () => services.invoke<boolean>('update_in_place_supported'),
        appVersion: () => app.getVersion(),
        downloadAndInstall: async () => {
          throw new Error('plugin:updater|download_and_install is not offered on this platform');
        },
        restart: () => shellProcess.relaunch(),
        openDownloadPage: () => opener.openUrl(downloadPage()),
        now: () => Date.now(),
        setTimer: (handler, ms) => window.setTimeout(handler, ms),
        clearTimer: (timer) => window.clearTimeout(timer as number),
        log: () => {},
        texts: { checkFailed: t('update.check_failed'), failed: t('update.failed') },
      }),
    [services],
  );
  const state = useStore(
    (listener) => services.sessionController.subscribe(listener),
    () => services.sessionController.state,
  );
  const settings = useStore(holder.subscribe, holder.read);

  // Settings: loaded once; the pushes run at start with the "off" state, then with every change.
  const pushes = useMemo(
    () =>
      createPushes({
        invoke: services.invoke,
        isDesktop: true,
        catalog: services.catalog,
        notifyWarmupFailed: (message) => invokeIgnored(services.invoke, 'notify', { title: brand.shortName, body: t('settings.edge_warmup_failed', { message }) }),
      }),
    [services],
  );
  useEffect(() => {
    void holder.load(services.catalog, defaultRecordingsDir).catch(() => {});
  }, [holder, services]);
  useEffect(() => {
    services.setSettings(settings);
    void pushes(settings);
  }, [settings, pushes, services]);

  useEffect(() => {
    void services.sessionController.boot();
    const dead = () => void services.sessionController.sessionDead();
    window.addEventListener('zarn:session-dead', dead);
    return () => window.removeEventListener('zarn:session-dead', dead);
  }, [services]);

  // The cloud link's status and messages. Meeting reloads and activity bumps are coalesced: at most
  // one run a second, and only while the window shows.
  const coalescer = useMemo(
    () =>
      new Coalescer<string>({
        apply: (keys) => {
          if (keys.delete(MEETINGS_KEY)) window.dispatchEvent(new Event('zarn:meetings-reload'));
          if (keys.size > 0) window.dispatchEvent(new CustomEvent('zarn:activity-bump', { detail: [...keys] }));
        },
        visible: () => document.visibilityState === 'visible',
        now: () => Date.now(),
        setTimer: (handler, ms) => window.setTimeout(handler, ms),
      }),
    [],
  );
  useEffect(() => {
    const shown = () => coalescer.shown();
    document.addEventListener('visibilitychange', shown);
    window.addEventListener('focus', shown);
    return () => {
      document.removeEventListener('visibilitychange', shown);
      window.removeEventListener('focus', shown);
    };
  }, [coalescer]);
  useBackendEvent<LinkStatus>('zarn://ws-status', (status) => void services.link.handleStatus(status));
  useBackendEvent<{ type?: string; stream_key?: string }>('zarn://ws-event', (message) => {
    if (message?.type === 'notetaker_update') coalescer.request(MEETINGS_KEY);
    else if (message?.type === 'automation_update' || message?.type === 'workflow_run_update' || message?.type === 'scheduled_task_update')
      coalescer.request(message.stream_key || ALL_STREAMS);
  });

  let screen;
  switch (state.kind) {
    case 'booting':
      screen = (
        <main className="centre-page" aria-busy="true">
          <p className="hint">{t('auth.loading')}</p>
          <BackendStatus />
        </main>
      );
      break;
    case 'signed-out':
      screen = (
        <SignIn
          services={services}
          notice={state.ended ? t('auth.session_ended') : undefined}
          onToken={(token) => void services.sessionController.onAuthenticated(token)}
        />
      );
      break;
    case 'offline':
      screen = (
        <main className="centre-page" data-screen="offline">
          <h1>{t('auth.offline_title')}</h1>
          <p className="hint">{t('auth.offline_body')}</p>
          <code>{services.edgeApi.baseUrl()}</code>
          <button className="button primary" onClick={() => void services.sessionController.boot()}>
            {t('auth.try_again')}
          </button>
          <div className="footer-line">
            <BackendStatus />
            <LanguagePicker />
          </div>
        </main>
      );
      break;
    case 'error':
      screen = (
        <main className="centre-page" data-screen="error">
          <h1>{t('auth.error_title')}</h1>
          <p className="hint">{state.message}</p>
          <button className="button primary" onClick={() => services.sessionController.set({ kind: 'signed-out' })}>
            {t('auth.try_again')}
          </button>
          <BackendStatus />
        </main>
      );
      break;
    case 'signed-in':
      screen = <SignedInRoot services={services} state={state} holder={holder} updater={updater} />;
      break;
  }
  return <QueryClientProvider client={services.queryClient}>{screen}</QueryClientProvider>;
}

function SignedInRoot(props: { services: Services; state: SignedIn; holder: SettingsHolder; updater: Updater }) {
  const { services, state, holder, updater } = props;
  const settings = useStore(holder.subscribe, holder.read);
  const phase = useStore(
    (listener) => services.controller.subscribe(listener),
    () => services.controller.phase,
  );
  const [linkDialogOpen, setLinkDialogOpen] = useState(false);
  useEffect(() => {
    const changed = (event: Event) => setLinkDialogOpen(Boolean((event as CustomEvent).detail));
    window.addEventListener('zarn:link-dialog', changed);
    return () => window.removeEventListener('zarn:link-dialog', changed);
  }, []);

  // Recording: the backend's state at sign-in, on focus and as events.
  useEffect(() => {
    const ask = () =>
      services.invoke<RecordingState>('recording_status').then(
        (s) => services.controller.apply(s),
        () => {},
      );
    void ask();
    window.addEventListener('focus', ask);
    return () => {
      window.removeEventListener('focus', ask);
      services.controller.reset();
    };
  }, [services]);
  useBackendEvent<RecordingState>('recording:state', (s) => services.controller.apply(s));

  // The cloud link: a change of what the device offers reconnects with a new description; a change
  // of the local tool servers only tells the cloud.
  const capabilities = JSON.stringify([
    settings?.edgeInferenceEnabled,
    settings?.edgeModel,
    settings?.edgeTranscriptionEnabled,
    settings?.edgeTranscribeModel,
    settings?.edgeToolsEnabled,
  ]);
  const firstCapabilities = useRef(capabilities);
  useEffect(() => {
    const reconnect = async () => {
      if (!services.link.requested) return;
      const device = await services.describeDevice();
      services.sessionController.update(() => ({ device, wsStatus: 'connecting' }));
      await services.link.connect(device).catch(() => {});
    };
    window.addEventListener('zarn:capability-changed', reconnect);
    if (settings && capabilities !== firstCapabilities.current) {
      firstCapabilities.current = capabilities;
      void reconnect();
    }
    return () => window.removeEventListener('zarn:capability-changed', reconnect);
  }, [capabilities, services, settings]);
  const servers = JSON.stringify(settings?.edgeMcpServers ?? null);
  const firstServers = useRef(servers);
  useEffect(() => {
    if (servers === firstServers.current) return;
    firstServers.current = servers;
    if (services.link.requested) invokeIgnored(services.invoke, 'ws_notify_tools_changed');
  }, [servers, services]);

  // The edge journals: live records from the events, the history from the edge log.
  useEffect(() => {
    for (const [kind, journal] of Object.entries(services.journals.byKind))
      services
        .invoke<Array<{ ts: number; entry: unknown }>>('edge_logs', { limit: 50, kind })
        .then((lines) => journal.addHistory(lines ?? []), () => {});
  }, [services]);
  useBackendEvent('zarn://tool-call', (entry) => services.journals.byKind.tool.addLive(entry, Date.now()));
  useBackendEvent('zarn://inference-log', (entry) => services.journals.byKind.inference.addLive(entry, Date.now()));
  useBackendEvent('zarn://transcribe-log', (entry) => {
    services.journals.byKind.transcribe.addLive(entry, Date.now());
    services.journals.running.finished();
  });
  useBackendEvent('zarn://transcribe-start', () => services.journals.running.started());

  // Uploads: at sign-in, online, focus, queue changes and every 15 seconds while entries wait.
  useEffect(() => {
    const pass = () => void services.uploads.pass();
    pass();
    window.addEventListener('online', pass);
    window.addEventListener('focus', pass);
    const poll = window.setInterval(() => services.uploads.needsPolling() && pass(), 15_000);
    return () => {
      window.removeEventListener('online', pass);
      window.removeEventListener('focus', pass);
      window.clearInterval(poll);
      services.uploads.clear();
    };
  }, [services]);
  useBackendEvent('upload-queue:changed', () => void services.uploads.pass());

  // Updates: silent checks when the frame appears, on focus and every 6 hours; explicit on request.
  useEffect(() => {
    const silent = () => void updater.silentCheck();
    const explicit = () => void updater.check(true);
    silent();
    window.addEventListener('focus', silent);
    window.addEventListener('zarn:check-updates', explicit);
    const every = window.setInterval(silent, 21_600_000);
    return () => {
      window.removeEventListener('focus', silent);
      window.removeEventListener('zarn:check-updates', explicit);
      window.clearInterval(every);
    };
  }, [updater]);
  useBackendEvent('tray:check-updates', () => void updater.check(true));

  // Tray: the model on every change, the title every minute, the menu's actions.
  const [todayEvents, setTodayEvents] = useState(state.events);
  useEffect(() => {
    const listener = (event: Event) => setTodayEvents((event as CustomEvent).detail ?? []);
    window.addEventListener('zarn:today-events', listener);
    return () => window.removeEventListener('zarn:today-events', listener);
  }, []);
  const trayTexts = useMemo(() => ({ t, clock2: (when: Date) => formatDate(language, 'clock2', when) }), []);
  const hasAutopilotEntry = isMac() || isLinux();
  const model = buildTrayModel(
    {
      signedIn: true,
      events: todayEvents,
      recording: phase.kind === 'recording',
      showEventNames: settings?.showEventNamesInMenuBar ?? null,
      autoRecord: settings?.autoRecord ?? null,
      linkDialogOpen,
      hasAutopilotEntry,
      now: new Date(),
    },
    trayTexts,
  );
  const modelText = JSON.stringify(model);
  useEffect(() => {
    invokeIgnored(services.invoke, 'update_tray', { model: JSON.parse(modelText) });
  }, [modelText, services]);
  useEffect(() => {
    const tick = window.setInterval(() => {
      const title = menubarTitle({ signedIn: true, events: todayEvents, showEventNames: settings?.showEventNamesInMenuBar ?? null, now: new Date() }, trayTexts);
      invokeIgnored(services.invoke, 'set_tray_title', { title });
    }, 60_000);
    return () => window.clearInterval(tick);
  }, [todayEvents, settings, services, trayTexts]);
  useBackendEvent('tray:join', () => {
    const url = model.nextMeeting?.joinUrl;
    if (url) opener.openUrl(url).catch(() => {});
  });
  useBackendEvent('tray:toggle-event-names', () => holder.toggleEventNames());
  useBackendEvent('tray:toggle-autopilot', () => holder.toggleAutopilot());

  return (
    <Frame
      services={services}
      state={state}
      settings={settings}
      updater={updater}
      updateSettings={(change) => holder.update(change)}
      onSignOut={() => void services.sessionController.signOut().catch((error) => console.warn(errorText(error)))}
    />
  );
}
