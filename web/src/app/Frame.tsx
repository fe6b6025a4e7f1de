// The signed-in frame: the navigation rail, the account menu, the banners (recording, updates), the
// meeting prompt, the recording error dialog, and one application at a time.
import * as DropdownMenu from '@radix-ui/react-dropdown-menu';
import { useQuery } from '@tanstack/react-query';
import { aiConfigSchema, aiGate, blockReasonKey, teamSchema, type AiGate } from '../apps/ai-gate';
import { useEffect, useMemo, useRef, useState } from 'react';
import { badgeText, buildRail, normaliseBadges, railSections, replaceAppId, shownApp, type AppEntry, type Badge } from '../apps/rail';
import { appRegistry } from '../apps/registry';
import { brand } from '../brand';
import { setLanguage, t, tc } from '../i18n';
import { invokeIgnored } from '../backend/invoke';
import { useBackendEvent } from '../backend/use-backend-event';
import { logger } from '../log/logging';
import { isMac } from '../platform';
import { platformNames, platformOfDetectorName } from '../recording/platforms';
import type { DesktopSettings } from '../settings/settings';
import type { Updater } from '../tray/updater-state';
import { LoadingPanel, ModalDialog, useStore } from '../ui/components';
import { AppIcon, PersonIcon } from '../apps/app-icons';
import { MeetingsScreen } from '../meetings/MeetingsScreen';
import { AgentsScreen } from '../agents/AgentsScreen';
import { AutomationsScreen } from '../activity/AutomationsScreen';
import { InboxScreen } from '../inbox/InboxScreen';
import { TodosScreen } from '../todos/TodosScreen';
import { useActivityStore, useChatSession } from './chat-wiring';
import { moduleByApp } from '../modules/catalog';
import { HomeScreen } from '../modules/HomeScreen';
import { ComplianceScreen } from '../compliance/ComplianceScreen';
import { ModuleScreen } from '../modules/ModuleScreen';
import { ContactsScreen } from '../contacts/ContactsScreen';
import { PdfToolsScreen } from '../pdf/PdfToolsScreen';
import { PdfFiles } from '../pdf/pdf-files';
import { SettingsPage } from '../settings-page/SettingsPage';
import { matchShortcut } from '../settings-page/shortcuts';
import { collapsedMembers, identityCardCache, loadIdentityCard, type IdentityCard } from './identity-card';
import type { SignedInUser } from './identity';
import type { AppState } from './session-controller';
import type { Services } from './services';
import { Assistant } from '../product-settings/ProductSettings';

type SignedIn = Extract<AppState, { kind: 'signed-in' }>;

const appsLog = logger('apps');
const initials = (text: string) => text.trim().slice(0, 2).toUpperCase();

function statusHint(status: SignedIn['wsStatus']): string {
  if (status === 'unauthorized') return t('account.session_expired');
  if (status === 'unavailable') return t('account.assistant_unavailable');
  return t('account.connection_status', { status: t(`link_status.${status}`) });
}

