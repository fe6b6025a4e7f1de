// The product's settings sections (account, team, connections) and the application group's
// conversation alignment card, each section with its own load error and its failed writes shown.
import { useMutation, useQuery, useQueryClient, type UseQueryResult } from '@tanstack/react-query';
import { useEffect, useState, type ReactNode } from 'react';
import type { Team } from '../apps/ai-gate';
import type { Services } from '../app/services';
import { tc } from '../i18n';
import { opener } from '../ipc';
import { LoadError, LoadingPanel } from '../ui/components';
import { failureText } from '../modules/failure-text';
import { browserStores, oneOf, readView, writeView, type ViewStoreRule } from '../modules/view-state';
import { Card, Failure } from '../settings-page/parts';
import {
  accountSchema,
  ALIGNMENTS,
  badOpeningDays,
  connectionSchema,
  emailChangeProblem,
  equisoftSyncSchema,
  facebookPagesSchema,
  groupSections,
  invitationsSchema,
  MEMBERSHIP_TYPES,
  membershipsSchema,
  mergeEquisoftSync,
  normalisePreferences,
  OPERATION_TRANSITIONS,
  operationPreferencesSchema,
  partnershipsSchema,
  partnersSchema,
  readOpeningHours,
  REMINDER_PREFERENCES,
  sharepointSitesSchema,
  teamSettingsSchema,
  WEEKDAYS,
  type EquisoftSync,
  type Group,
  type OpeningHours,
} from './sections';

const q = encodeURIComponent;
type Ctx = { services: Services; team: Team | undefined; teamId: string };

export const alignmentStore: ViewStoreRule<'team' | 'mine'> = { key: 'qzx.conversations.alignment', fallback: 'team', valid: oneOf(...ALIGNMENTS) };

/** The default conversation alignment: the team's conversations or the user's own. */
export function AlignmentCard({ teamId }: { teamId: string }) {
  const [value, setValue] = useState(() => readView(alignmentStore, teamId, browserStores()));
  return (
    <Card title={tc('settings_alignment_title')} testId="alignment">
      <div className="settings-row" role="radiogroup" aria-label={tc('settings_alignment_title')}>
        {ALIGNMENTS.map((option) => (
          <button
            key={option}
            className="button small"
            aria-pressed={value === option}
            onClick={() => {
              setValue(option);
              writeView(alignmentStore, teamId, option, browserStores());
            }}
          >
            {tc(`settings_alignment_${option}`)}
          </button>
        ))}
      </div>
    </Card>
  );
}

/** One group's sections as sub-tabs. */
export function ProductGroup(props: Ctx & { group: Group; section: string | null; setSection: (section: string) => void }) {
  const sections = groupSections(props.group, props.team);
  const shown = sections.find((s) => s.id === props.section) ?? sections[0];
  if (!shown) return <div className="placeholder-app">{tc('module_not_enabled')}</div>;
  return (
    <div className="product-settings" data-group={props.group}>
      <div className="tabs sub-tabs" role="tablist">
        {sections.map((s) => (
          <button key={s.id} role="tab" className="tab" aria-selected={s.id === shown.id} onClick={() => props.setSection(s.id)}>
            {tc(s.titleKey)}
          </button>
        ))}
      </div>
      <div className="settings-cards" data-section={shown.id}>
        {shown.id === 'profile' && <Profile {...props} />}
        {shown.id === 'notifications' && <Notifications {...props} />}
        {shown.id === 'team' && <TeamSection {...props} />}
        {shown.id === 'members' && <Members {...props} />}
        {shown.id === 'partners' && <Partners {...props} />}
        {shown.id === 'sharepoint' && <SharePoint {...props} />}
        {shown.id === 'facebook' && <Facebook {...props} />}
        {shown.id === 'equisoft' && <Equisoft {...props} />}
      </div>
    </div>
  );
}

/** A read's three states: its own error with a retry, a wait, or the content. */
function Loaded<T>({ read, children }: { read: UseQueryResult<T>; children: (data: T) => ReactNode }) {
  if (read.isPending) return <LoadingPanel />;
  if (read.isError) return <LoadError text={tc('ui_load_error')} onRetry={() => void read.refetch()} />;
  return <>{children(read.data)}</>;
}

