// The settings application: its tabs and footer, and the general and connectors tabs.
import { useEffect, useMemo, useState } from 'react';
import type { AppState } from '../app/session-controller';
import type { Services } from '../app/services';
import { defaultRecordingsDir } from '../app/services';
import { errorText } from '../api/errors';
import { APP_VERSION } from '../endpoints';
import { formatDate } from '../i18n/format';
import { language, setLanguage, t, tc } from '../i18n';
import { dialog, opener } from '../ipc';
import { isLinux, isMac, isWindows, modifierLabel } from '../platform';
import type { DesktopSettings } from '../settings/settings';
import { UploadsCard } from '../upload/UploadsCard';
import { useStore } from '../ui/components';
import { Card, Failure, type Apply } from './parts';
import { CALENDAR_PROVIDERS, CalendarConnector } from './calendar';
import { InferenceTab } from './InferenceTab';
import { accountName, choiceLabelKey, controlChange, languageNeedsReload, microphoneChoices, RAIL_CHOICES, revealLabelKey, settingsTabs, THEME_CHOICES } from './model';
import { actionBindings, comboLabel, shortcutGroupKey, shortcutLabelKey, type KeyCombo } from './shortcuts';
import { ToolsTab } from './ToolsTab';
import { opStatusLine, vaultCalls, type OpStatus } from './vault-calls';
import type { Team } from '../apps/ai-gate';
import { AlignmentCard, ProductGroup } from '../product-settings/ProductSettings';
import { GROUPS, sectionTarget, type Group } from '../product-settings/sections';

type SignedIn = Extract<AppState, { kind: 'signed-in' }>;

export interface SettingsPageProps {
  services: Services;
  state: SignedIn;
  settings: DesktopSettings | null;
  update(change: Partial<DesktopSettings>): void;
  /** The visible applications with a shortcut key, for the shortcuts card. */
  apps: ReadonlyArray<{ id: string; titleKey: string; shortcut?: string }>;
  onSignOut(): void;
  /** The team's flags, for the product's sections. */
  team?: Team;
}

const productGroups = GROUPS.map((group) => ({ id: group, titleKey: `settings_group_${group}`, placement: 'tab' as const }));
const isGroup = (tab: string): tab is Group => (GROUPS as readonly string[]).includes(tab);

export function SettingsPage(props: SettingsPageProps) {
  const { services, settings } = props;
  const tabs = useMemo(() => settingsTabs(productGroups), []);
  const [tab, setTab] = useState<string>('general');
  const [section, setSection] = useState<string | null>(null);
  useEffect(() => {
    const open = (event: Event) => {
      const target = sectionTarget(String((event as CustomEvent<{ section?: unknown }>).detail?.section ?? ''), props.team);
      if (!target) return;
      setTab(target.group);
      setSection(target.section);
    };
    const reselect = () => setTab('general');
    window.addEventListener('qzx-settings:open-section', open);
    window.addEventListener('zarn:app-reselect', reselect);
    return () => {
      window.removeEventListener('qzx-settings:open-section', open);
      window.removeEventListener('zarn:app-reselect', reselect);
    };
  }, [props.team]);
  const [toolsSubTab, setToolsSubTab] = useState<'catalog' | 'tools' | 'auth'>('catalog');
  const apply: Apply = (control) => {
    const change = controlChange(settings, control);
    if (change) props.update(change);
  };
  const report = (message: string) => services.controller.reportError(message);
  const openCredentials = () => {
    setToolsSubTab('auth');
    setTab('tools');
  };
  return (
    <div className="settings-page" data-screen="settings">
      <div className="tabs" role="tablist">
        {tabs.map((entry) => (
          <button key={entry.id} role="tab" className="tab" aria-selected={entry.id === tab} onClick={() => (setTab(entry.id), setSection(null))}>
            {'cloud' in entry ? tc(entry.labelKey) : t(entry.labelKey)}
          </button>
        ))}
      </div>
      <div className="settings-tab" role="tabpanel" data-tab={tab}>
        {tab === 'general' && <GeneralTab {...props} apply={apply} />}
        {tab === 'connectors' && <ConnectorsTab services={services} report={report} openCredentials={openCredentials} />}
        {tab === 'inference' && <InferenceTab services={services} state={props.state} settings={settings} apply={apply} />}
        {isGroup(tab) && <ProductGroup services={services} team={props.team} teamId={props.state.me.organization_id} group={tab} section={section} setSection={setSection} />}
        {tab === 'tools' && <ToolsTab services={services} settings={settings} update={props.update} apply={apply} subTab={toolsSubTab} setSubTab={setToolsSubTab} />}
      </div>
      <footer className="settings-footer hint">
        {`v${APP_VERSION} · ${services.edgeApi.baseUrl()}`}{' '}
        <button className="link-button" onClick={() => window.dispatchEvent(new Event('zarn:check-updates'))}>
          {t('update.check')}
        </button>
      </footer>
    </div>
  );
}