export function Frame(props: {
  services: Services;
  state: SignedIn;
  settings: DesktopSettings | null;
  updater: Updater;
  onSignOut: () => void;
  updateSettings: (change: Partial<DesktopSettings>) => void;
}) {
  const { services, state, settings, updater } = props;
  const items = useMemo(() => buildRail(appRegistry, brand.apps, (m) => appsLog.warn(m)), []);
  const [selected, setSelected] = useState<string | null>('qzx-meetings');
  const [expanded, setExpanded] = useState(false);
  // While the account menu is open the rail keeps its width: the menu is anchored to the rail, and a
  // rail that narrowed under the pointer on its way to the menu would move the menu away from it.
  const [menuOpen, setMenuOpen] = useState(false);
  const menuOpenRef = useRef(menuOpen);
  menuOpenRef.current = menuOpen;
  const hover = (over: boolean) => {
    if (!menuOpen) setExpanded(over);
  };
  const team = useQuery({
    queryKey: ['team', state.me.organization_id],
    queryFn: () => services.product.productGet(`/teams/${encodeURIComponent(state.me.organization_id)}/`, teamSchema),
    enabled: state.me.organization_id !== '',
    staleTime: 300_000,
  });
  const aiConfig = useQuery({ queryKey: ['zarn-config'], queryFn: () => services.product.productGet('/zarn/config/', aiConfigSchema) });
  // Without an organization the user record could not be read: the team's flags are unknown, which
  // is a failed read, not a team without AI.
  const teamUnknown = state.me.organization_id === '';
  const gate = aiGate(
    { loading: team.isPending && !teamUnknown, failed: team.isError || teamUnknown, ai: team.data?.ai_features_enabled ?? false },
    { loading: aiConfig.isPending, failed: aiConfig.isError, enabled: aiConfig.data?.enabled, consented: aiConfig.data?.consented },
  );
  useEffect(() => {
    const key = blockReasonKey(gate);
    if (key !== undefined) services.blocked.set(key === null ? null : tc(key));
  }, [gate, services]);
  const visibility = useMemo<Record<string, boolean>>(
    () => {
      const shownApps: Record<string, boolean> = {};
      if (team.isSuccess) shownApps['qzx-conformite'] = team.data.is_compliance_enabled ?? false;
      return shownApps;
    },
    [team.isSuccess, team.data],
  );
  const shown = shownApp(items, selected, visibility);
  const { top, bottom } = railSections(items, visibility);
  const inboxEnabled = top.some((item) => item.kind === 'app' && (item.entry.id === 'qzx-inbox' || item.entry.id === 'inbox'));
  const chat = useChatSession(services, state.me, inboxEnabled);
  const activity = useActivityStore();
  // Files dropped anywhere in the window go to the PDF tools.
  const pdfFiles = useMemo(() => new PdfFiles(), []);
  useBackendEvent<Array<{ path: string; name: string }>>('brand://file-drop', (entries) => {
    if (!Array.isArray(entries)) return;
    const pdfs = pdfFiles.add(entries, (path) => services.bridge.readPickedFile(path));
    if (pdfs > 0 && team.data?.is_pdf_editor_enabled) setSelected('qzx-pdf');
  });
  const phase = useStore((l) => services.controller.subscribe(l), () => services.controller.phase);
  const reason = useStore((l) => services.blocked.subscribe(l), () => services.blocked.reason);
  const update = useStore((l) => updater.subscribe(l), () => updater.state);

  // The cloud answers again: a start that could not read the user record tries once more.
  useEffect(() => {
    if (teamUnknown && state.wsStatus === 'open') void services.sessionController.readIdentityAgain();
  }, [teamUnknown, state.wsStatus, services]);

  const [badges, setBadges] = useState<Record<string, Badge[]>>({});
  useEffect(() => {
    const open = (event: Event) => setSelected(replaceAppId(String((event as CustomEvent).detail), brand.appReplacements));
    const badge = (event: Event) => {
      const detail = (event as CustomEvent<{ appId?: string; count?: unknown }>).detail;
      if (!detail?.appId) return;
      const next = normaliseBadges(detail.count);
      setBadges((current) => {
        if (JSON.stringify(current[detail.appId!] ?? []) === JSON.stringify(next)) return current;
        const copy = { ...current };
        if (next.length === 0) delete copy[detail.appId!];
        else copy[detail.appId!] = next;
        return copy;
      });
    };
    const collapse = () => {
      if (!menuOpenRef.current) setExpanded(false);
    };
    window.addEventListener('zarn:app-open', open);
    window.addEventListener('zarn:app-badge', badge);
    window.addEventListener('blur', collapse);
    return () => {
      window.removeEventListener('zarn:app-open', open);
      window.removeEventListener('zarn:app-badge', badge);
      window.removeEventListener('blur', collapse);
    };
  }, []);

  // Shortcuts outside text fields: the action bindings, then the visible applications by their keys.
  const updateSettingsRef = useRef(props.updateSettings);
  updateSettingsRef.current = props.updateSettings;
  useEffect(() => {
    const mac = isMac();
    const keydown = (event: KeyboardEvent) => {
      const apps = [...top, ...bottom].flatMap((item) => (item.kind === 'app' ? [item.entry] : []));
      const found = matchShortcut(event, { mac, meetingsShown: shown === 'qzx-meetings' || shown === 'meetings', apps });
      if (!found) return;
      event.preventDefault();
      if (found.kind === 'app') setSelected(found.appId);
      else if (found.action === 'recording.toggle') onRecordRef.current();
      else if (found.action.startsWith('theme.')) updateSettingsRef.current({ theme: found.action.slice(6) as DesktopSettings['theme'] });
      else window.dispatchEvent(new CustomEvent('zarn:day-shortcut', { detail: found.action.slice(4) }));
    };
    window.addEventListener('keydown', keydown);
    return () => window.removeEventListener('keydown', keydown);
  });

  const choose = (entry: AppEntry) => {
    if (entry.id === shown) window.dispatchEvent(new CustomEvent('zarn:app-reselect', { detail: entry.id }));
    else setSelected(entry.id);
  };

  const recordLabel =
    phase.kind === 'starting'
      ? t('nav.starting')
      : phase.kind === 'recording'
        ? t('nav.stop_recording')
        : phase.kind === 'uploading'
          ? t('nav.uploading')
          : (reason ?? t('nav.start_recording'));
  const blocked = reason !== null && phase.kind !== 'recording';
  const onRecord = () => {
    if (phase.kind === 'recording') void services.controller.stop();
    else if (!blocked) invokeIgnored(services.invoke, 'recorder_request_manual_start');
  };
  const onRecordRef = useRef(onRecord);
  onRecordRef.current = onRecord;

  const railButton = (entry: AppEntry) => {
    const own = badges[entry.id] ?? [];
    const title = tc(entry.titleKey);
    const label = own.length === 0 ? title : `${title} (${own.map((b) => (b.label ? `${b.count} ${b.label}` : String(b.count))).join(', ')})`;
    return (
      <button
        key={entry.id}
        className="rail-button"
        aria-current={entry.id === shown ? 'page' : undefined}
        aria-label={label}
        style={{ ['--section' as string]: entry.sectionColor }}
        onClick={() => choose(entry)}
        title={title}
      >
        <span className="rail-icon" aria-hidden="true">
          <AppIcon id={entry.id} />
        </span>
        <span className="rail-label">{title}</span>
        {own[0] && (
          <span className="rail-badge" data-tone={own[0].tone}>
            {badgeText(own[0].count)}
          </span>
        )}
        {own[1] && <span className="rail-badge-dot" data-tone={own[1].tone} />}
      </button>
    );
  };

  const me = state.me;
  const [switchFailed, setSwitchFailed] = useState(false);
  const switchTeam = async (membershipId: string) => {
    setSwitchFailed(false);
    try {
      const answer = await services.product.productRequest(`/memberships/${encodeURIComponent(membershipId)}/select/`, 'POST', {});
      if (answer.status < 200 || answer.status > 299) throw new Error(`select -> ${answer.status}`);
      window.location.reload();
    } catch {
      setSwitchFailed(true);
    }
  };
  const railMode = settings?.railMode ?? 'hover';
  return (
    <div className="frame">
      <div className="rail-slot">
        <nav
          className="rail"
          data-expanded={railMode === 'hover' && expanded}
          onPointerEnter={() => hover(true)}
          onPointerLeave={() => hover(false)}
        >
          <button
            className="rail-button rail-record"
            data-blocked={blocked}
            disabled={phase.kind === 'starting' || phase.kind === 'uploading'}
            onClick={onRecord}
            title={recordLabel}
            aria-label={recordLabel}
          >
            <span className="rail-icon" aria-hidden="true">
              {phase.kind === 'recording' ? '■' : '●'}
            </span>
            <span className="rail-label">{recordLabel}</span>
          </button>
          <div className="rail-divider" />
          <div className="rail-top">
            {top.map((item) => (item.kind === 'divider' ? <div key={item.key} className="rail-divider" /> : railButton(item.entry)))}
          </div>
          <div className="rail-bottom">
            {bottom.map((item) => (item.kind === 'app' ? railButton(item.entry) : null))}
            <DropdownMenu.Root
              open={menuOpen}
              onOpenChange={(open) => {
                setMenuOpen(open);
                if (!open) setExpanded(false);
              }}
            >
              <DropdownMenu.Trigger asChild>
                <button className="rail-button account-button" aria-label={t('account.menu')} title={statusHint(state.wsStatus)}>
                  <span className="avatar">{me.name || me.email ? initials(me.name || me.email) : <PersonIcon />}</span>
                  <span className="status-dot" data-state={state.wsStatus} data-testid="link-status" />
                  <span className="rail-label">{me.name || me.email}</span>
                </button>
              </DropdownMenu.Trigger>
              <DropdownMenu.Portal>
                {/* Above the account button, from its left edge: neither moves when the rail widens or narrows. */}
                <DropdownMenu.Content className="menu" side="top" align="start" sideOffset={6} collisionPadding={8}>
                  {(me.organizations?.length ?? 0) > 1 ? (
                    <>
                      <div className="menu-label">{me.organization_name}</div>
                      <div className="menu-label">{me.email || me.user_id}</div>
                    </>
                  ) : (
                    <IdentityCardView services={services} me={me} />
                  )}
                  {(me.organizations?.length ?? 0) > 1 &&
                    me.organizations!
                      .filter((organization) => !organization.current)
                      .map((organization) => (
                        <DropdownMenu.Item key={organization.id} className="menu-item" onSelect={() => void switchTeam(organization.id)}>
                          {t('account.switch_to', { name: organization.name })}
                        </DropdownMenu.Item>
                      ))}
                  {switchFailed && (
                    <div className="menu-alert" role="alert">
                      {t('account.switch_failed')}
                    </div>
                  )}
                  {state.wsStatus === 'unauthorized' && (
                    <div className="menu-alert" role="alert">
                      {t('account.session_expired')}
                    </div>
                  )}
                  <DropdownMenu.Item className="menu-item" onSelect={() => window.dispatchEvent(new Event('zarn:check-updates'))}>
                    {t('update.check')}
                  </DropdownMenu.Item>
                  <DropdownMenu.Item className="menu-item" onSelect={() => setLanguage('en')}>
                    {t('account.language_en')}
                  </DropdownMenu.Item>
                  <DropdownMenu.Item className="menu-item" onSelect={() => setLanguage('fr')}>
                    {t('account.language_fr')}
                  </DropdownMenu.Item>
                  <DropdownMenu.Item className="menu-item" onSelect={props.onSignOut}>
                    {t('account.sign_out')}
                  </DropdownMenu.Item>
                </DropdownMenu.Content>
              </DropdownMenu.Portal>
            </DropdownMenu.Root>
          </div>
        </nav>
      </div>
      <div className="content">
        <UpdateBanner updater={updater} state={update} />
        <MeetingPrompt services={services} settings={settings} blocked={reason !== null} />
        {shown === 'qzx-meetings' || shown === 'meetings' ? (
          gate === 'ready' ? (
            <MeetingsScreen services={services} organizationId={state.me.organization_id} userId={state.me.user_id} />
          ) : (
            <AiGatePanel
              gate={gate}
              retry={() => {
                if (teamUnknown) void services.sessionController.readIdentityAgain();
                if (team.isError) void team.refetch();
                if (aiConfig.isError) void aiConfig.refetch();
              }}
            />
          )
        ) : shown === 'qzx-agents' || shown === 'agents' || shown === 'qzx-inbox' || shown === 'inbox' ? (
          gate !== 'ready' ? (
            <AiGatePanel gate={gate} retry={() => void (team.isError ? team.refetch() : aiConfig.refetch())} />
          ) : shown.endsWith('agents') ? (
            <AgentsScreen chat={chat} />
          ) : (
            <InboxScreen chat={chat} />
          )
        ) : shown === 'todos' ? (
          <TodosScreen api={services.edgeApi} />
        ) : shown === 'activity' ? (
          <AutomationsScreen api={services.edgeApi} activity={activity} />
        ) : shown === 'qzx-home' ? (
          <HomeScreen services={services} name={state.me.name ?? state.me.email} team={team.data} teamId={state.me.organization_id} />
        ) : shown === 'qzx-pdf' ? (
          team.data && !team.data.is_pdf_editor_enabled ? (
            <div className="placeholder-app">{tc('module_not_enabled')}</div>
          ) : (
            <PdfToolsScreen services={services} files={pdfFiles} />
          )
        ) : shown === 'qzx-conformite' ? (
          <ComplianceScreen services={services} userId={state.me.user_id} />
        ) : shown === 'qzx-contacts' ? (
          <ContactsScreen services={services} module={moduleByApp.get(shown)!} team={team.data} teamId={state.me.organization_id} />
        ) : moduleByApp.has(shown) ? (
          <ModuleScreen key={shown} services={services} module={moduleByApp.get(shown)!} team={team.data} teamId={state.me.organization_id} />
        ) : shown === 'qzx-assistant' ? (
          <div className="settings-cards">
            <Assistant services={services} team={team.data} />
          </div>
        ) : shown === 'qzx-settings' || shown === 'settings' ? (
          <SettingsPage
            services={services}
            state={state}
            settings={settings}
            update={props.updateSettings}
            apps={[...top, ...bottom].flatMap((item) => (item.kind === 'app' ? [item.entry] : []))}
            onSignOut={props.onSignOut}
            team={team.data}
          />
        ) : (
          <div className="placeholder-app">{tc('module_not_here')}</div>
        )}
      </div>
      <RecordingErrorDialog services={services} />
    </div>
  );
}