/** A write with its failure text and an optional refresh of `keys` after it. */
function useWrite<A>(run: (arg: A) => Promise<unknown>, keys: unknown[][] = []) {
  const client = useQueryClient();
  const [failure, setFailure] = useState<string | null>(null);
  const [done, setDone] = useState(false);
  const mutation = useMutation({
    mutationFn: run,
    onMutate: () => setDone(false),
    onSuccess: () => {
      setFailure(null);
      setDone(true);
      for (const queryKey of keys) void client.invalidateQueries({ queryKey });
    },
    onError: (error) => setFailure(failureText(error)),
  });
  return { run: (arg: A) => mutation.mutate(arg), pending: mutation.isPending, failure, done, fail: setFailure };
}

const ACCOUNT = ['settings', 'account'];

function Profile({ services }: Ctx) {
  const account = useQuery({ queryKey: ACCOUNT, queryFn: () => services.product.productGet('/accounts/self/', accountSchema) });
  return <Loaded read={account}>{(data) => <ProfileForm services={services} account={data} />}</Loaded>;
}

function ProfileForm({ services, account }: { services: Services; account: { email: string; first_name?: string | null; last_name?: string | null } }) {
  const [first, setFirst] = useState(account.first_name ?? '');
  const [last, setLast] = useState(account.last_name ?? '');
  const save = useWrite(() => services.product.productSend('PATCH', '/accounts/self/', { first_name: first.trim(), last_name: last.trim() }, accountSchema), [ACCOUNT]);
  const [email, setEmail] = useState('');
  const [code, setCode] = useState('');
  const [asked, setAsked] = useState<string | null>(null);
  const request = useWrite(async (next: string) => {
    await services.product.productSend('POST', '/accounts/self/email/request-change/', { new_email: next });
    setAsked(next);
  });
  const confirm = useWrite(async () => {
    await services.product.productSend('POST', '/accounts/self/email/confirm-change/', { code: code.trim() });
    setAsked(null);
    setEmail('');
    setCode('');
  }, [ACCOUNT]);
  const problem = email.trim() === '' ? null : emailChangeProblem(account.email, email);
  return (
    <>
      <Card title={tc('settings_section_profile')} testId="profile">
        <form
          className="settings-form"
          onSubmit={(event) => {
            event.preventDefault();
            save.run(undefined);
          }}
        >
          <label className="field">
            <span>{tc('contact_first_name')}</span>
            <input className="text-input" value={first} onChange={(event) => setFirst(event.target.value)} />
          </label>
          <label className="field">
            <span>{tc('contact_last_name')}</span>
            <input className="text-input" value={last} onChange={(event) => setLast(event.target.value)} />
          </label>
          <Failure text={save.failure} />
          <div className="settings-actions">
            <button type="submit" className="button small primary" disabled={save.pending}>
              {tc('ui_save')}
            </button>
            {save.done && <span className="hint">{tc('settings_saved')}</span>}
          </div>
        </form>
      </Card>
      <Card title={tc('settings_email_title')} testId="email">
        <p className="hint">{account.email}</p>
        {asked === null ? (
          <form
            className="settings-form"
            onSubmit={(event) => {
              event.preventDefault();
              if (email.trim() !== '' && !problem) request.run(email.trim());
            }}
          >
            <label className="field">
              <span>{tc('settings_email_new')}</span>
              <input className="text-input" type="email" value={email} onChange={(event) => setEmail(event.target.value)} />
            </label>
            {problem && <p className="hint">{tc(problem)}</p>}
            <Failure text={request.failure} />
            <button type="submit" className="button small" disabled={request.pending || email.trim() === '' || problem !== null}>
              {tc('settings_email_send_code')}
            </button>
          </form>
        ) : (
          <form
            className="settings-form"
            onSubmit={(event) => {
              event.preventDefault();
              if (code.trim() !== '') confirm.run(undefined);
            }}
          >
            <p className="hint">{tc('settings_email_code_sent', { email: asked })}</p>
            <label className="field">
              <span>{tc('login_code')}</span>
              <input className="text-input" inputMode="numeric" autoComplete="one-time-code" value={code} onChange={(event) => setCode(event.target.value)} />
            </label>
            <Failure text={confirm.failure} />
            <div className="settings-actions">
              <button type="button" className="button small" onClick={() => setAsked(null)}>
                {tc('ui_cancel')}
              </button>
              <button type="submit" className="button small primary" disabled={confirm.pending || code.trim() === ''}>
                {tc('settings_email_confirm')}
              </button>
            </div>
          </form>
        )}
      </Card>
    </>
  );
}