function GeneralTab(props: SettingsPageProps & { apply: Apply }) {
  const { services, state, settings, apply } = props;
  const reason = useStore((l) => services.blocked.subscribe(l), () => services.blocked.reason);
  const [folderError, setFolderError] = useState<string | null>(null);
  const mac = isMac();
  const me = state.me;
  const dir = settings?.recordingsDir ?? '';
  const choose = async () => {
    setFolderError(null);
    try {
      const picked = await dialog.open({ directory: true, title: t('settings.save_recordings_to'), defaultPath: dir || undefined });
      apply({ kind: 'recordingsDir', value: picked });
    } catch (error) {
      setFolderError(errorText(error));
    }
  };
  const reveal = async () => {
    setFolderError(null);
    try {
      await opener.openPath(dir);
    } catch (error) {
      setFolderError(errorText(error));
    }
  };
  const reset = async () => {
    setFolderError(null);
    try {
      apply({ kind: 'resetRecordingsDir', defaultDir: await defaultRecordingsDir() });
    } catch (error) {
      setFolderError(errorText(error));
    }
  };
  const microphones = microphoneChoices(state.inputDevices, {
    systemDefault: (name) => t('settings.system_default', { name }),
    auto: t('settings.device_auto'),
  });
  const shortcutRows: Array<{ group: string; label: string; combo: KeyCombo }> = [
    ...props.apps.filter((app) => app.shortcut).map((app) => ({ group: shortcutGroupKey('apps'), label: tc(app.titleKey), combo: { key: app.shortcut! } })),
    ...actionBindings.map((binding) => ({ group: shortcutGroupKey(binding.group), label: t(shortcutLabelKey(binding.action)), combo: binding.combo })),
  ];
  const groups = [...new Set(shortcutRows.map((row) => row.group))];
  return (
    <div className="settings-cards">
      <Card title={t('settings.account_title')} testId="account">
        <div className="settings-row">
          <span className="avatar" aria-hidden="true">
            {accountName(me).slice(0, 1).toUpperCase()}
          </span>
          <div className="settings-grow">
            <div>{accountName(me)}</div>
            <div className="hint">{me.email}</div>
          </div>
          <button className="button small" onClick={props.onSignOut}>
            {t('account.sign_out')}
          </button>
        </div>
      </Card>
      <Card title={t('settings.recording_title')} testId="recording">
        {reason && <p className="hint settings-note">{reason}</p>}
        <div className="field">
          <span>{t('settings.save_recordings_to')}</span>
          <code className="settings-path">{dir}</code>
        </div>
        <div className="settings-actions">
          <button className="button small" onClick={() => void choose()}>
            {t('settings.choose_folder')}
          </button>
          <button className="button small" onClick={() => void reveal()} disabled={!dir}>
            {t(revealLabelKey({ mac, windows: isWindows() }))}
          </button>
          <button className="button small" onClick={() => void reset()}>
            {t('settings.reset_default')}
          </button>
        </div>
        <Failure text={folderError} />
        {(mac || isLinux()) && (
          <label className="settings-check">
            <input type="checkbox" checked={settings?.autoRecord ?? false} disabled={reason !== null} onChange={(e) => apply({ kind: 'autoRecord', value: e.target.checked })} />
            <span>
              <strong>{t('settings.autorecord_title')}</strong>
              <span className="hint">{t('settings.autorecord_desc')}</span>
            </span>
          </label>
        )}
        <label className="field">
          <span>{t('settings.microphone')}</span>
          <select value={settings?.inputDeviceId ?? ''} onChange={(e) => apply({ kind: 'microphone', value: e.target.value })}>
            {microphones.map((choice) => (
              <option key={choice.value} value={choice.value}>
                {choice.label}
              </option>
            ))}
          </select>
        </label>
      </Card>
      <UploadsCard invoke={services.invoke} />
      <Card title={t('settings.appearance_title')} testId="appearance">
        <div className="settings-row" role="radiogroup" aria-label={t('settings.theme')}>
          <span className="settings-label">{t('settings.theme')}</span>
          {THEME_CHOICES.map((theme) => (
            <button key={theme} className="button small" aria-pressed={settings?.theme === theme} onClick={() => apply({ kind: 'theme', value: theme })}>
              {t(choiceLabelKey.theme(theme))}
            </button>
          ))}
        </div>
        <div className="settings-row" role="radiogroup" aria-label={t('settings.rail')}>
          <span className="settings-label">{t('settings.rail')}</span>
          {RAIL_CHOICES.map((mode) => (
            <button key={mode} className="button small" aria-pressed={settings?.railMode === mode} onClick={() => apply({ kind: 'rail', value: mode })}>
              {t(choiceLabelKey.rail(mode))}
            </button>
          ))}
        </div>
        <p className="hint">{t('settings.rail_hint')}</p>
        <label className="field settings-narrow">
          <span>{t('settings.language')}</span>
          <select
            value={language}
            onChange={(e) => {
              if (languageNeedsReload(language, e.target.value)) setLanguage(e.target.value as 'en' | 'fr');
            }}
          >
            <option value="en">English</option>
            <option value="fr">Français</option>
          </select>
        </label>
      </Card>
      <Card title={t('shortcuts.title')} testId="shortcuts">
        <p className="hint">{t('shortcuts.hint', { modifier: modifierLabel() })}</p>
        <div className="shortcut-groups">
          {groups.map((group) => (
            <div key={group} className="shortcut-group">
              <h3>{t(group)}</h3>
              {shortcutRows
                .filter((row) => row.group === group)
                .map((row) => (
                  <div key={row.label} className="shortcut-row">
                    <span>{row.label}</span>
                    <span className="shortcut-keys">
                      {comboLabel(row.combo, mac).map((part, index) => (
                        <kbd key={index}>{part}</kbd>
                      ))}
                    </span>
                  </div>
                ))}
            </div>
          ))}
        </div>
      </Card>
      <AlignmentCard teamId={state.me.organization_id} />
    </div>
  );
}