function AiGatePanel({ gate, retry }: { gate: AiGate; retry: () => void }) {
  const openAssistant = () => window.dispatchEvent(new CustomEvent('qzx-settings:open-section', { detail: { section: 'assistant' } }));
  if (gate === 'loading') return <LoadingPanel />;
  return (
    <div className="placeholder-app" data-ai-gate={gate}>
      <div style={{ display: 'flex', flexDirection: 'column', gap: 10, alignItems: 'center', maxWidth: 420 }}>
        {gate === 'disabled' && (
          <>
            <strong>{tc('ui_ai_disabled')}</strong>
            <span>{tc('meetings_ai_off_what')}</span>
            <span>{tc('ui_ai_disabled_hint')}</span>
          </>
        )}
        {gate === 'error' && (
          <>
            <strong>{tc('ui_load_error')}</strong>
            <button className="button small" onClick={retry}>
              {tc('app_retry')}
            </button>
          </>
        )}
        {gate === 'off' && (
          <>
            <strong>{tc('ui_ai_off')}</strong>
            <span>{tc('meetings_ai_off_what')}</span>
            <button className="button primary small" onClick={openAssistant}>
              {tc('ui_ai_off_action')}
            </button>
            <span>{tc('ui_ai_off_hint')}</span>
          </>
        )}
        {gate === 'consent' && (
          <>
            <strong>{tc('ui_ai_consent')}</strong>
            <span>{tc('meetings_ai_off_what')}</span>
            <button className="button primary small" onClick={openAssistant}>
              {tc('ui_ai_consent_action')}
            </button>
          </>
        )}
      </div>
    </div>
  );
}