const OP_PREFS = ['settings', 'operation-notifications'];

function Notifications({ services, team }: Ctx) {
  const account = useQuery({ queryKey: ACCOUNT, queryFn: () => services.product.productGet('/accounts/self/', accountSchema) });
  const save = useWrite((change: Record<string, unknown>) => services.product.productSend('PATCH', '/accounts/self/', change, accountSchema), [ACCOUNT]);
  return (
    <>
      <Card title={tc('settings_section_notifications')} testId="notifications">
        <Loaded read={account}>
          {(data) => (
            <>
              <label className="settings-check">
                <input type="checkbox" checked={data.enable_email_notifications ?? false} disabled={save.pending} onChange={(event) => save.run({ enable_email_notifications: event.target.checked })} />
                <span>{tc('settings_email_notifications')}</span>
              </label>
              <label className="field settings-narrow">
                <span>{tc('settings_email_reminders')}</span>
                <select value={data.email_reminder_preference ?? 'never'} disabled={save.pending} onChange={(event) => save.run({ email_reminder_preference: event.target.value })}>
                  {REMINDER_PREFERENCES.map((option) => (
                    <option key={option} value={option}>
                      {tc(`settings_reminders_${option}`)}
                    </option>
                  ))}
                </select>
              </label>
              <Failure text={save.failure} />
            </>
          )}
        </Loaded>
      </Card>
      {team?.is_operation_support_activated && <OperationNotifications services={services} />}
    </>
  );
}

function OperationNotifications({ services }: { services: Services }) {
  const prefs = useQuery({ queryKey: OP_PREFS, queryFn: () => services.product.productGet('/operation-notification-preferences/', operationPreferencesSchema) });
  const save = useWrite((next: Parameters<typeof normalisePreferences>[0]) => services.product.productSend('PUT', '/operation-notification-preferences/', normalisePreferences(next)), [OP_PREFS]);
  return (
    <Card title={tc('settings_operation_notifications')} testId="operation-notifications">
      <Loaded read={prefs}>
        {(data) => (
          <>
            <label className="settings-check">
              <input type="checkbox" checked={data.enabled} disabled={save.pending} onChange={(event) => save.run({ ...data, enabled: event.target.checked })} />
              <span>{tc('settings_operation_notifications_on')}</span>
            </label>
            <label className="field settings-narrow">
              <span>{tc('settings_digest_hours')}</span>
              <input
                className="text-input"
                type="number"
                min={0}
                max={168}
                defaultValue={data.digest_frequency_hours ?? 0}
                onBlur={(event) => save.run({ ...data, digest_frequency_hours: Number(event.target.value) })}
              />
            </label>
            <div className="settings-row">
              {OPERATION_TRANSITIONS.map((transition) => (
                <label key={transition} className="settings-check">
                  <input
                    type="checkbox"
                    checked={(data.transitions ?? []).includes(transition)}
                    disabled={save.pending || !data.enabled}
                    onChange={(event) =>
                      save.run({ ...data, transitions: event.target.checked ? [...(data.transitions ?? []), transition] : (data.transitions ?? []).filter((t) => t !== transition) })
                    }
                  />
                  <span>{tc(`settings_transition_${transition}`)}</span>
                </label>
              ))}
            </div>
            <Failure text={save.failure} />
          </>
        )}
      </Loaded>
    </Card>
  );
}

function TeamSection({ services, teamId }: Ctx) {
  const key = ['settings', 'team', teamId];
  const team = useQuery({ queryKey: key, queryFn: () => services.product.productGet(`/teams/${q(teamId)}/`, teamSettingsSchema) });
  return <Loaded read={team}>{(data) => <TeamForm services={services} teamId={teamId} data={data} queryKey={key} />}</Loaded>;
}