function ConnectorsTab(props: { services: Services; report(message: string): void; openCredentials(): void }) {
  const { services } = props;
  const calendar = useMemo(
    () =>
      new CalendarConnector({
        status: () => services.edgeApi.oauthStatus(),
        authorize: (provider) => services.edgeApi.oauthAuthorize(provider),
        disconnect: (provider) => services.edgeApi.oauthDisconnect(provider),
        openUrl: (url) => opener.openUrl(url),
        report: props.report,
        timeoutText: t('settings.calendar_connect_timeout'),
        setTimer: (handler, ms) => window.setTimeout(handler, ms),
        clearTimer: (timer) => window.clearTimeout(timer as number),
        now: () => Date.now(),
      }),
    // The reporter is the page's and stays the same for the tab's life.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [services],
  );
  useEffect(() => {
    void calendar.refresh();
    return () => calendar.stop();
  }, [calendar]);
  const cal = useStore(calendar.subscribe, () => calendar.state);
  const [confirming, setConfirming] = useState<string | null>(null);
  const [op, setOp] = useState<{ status: OpStatus | null; error: string | null }>({ status: null, error: null });
  useEffect(() => {
    vaultCalls(services.invoke)
      .opStatus()
      .then(
        (status) => setOp({ status, error: null }),
        (error) => setOp((current) => ({ ...current, error: errorText(error) })),
      );
  }, [services]);
  const line = op.status ? opStatusLine(op.status) : null;
  return (
    <div className="settings-cards">
      <Card title={t('settings.calendar_title')} testId="calendar">
        {CALENDAR_PROVIDERS.map((provider) => {
          const status = cal.status?.[provider.id];
          const pending = cal.pending === provider.id;
          return (
            <div key={provider.id} className="settings-row" data-provider={provider.id}>
              <span className="settings-grow">
                <strong>{provider.name}</strong>
                <span className="hint">
                  {pending
                    ? t('settings.calendar_waiting_browser')
                    : status?.connected
                      ? t('settings.calendar_connected_since', { date: status.connectedAt ? formatDate(language, 'dateShort', new Date(status.connectedAt)) : '—' })
                      : t('settings.calendar_not_connected')}
                </span>
              </span>
              {status?.connected ? (
                <button className="button small danger" onClick={() => setConfirming(provider.id)}>
                  {t('settings.calendar_disconnect')}
                </button>
              ) : (
                <button className="button small primary" disabled={cal.pending !== null} onClick={() => void calendar.connect(provider.id)}>
                  {t('settings.calendar_connect')}
                </button>
              )}
            </div>
          );
        })}
        <Failure text={cal.error} />
        {confirming && (
          <div className="settings-confirm" role="alertdialog" aria-label={t('settings.calendar_disconnect_title')}>
            <strong>{t('settings.calendar_disconnect_title')}</strong>
            <p className="hint">{t('settings.calendar_disconnect_confirm', { provider: CALENDAR_PROVIDERS.find((p) => p.id === confirming)?.name })}</p>
            <div className="settings-actions">
              <button className="button small" onClick={() => setConfirming(null)}>
                {t('common.cancel')}
              </button>
              <button
                className="button small danger"
                onClick={() => {
                  const provider = confirming;
                  setConfirming(null);
                  void calendar.disconnect(provider);
                }}
              >
                {t('settings.calendar_disconnect')}
              </button>
            </div>
          </div>
        )}
      </Card>
      <Card title={t('settings.op_title')} badge={t('settings.op_local')} testId="onepassword">
        {line && <p className="hint">{line.email ? t(line.key, { email: line.email }) : t(line.key)}</p>}
        <Failure text={op.error} />
        <button className="link-button" onClick={props.openCredentials}>
          {t('settings.op_manage_credentials')}
        </button>
      </Card>
    </div>
  );
}