function UpdateBanner({ updater, state }: { updater: Updater; state: Updater['state'] }) {
  if (state.phase === 'hidden') return null;
  const title =
    state.phase === 'uptodate'
      ? t('update.up_to_date')
      : state.phase === 'checking'
        ? t('update.checking')
        : state.hasUpdate
          ? t('update.available')
          : t('update.check_failed');
  let subtitle = '';
  if (state.phase === 'error') subtitle = state.error;
  else if (state.phase === 'uptodate') subtitle = state.version ? t('update.up_to_date_sub', { version: state.version }) : '';
  else if (state.needsManualRestart) subtitle = t('update.restart_needed');
  else if (state.hasUpdate) subtitle = state.inPlace ? t('update.version_ready', { version: state.version }) : t('update.download_hint', { version: state.version });
  const action = state.hasUpdate && !state.needsManualRestart && (state.phase === 'available' || state.phase === 'downloading');
  return (
    <div className="banner" data-tone={state.phase === 'error' ? 'error' : undefined} data-update-phase={state.phase} role="status">
      <div className="banner-text">
        <span className="banner-title">{title}</span>
        {subtitle && <span className="hint">{subtitle}</span>}
      </div>
      {action && (
        <button className="button primary small" disabled={state.phase === 'downloading'} onClick={() => void updater.act()}>
          {state.phase === 'downloading' ? t('update.downloading') : state.inPlace ? t('update.action') : t('update.download')}
        </button>
      )}
      <button className="button small" onClick={() => updater.close()} aria-label={t('common.dismiss')}>
        ✕
      </button>
    </div>
  );
}