function TeamForm({ services, teamId, data, queryKey }: { services: Services; teamId: string; data: ReturnType<typeof teamSettingsSchema.parse>; queryKey: unknown[] }) {
  const [name, setName] = useState(data.name);
  const [hours, setHours] = useState<OpeningHours>(() => readOpeningHours(data.opening_hours));
  const [delay, setDelay] = useState(String(data.reminder_delay_hours ?? ''));
  const [autoAnswer, setAutoAnswer] = useState(data.out_of_hours_auto_answer ?? false);
  const [message, setMessage] = useState(data.out_of_hours_message ?? '');
  const bad = badOpeningDays(hours);
  const save = useWrite(
    () =>
      services.product.productSend(
        'PATCH',
        `/teams/${q(teamId)}/`,
        {
          name: name.trim(),
          opening_hours: hours,
          reminder_delay_hours: delay.trim() === '' ? null : Math.max(0, Math.round(Number(delay))),
          out_of_hours_auto_answer: autoAnswer,
          out_of_hours_message: message,
        },
        teamSettingsSchema,
      ),
    [queryKey, ['team']],
  );
  const logo = useWrite(async () => {
    const [file] = await services.bridge.pickFiles([{ name: tc('settings_team_logo'), extensions: ['png', 'jpg', 'jpeg', 'svg'] }], tc('settings_team_logo'));
    if (file) await services.product.productUpload(`/teams/${q(teamId)}/`, {}, [{ field: 'logo', filename: file.name, path: file.path }], undefined, 'PATCH');
  }, [queryKey, ['team']]);
  const day = (weekday: (typeof WEEKDAYS)[number], change: Partial<OpeningHours[typeof weekday]>) => setHours({ ...hours, [weekday]: { ...hours[weekday], ...change } });
  return (
    <>
      <Card title={tc('settings_section_team')} testId="team">
        <div className="settings-row">
          {data.logo && <img className="team-logo" src={data.logo} alt="" width={40} height={40} />}
          <button className="button small" disabled={logo.pending} onClick={() => logo.run(undefined)}>
            {tc('settings_team_logo')}
          </button>
        </div>
        <Failure text={logo.failure} />
        <label className="field settings-narrow">
          <span>{tc('settings_team_name')}</span>
          <input className="text-input" value={name} onChange={(event) => setName(event.target.value)} />
        </label>
      </Card>
      <Card title={tc('settings_opening_hours')} testId="opening-hours">
        <table className="opening-hours">
          <tbody>
            {WEEKDAYS.map((weekday) => (
              <tr key={weekday} data-day={weekday} data-bad={bad.includes(weekday) || undefined}>
                <th scope="row">
                  <label>
                    <input type="checkbox" checked={hours[weekday].open} onChange={(event) => day(weekday, { open: event.target.checked })} /> {tc(`settings_day_${weekday}`)}
                  </label>
                </th>
                <td>
                  <input type="time" aria-label={tc('settings_opens_at', { day: tc(`settings_day_${weekday}`) })} value={hours[weekday].start} disabled={!hours[weekday].open} onChange={(event) => day(weekday, { start: event.target.value })} />
                </td>
                <td>
                  <input type="time" aria-label={tc('settings_closes_at', { day: tc(`settings_day_${weekday}`) })} value={hours[weekday].end} disabled={!hours[weekday].open} onChange={(event) => day(weekday, { end: event.target.value })} />
                </td>
              </tr>
            ))}
          </tbody>
        </table>
        {bad.length > 0 && <p className="settings-error">{tc('settings_hours_invalid')}</p>}
        <label className="field settings-narrow">
          <span>{tc('settings_reminder_delay')}</span>
          <input className="text-input" type="number" min={0} value={delay} onChange={(event) => setDelay(event.target.value)} />
        </label>
        <label className="settings-check">
          <input type="checkbox" checked={autoAnswer} onChange={(event) => setAutoAnswer(event.target.checked)} />
          <span>{tc('settings_auto_answer')}</span>
        </label>
        {autoAnswer && (
          <label className="field">
            <span>{tc('settings_auto_answer_message')}</span>
            <textarea className="text-input" value={message} onChange={(event) => setMessage(event.target.value)} />
          </label>
        )}
        <Failure text={save.failure} />
        <div className="settings-actions">
          <button className="button small primary" disabled={save.pending || bad.length > 0 || name.trim() === ''} onClick={() => save.run(undefined)}>
            {tc('ui_save')}
          </button>
          {save.done && <span className="hint">{tc('settings_saved')}</span>}
        </div>
      </Card>
    </>
  );
}

const MEMBERS = ['settings', 'memberships'];
const INVITES = ['settings', 'invitations'];

function Members({ services }: Ctx) {
  const members = useQuery({ queryKey: MEMBERS, queryFn: () => services.product.productGet('/memberships/', membershipsSchema) });
  const invites = useQuery({ queryKey: INVITES, queryFn: () => services.product.productGet('/team-invitations/', invitationsSchema) });
  const change = useWrite(({ id, type }: { id: string; type: string }) => services.product.productSend('PATCH', `/memberships/${q(id)}/`, { type }), [MEMBERS]);
  const remove = useWrite((id: string) => services.product.productSend('DELETE', `/memberships/${q(id)}/`), [MEMBERS]);
  const [email, setEmail] = useState('');
  const invite = useWrite(async (address: string) => {
    await services.product.productSend('POST', '/team-invitations/', { email: address, type: 'member' });
    setEmail('');
  }, [INVITES]);
  const resend = useWrite((id: string) => services.product.productSend('POST', `/team-invitations/${q(id)}/resend/`, {}), [INVITES]);
  const revoke = useWrite((id: string) => services.product.productSend('DELETE', `/team-invitations/${q(id)}/`), [INVITES]);
  const problem = email.trim() === '' ? null : emailChangeProblem('', email);
  return (
    <>
      <Card title={tc('settings_section_members')} testId="members">
        <Loaded read={members}>
          {(list) => (
            <ul className="plain-list settings-list">
              {list.map((m) => (
                <li key={m.id} className="settings-row">
                  <span className="settings-grow">
                    {[m.user?.first_name, m.user?.last_name].filter(Boolean).join(' ') || m.user?.email}
                    <span className="hint"> {m.user?.email}</span>
                  </span>
                  <select aria-label={tc('settings_member_role')} value={m.type} onChange={(event) => change.run({ id: m.id, type: event.target.value })}>
                    {MEMBERSHIP_TYPES.map((type) => (
                      <option key={type} value={type}>
                        {tc(`settings_role_${type}`)}
                      </option>
                    ))}
                  </select>
                  <button className="link-button" onClick={() => window.confirm(tc('ui_confirm')) && remove.run(m.id)}>
                    {tc('ui_delete')}
                  </button>
                </li>
              ))}
            </ul>
          )}
        </Loaded>
        <Failure text={change.failure ?? remove.failure} />
      </Card>
      <Card title={tc('settings_invitations')} testId="invitations">
        <form
          className="settings-row"
          onSubmit={(event) => {
            event.preventDefault();
            if (email.trim() !== '' && !problem) invite.run(email.trim());
          }}
        >
          <input className="text-input settings-grow" type="email" aria-label={tc('settings_invite_email')} placeholder={tc('settings_invite_email')} value={email} onChange={(event) => setEmail(event.target.value)} />
          <button type="submit" className="button small primary" disabled={invite.pending || email.trim() === '' || problem !== null}>
            {tc('settings_invite')}
          </button>
        </form>
        {problem && <p className="hint">{tc(problem)}</p>}
        <Failure text={invite.failure ?? resend.failure ?? revoke.failure} />
        <Loaded read={invites}>
          {(list) => (
            <ul className="plain-list settings-list">
              {list.map((i) => (
                <li key={i.id} className="settings-row">
                  <span className="settings-grow">{i.email}</span>
                  {i.status && <span className="chip">{i.status.replace(/_/g, ' ')}</span>}
                  <button className="link-button" onClick={() => resend.run(i.id)}>
                    {tc('settings_invite_resend')}
                  </button>
                  <button className="link-button" onClick={() => revoke.run(i.id)}>
                    {tc('ui_delete')}
                  </button>
                </li>
              ))}
            </ul>
          )}
        </Loaded>
      </Card>
    </>
  );
}