function MeetingPrompt({ services, settings, blocked }: { services: Services; settings: DesktopSettings | null; blocked: boolean }) {
  const [meeting, setMeeting] = useState<{ platform: string; title: string | null } | null>(null);
  const phase = useStore((l) => services.controller.subscribe(l), () => services.controller.phase);
  const idle = phase.kind === 'idle' || phase.kind === 'error';
  useEffect(() => {
    services
      .invoke<{ active?: boolean; platform?: string | null; title?: string | null }>('detector_snapshot')
      .then(
        (snapshot) => {
          if (snapshot?.active && snapshot.platform && (services.controller.phase.kind === 'idle' || services.controller.phase.kind === 'error'))
            setMeeting({ platform: snapshot.platform, title: snapshot.title ?? null });
        },
        () => invokeIgnored(services.invoke, 'detector_log', { msg: '[detector] snapshot failed' }),
      );
  }, [services]);
  useEffect(() => {
    if (!idle) setMeeting(null);
  }, [idle]);
  useBackendEvent<{ platform?: string | null; title?: string | null }>('meeting:detected', (event) => {
    if (event?.platform) setMeeting({ platform: event.platform, title: event.title ?? null });
  });
  useBackendEvent('meeting:ended', () => setMeeting(null));
  if (!meeting || settings?.autoRecord || blocked) return null;
  const platform = platformOfDetectorName(meeting.platform);
  const name = platformNames[platform].name ?? meeting.platform;
  return (
    <div className="banner" data-tone="live" role="alert">
      <div className="banner-text">
        <span className="banner-title">{t('meeting.detected', { platform: name })}</span>
        <span className="hint">{t('meeting.record_prompt')}</span>
      </div>
      <button
        className="button primary small"
        onClick={() => {
          void services.controller.record(meeting.title, platform);
          setMeeting(null);
        }}
      >
        {t('meeting.record')}
      </button>
      <button
        className="button small"
        onClick={() => {
          setMeeting(null);
          invokeIgnored(services.invoke, 'recorder_bar_hide');
        }}
      >
        {t('meeting.ignore')}
      </button>
    </div>
  );
}