function Partners({ services, teamId }: Ctx) {
  const key = ['settings', 'partnerships', teamId];
  const partnerships = useQuery({ queryKey: key, queryFn: () => services.product.productGet(`/teams/${q(teamId)}/partnerships/`, partnershipsSchema) });
  const [domain, setDomain] = useState('');
  const found = useQuery({
    queryKey: ['settings', 'partners', domain.trim()],
    enabled: domain.trim().length > 2,
    queryFn: () => services.product.productGet(`/partners/?domain=${q(domain.trim())}`, partnersSchema),
  });
  const link = useWrite((partner: string) => services.product.productSend('POST', `/teams/${q(teamId)}/link-distributor/`, { partner }), [key]);
  const deactivate = useWrite((p: string) => services.product.productSend('POST', `/teams/${q(teamId)}/partnerships/${q(p)}/deactivate/`, {}), [key]);
  return (
    <Card title={tc('settings_section_partners')} testId="partners">
      <Loaded read={partnerships}>
        {(list) =>
          list.length === 0 ? (
            <p className="hint">{tc('settings_partners_none')}</p>
          ) : (
            <ul className="plain-list settings-list">
              {list.map((p) => (
                <li key={p.id} className="settings-row">
                  <span className="settings-grow">
                    {p.partner.name} <span className="hint">{p.partner.domain}</span>
                  </span>
                  {p.is_active === false ? (
                    <span className="chip">{tc('settings_partner_inactive')}</span>
                  ) : (
                    <button className="link-button" onClick={() => window.confirm(tc('ui_confirm')) && deactivate.run(p.id)}>
                      {tc('settings_partner_deactivate')}
                    </button>
                  )}
                </li>
              ))}
            </ul>
          )
        }
      </Loaded>
      <label className="field">
        <span>{tc('settings_partner_find')}</span>
        <input className="text-input" value={domain} placeholder="example.com" onChange={(event) => setDomain(event.target.value)} />
      </label>
      {found.isError && <LoadError text={tc('ui_load_error')} onRetry={() => void found.refetch()} />}
      {(found.data ?? []).map((partner) => (
        <div key={partner.id} className="settings-row">
          <span className="settings-grow">{partner.name}</span>
          <button className="button small" disabled={link.pending} onClick={() => link.run(partner.id)}>
            {tc('settings_partner_link')}
          </button>
        </div>
      ))}
      <Failure text={link.failure ?? deactivate.failure} />
    </Card>
  );
}