function RecordingErrorDialog({ services }: { services: Services }) {
  const phase = useStore((l) => services.controller.subscribe(l), () => services.controller.phase);
  if (phase.kind !== 'error') return null;
  const permission = phase.message.includes('screen-recording-permission-denied:');
  return (
    <ModalDialog open title={permission ? t('recording.permission_title') : phase.action ? t('detail.action_failed_title') : t('recording.failed_title')} onClose={() => services.controller.dismissError()}>
      <p className="hint">{permission ? t('recording.permission_body') : phase.message}</p>
      <div className="dialog-actions">
        {permission && (
          <button
            className="button"
            onClick={() => services.invoke('open_screen_recording_settings').catch((error) => console.warn(error))}
          >
            {t('recording.open_settings')}
          </button>
        )}
        <button className="button primary" onClick={() => services.controller.dismissError()}>
          {t('common.dismiss')}
        </button>
      </div>
    </ModalDialog>
  );
}

// One card per user for the window's life.
let cachedCard: ((me: SignedInUser) => Promise<IdentityCard>) | null = null;

function IdentityCardView({ services, me }: { services: Services; me: SignedInUser }) {
  const [card, setCard] = useState<IdentityCard | null>(null);
  const [openTeam, setOpenTeam] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    cachedCard ??= identityCardCache((user) => loadIdentityCard(services.edgeApi, user));
    void cachedCard(me).then((value) => live && setCard(value));
    return () => {
      live = false;
    };
  }, [services, me]);
  if (!card) return <div className="menu-label">{t('auth.signed_in_as', { email: me.email || me.user_id })}</div>;
  const organizationLine = [card.standing ? t(`identity.standing_${card.standing}`) : null, card.memberCount !== null ? t('identity.members', { count: card.memberCount }) : null]
    .filter(Boolean)
    .join(' · ');
  return (
    <div className="identity-card" data-testid="identity-card">
      <div className="identity-profile">
        <span className="avatar">{initials(card.name || '?')}</span>
        <span>
          <b>{card.name}</b>
          <br />
          <span className="item-meta">{card.secondLine}</span>
        </span>
        {card.presence && (
          <span className="presence" data-presence={card.presence} title={t(`identity.status_${card.presence}`)}>
            {t(`identity.status_${card.presence}`)}
          </span>
        )}
      </div>
      {card.organizationName && (
        <div className="identity-org">
          <b>{card.organizationName}</b>
          {organizationLine && <span className="item-meta"> · {organizationLine}</span>}
        </div>
      )}
      {card.teams !== null && (
        <div className="identity-teams">
          <span className="item-meta">{t('identity.teams')}</span>
          {card.teams.length === 0 && <div className="hint">{t('identity.no_team')}</div>}
          {card.teams.map((team) => {
            const members = team.members ?? [];
            const { shown, more } = collapsedMembers(members);
            const expanded = openTeam === team.id;
            return (
              <div key={team.id} className="identity-team">
                <button className="link-button" aria-expanded={expanded} onClick={() => setOpenTeam(expanded ? null : team.id)}>
                  {expanded ? '▾' : '▸'} {team.name}
                </button>
                {expanded ? (
                  <ul className="plain-list">
                    {members.map((member) => (
                      <li key={member.id}>
                        {member.name}
                        {member.lead && <span className="chip">{t('identity.team_lead')}</span>}
                      </li>
                    ))}
                  </ul>
                ) : (
                  <span className="identity-avatars">
                    {shown.map((member) => (
                      <span key={member.id} className="avatar small" title={member.name}>
                        {initials(member.name || '?')}
                      </span>
                    ))}
                    {more > 0 && <span className="item-meta">+{more}</span>}
                  </span>
                )}
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}