/** A connection through the browser: its state, connect (the authorisation page), disconnect. */
function Connection(props: { services: Services; name: string; authPath: string; connectPath?: string; disconnect: () => Promise<unknown>; children?: (connected: boolean) => ReactNode }) {
  const key = ['settings', 'connection', props.name];
  const state = useQuery({ queryKey: key, queryFn: () => props.services.product.productGet(props.authPath, connectionSchema) });
  const connect = useWrite(async () => {
    const answer = await props.services.product.productGet(props.connectPath ?? props.authPath, connectionSchema);
    if (!answer.authorize_url || !/^https:\/\//i.test(answer.authorize_url)) throw new Error(tc('ui_error_generic'));
    await opener.openUrl(answer.authorize_url);
  });
  const disconnect = useWrite(props.disconnect, [key]);
  return (
    <Card title={tc(`settings_section_${props.name}`)} testId={props.name}>
      <Loaded read={state}>
        {(data) => (
          <>
            <div className="settings-row">
              <span className="settings-grow" data-connected={data.connected}>
                {data.connected ? tc('settings_connected_as', { account: data.account ?? '' }) : tc('settings_not_connected')}
              </span>
              {data.connected ? (
                <button className="button small" disabled={disconnect.pending} onClick={() => window.confirm(tc('ui_confirm')) && disconnect.run(undefined)}>
                  {tc('settings_disconnect')}
                </button>
              ) : (
                <button className="button small primary" disabled={connect.pending} onClick={() => connect.run(undefined)}>
                  {tc('settings_connect')}
                </button>
              )}
              {!data.connected && (
                <button className="link-button" onClick={() => void state.refetch()}>
                  {tc('settings_check_again')}
                </button>
              )}
            </div>
            {props.children?.(data.connected)}
          </>
        )}
      </Loaded>
      <Failure text={connect.failure ?? disconnect.failure} />
    </Card>
  );
}

function SharePoint({ services }: Ctx) {
  return (
    <Connection services={services} name="sharepoint" authPath="/sharepoint/auth/" connectPath="/sharepoint/auth/?mode=consent" disconnect={() => services.product.productSend('DELETE', '/sharepoint/auth/')}>
      {(connected) => connected && <Choice services={services} name="sharepoint_sites" path="/sharepoint/sites/" schema={sharepointSitesSchema} save={(site) => services.product.productSend('PUT', '/sharepoint/sites/', { site_id: site })} />}
    </Connection>
  );
}

function Facebook({ services }: Ctx) {
  return (
    <Connection services={services} name="facebook" authPath="/facebook/auth/" disconnect={() => services.product.productSend('DELETE', '/facebook/onboarding/')}>
      {(connected) => connected && <Choice services={services} name="facebook_pages" path="/facebook/pages/" schema={facebookPagesSchema} save={(page) => services.product.productSend('PUT', '/facebook/onboarding/', { page_id: page })} />}
    </Connection>
  );
}

/** The one site or page a connection works with. */
function Choice(props: { services: Services; name: string; path: string; schema: typeof facebookPagesSchema; save: (id: string) => Promise<unknown> }) {
  const key = ['settings', props.name];
  const options = useQuery({ queryKey: key, queryFn: () => props.services.product.productGet(props.path, props.schema) });
  const save = useWrite(props.save, [key]);
  return (
    <Loaded read={options}>
      {(list) => (
        <>
          <label className="field settings-narrow">
            <span>{tc(`settings_choice_${props.name}`)}</span>
            <select value={list.find((o) => o.selected)?.id ?? ''} disabled={save.pending} onChange={(event) => event.target.value && save.run(event.target.value)}>
              <option value="">—</option>
              {list.map((o) => (
                <option key={o.id} value={o.id}>
                  {o.name}
                </option>
              ))}
            </select>
          </label>
          <Failure text={save.failure} />
        </>
      )}
    </Loaded>
  );
}

const equisoftSyncKey = (teamId: string) => ['settings', 'equisoft-sync', teamId];

/** Keeps the cached Equisoft synchronisation state current from the realtime updates. */
export function useEquisoftUpdates(services: Services, teamId: string) {
  const client = useQueryClient();
  useEffect(
    () =>
      services.realtime.subscribe((message) => {
        if (message.type === 'ws_reconnected') {
          void client.invalidateQueries({ queryKey: equisoftSyncKey(teamId) });
          return;
        }
        if (message.type !== 'refresh_notification') return;
        const instance = String(message.instance_type ?? (message.data as Record<string, unknown> | undefined)?.instance_type ?? '');
        if (instance === 'equisoft_sync_update') client.setQueryData<EquisoftSync>(equisoftSyncKey(teamId), (cached) => mergeEquisoftSync(cached, message, Date.now()));
        else if (instance === 'equisoft_event_types_synced' || instance === 'equisoft_event_types_failed') void client.invalidateQueries({ queryKey: ['settings', 'equisoft-event-types'] });
      }),
    [services, client, teamId],
  );
}

function Equisoft({ services, teamId }: Ctx) {
  useEquisoftUpdates(services, teamId);
  const key = equisoftSyncKey(teamId);
  const sync = useQuery({ queryKey: key, queryFn: () => services.product.productGet(`/teams/${q(teamId)}/equisoft-sync-status/`, equisoftSyncSchema) });
  const step = useWrite((action: 'retry' | 'reset') => services.product.productSend('POST', `/teams/${q(teamId)}/${action}-equisoft-sync/`, {}), [key]);
  return (
    <>
      <Connection services={services} name="equisoft" authPath="/equisoft-auth/" disconnect={() => services.product.productSend('POST', '/equisoft-auth/logout/', {})} />
      <Card title={tc('settings_equisoft_sync')} testId="equisoft-sync">
        <Loaded read={sync}>
          {(state) => (
            <div data-testid="equisoft-sync-state" data-status={state.status}>
              <p>
                <span className="chip">{state.status.replace(/_/g, ' ')}</span>{' '}
                {typeof state.total === 'number' && state.total > 0 && (
                  <span className="hint">
                    {Math.min(state.processed ?? 0, state.total)}/{state.total}
                  </span>
                )}
              </p>
              {state.error && <p className="settings-error">{state.error}</p>}
              {state.last_sync_at && <p className="hint">{tc('settings_equisoft_last_sync', { date: new Date(state.last_sync_at).toLocaleString() })}</p>}
              <div className="settings-actions">
                <button className="button small" disabled={step.pending} onClick={() => step.run('retry')}>
                  {tc('settings_equisoft_retry')}
                </button>
                <button className="button small" disabled={step.pending} onClick={() => window.confirm(tc('ui_confirm')) && step.run('reset')}>
                  {tc('settings_equisoft_reset')}
                </button>
              </div>
            </div>
          )}
        </Loaded>
        <Failure text={step.failure} />
      </Card>
    </>
  );
}
