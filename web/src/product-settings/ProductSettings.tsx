// The product's settings sections (account, team, connections) and the application group's
// conversation alignment card, each section with its own load error and its failed writes shown.
import { useInfiniteQuery, useMutation, useQuery, useQueryClient, type UseQueryResult } from '@tanstack/react-query';
import { useEffect, useState, type ReactNode } from 'react';
import { aiConfigSchema, type Team } from '../apps/ai-gate';
import { QzxApiError } from '../api/errors';
import type { Services } from '../app/services';
import { tc } from '../i18n';
import { opener } from '../ipc';
import { LoadError, LoadingPanel } from '../ui/components';
import { failureText } from '../modules/failure-text';
import { browserStores, oneOf, readView, writeView, type ViewStoreRule } from '../modules/view-state';
import { Card, Failure } from '../settings-page/parts';
import { Paged } from './Paged';
import { Security } from './Security';
import {
  accountSchema,
  ALIGNMENTS,
  badOpeningDays,
  activationSchema,
  operationTagsSchema,
  tagNameProblem,
  ipActionsPageSchema,
  ipTemplatesSchema,
  nextActionsOffset,
  recipientsSchema,
  templateActions,
  anyObjectSchema,
  availableNumbersSchema,
  connectionSchema,
  consentFailureKey,
  didsSchema,
  INTERVALS,
  invoicesPath,
  invoicesSchema,
  nextInvoiceCursor,
  planSchema,
  portalAddress,
  regionsSchema,
  subscriptionSchema,
  testSmsNumber,
  usageSchema,
  repCodesSchema,
  toggleRepCode,
  viefundConfigSchema,
  emailChangeProblem,
  equisoftSyncSchema,
  DISTRIBUTOR_PROFILE_FIELDS,
  distributorProfilePatch,
  distributorProfileSchema,
  sponsorshipHistoryPageSchema,
  sponsorshipHistoryPath,
  sponsorshipOverviewSchema,
  type DistributorProfile,
  type DistributorProfileField,
  equisoftEventTypeConfigSchema,
  equisoftEventTypesSchema,
  equisoftJournalPageSchema,
  equisoftJournalPath,
  eventTypeConfigPatch,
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
        {shown.id === 'security' && <SecuritySection {...props} />}
        {shown.id === 'notifications' && <Notifications {...props} />}
        {shown.id === 'team' && <TeamSection {...props} />}
        {shown.id === 'members' && <Members {...props} />}
        {shown.id === 'partners' && <Partners {...props} />}
        {shown.id === 'partners' && props.team?.team_type === 'distributor' && <DistributorProfileCard {...props} />}
        {shown.id === 'partners' && <Sponsorship {...props} />}
        {shown.id === 'sharepoint' && <SharePoint {...props} />}
        {shown.id === 'facebook' && <Facebook {...props} />}
        {shown.id === 'equisoft' && <Equisoft {...props} />}
        {shown.id === 'numbers' && <Numbers {...props} />}
        {shown.id === 'billing' && <Billing {...props} />}
        {shown.id === 'assistant' && <Assistant {...props} />}
        {shown.id === 'viefund' && <Viefund {...props} />}
        {shown.id === 'investor-profile' && <InvestorProfile {...props} />}
        {shown.id === 'operation-tags' && <OperationTags {...props} />}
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

/** A failure whose own text is what the user sees. */
class ShownFailure extends Error {}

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
    onError: (error) => setFailure(error instanceof ShownFailure ? error.message : failureText(error)),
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

function SecuritySection({ services }: Ctx) {
  const account = useQuery({ queryKey: ACCOUNT, queryFn: () => services.product.productGet('/accounts/self/', accountSchema) });
  return <Security services={services} email={account.data?.email} smsSecondFactor={account.data?.is_two_factor_enabled === true} />;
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

/** The profile partner firms see of a distributor team. */
function DistributorProfileCard({ services, teamId }: Ctx) {
  const key = ['settings', 'distributor-profile', teamId];
  const profile = useQuery({ queryKey: key, queryFn: () => services.product.productGet(`/teams/${q(teamId)}/distributor-profile/`, distributorProfileSchema) });
  return (
    <Card title={tc('settings_distributor_profile')} testId="distributor-profile">
      <Loaded read={profile}>{(stored) => <DistributorProfileForm key={JSON.stringify(stored)} services={services} teamId={teamId} stored={stored} queryKey={key} />}</Loaded>
    </Card>
  );
}

function DistributorProfileForm(props: { services: Services; teamId: string; stored: DistributorProfile; queryKey: unknown[] }) {
  const [form, setForm] = useState(() => Object.fromEntries(DISTRIBUTOR_PROFILE_FIELDS.map((field) => [field, props.stored[field] ?? ''])) as Record<DistributorProfileField, string>);
  const patch = distributorProfilePatch(props.stored, form);
  const save = useWrite(() => props.services.product.productSend('PATCH', `/teams/${q(props.teamId)}/distributor-profile/`, patch), [props.queryKey]);
  return (
    <form
      onSubmit={(event) => {
        event.preventDefault();
        if (Object.keys(patch).length > 0) save.run(undefined);
      }}
    >
      {DISTRIBUTOR_PROFILE_FIELDS.map((field) => (
        <label key={field} className="field">
          <span>{tc(`settings_distributor_${field}`)}</span>
          {field === 'description' ? (
            <textarea className="text-input" value={form[field]} onChange={(event) => setForm({ ...form, [field]: event.target.value })} />
          ) : (
            <input className="text-input" value={form[field]} onChange={(event) => setForm({ ...form, [field]: event.target.value })} />
          )}
        </label>
      ))}
      <button className="button small primary" type="submit" disabled={save.pending || Object.keys(patch).length === 0}>
        {tc('ui_save')}
      </button>
      <Failure text={save.failure} />
    </form>
  );
}

/** The team's sponsorships: the overview and the history, a page at a time. */
function Sponsorship({ services, teamId }: Ctx) {
  const overview = useQuery({ queryKey: ['settings', 'sponsorship-overview', teamId], queryFn: () => services.product.productGet(`/teams/${q(teamId)}/sponsorship-overview/`, sponsorshipOverviewSchema) });
  const history = useInfiniteQuery({
    queryKey: ['settings', 'sponsorship-history', teamId],
    initialPageParam: 0,
    queryFn: ({ pageParam }) => services.product.productGet(sponsorshipHistoryPath(teamId, pageParam), sponsorshipHistoryPageSchema),
    getNextPageParam: (page, _pages, offset) => nextActionsOffset(page, offset),
  });
  const money = (amount: number | null | undefined, currency: string | null | undefined) =>
    typeof amount === 'number' ? `${(amount / 100).toFixed(2)} ${currency?.toUpperCase() ?? ''}`.trim() : '';
  return (
    <Card title={tc('settings_sponsorship')} testId="sponsorship">
      <Loaded read={overview}>
        {(o) => (
          <p data-testid="sponsorship-overview">
            {tc('settings_sponsorship_overview', { teams: String(o.sponsored_teams ?? 0), active: String(o.active_sponsorships ?? 0) })} {money(o.total_amount, o.currency)}
          </p>
        )}
      </Loaded>
      <Paged read={history} emptyKey="settings_sponsorship_none" moreKey="settings_sponsorship_more">
        {(entry) => (
          <li key={entry.id} className="settings-row">
            <span className="settings-grow">{entry.team_name ?? entry.id}</span>
            {entry.started_at && <span className="hint">{new Date(entry.started_at).toLocaleDateString()}</span>}
            {entry.status && <span className="chip">{entry.status.replace(/_/g, ' ')}</span>}
            <span>{money(entry.amount, entry.currency)}</span>
          </li>
        )}
      </Paged>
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
      <EquisoftEventTypes services={services} teamId={teamId} />
      <EquisoftJournal services={services} teamId={teamId} />
    </>
  );
}

/** The Equisoft event types the team files under, and the two actions that create the product's types there. */
function EquisoftEventTypes({ services, teamId }: { services: Services; teamId: string }) {
  const typesKey = ['settings', 'equisoft-event-types'];
  const configKey = ['settings', 'equisoft-event-types', 'config', teamId];
  const types = useQuery({ queryKey: typesKey, queryFn: () => services.product.productGet('/equisoft/event-types/', equisoftEventTypesSchema) });
  const config = useQuery({ queryKey: configKey, queryFn: () => services.product.productGet(`/teams/${q(teamId)}/equisoft-event-type-config/`, equisoftEventTypeConfigSchema) });
  const save = useWrite((body: object) => services.product.productSend('PATCH', `/teams/${q(teamId)}/equisoft-event-type-config/`, body), [configKey]);
  const create = useWrite((what: 'document-types' | 'event-types') => services.product.productSend('POST', `/teams/${q(teamId)}/equisoft/create-${what}/`, {}));
  return (
    <Card title={tc('settings_equisoft_event_types')} testId="equisoft-event-types">
      <Loaded read={types}>
        {(list) => (
          <Loaded read={config}>
            {(current) => (
              <>
                {list.length === 0 && <p className="hint">{tc('settings_equisoft_event_types_none')}</p>}
                <ul className="plain-list settings-list">
                  {list.map((type) => (
                    <li key={type.id} className="settings-row">
                      <label className="settings-grow">
                        <input
                          type="checkbox"
                          checked={(current.enabled_event_types ?? []).includes(type.id)}
                          disabled={save.pending}
                          onChange={(event) => save.run(eventTypeConfigPatch(list.map((t) => t.id), current, type.id, event.target.checked))}
                        />{' '}
                        {type.name}
                      </label>
                    </li>
                  ))}
                </ul>
              </>
            )}
          </Loaded>
        )}
      </Loaded>
      <div className="settings-actions">
        <button className="button small" disabled={create.pending} onClick={() => create.run('document-types')}>
          {tc('settings_equisoft_create_document_types')}
        </button>
        <button className="button small" disabled={create.pending} onClick={() => create.run('event-types')}>
          {tc('settings_equisoft_create_event_types')}
        </button>
      </div>
      {create.done && <p className="hint">{tc('settings_equisoft_create_started')}</p>}
      <Failure text={save.failure ?? create.failure} />
    </Card>
  );
}

/** The journal of the team's Equisoft deliveries, a page at a time; an entry can be removed. */
function EquisoftJournal({ services, teamId }: { services: Services; teamId: string }) {
  const [failedOnly, setFailedOnly] = useState(false);
  const key = ['settings', 'equisoft-journal', teamId, failedOnly];
  const journal = useInfiniteQuery({
    queryKey: key,
    initialPageParam: 0,
    queryFn: ({ pageParam }) => services.product.productGet(equisoftJournalPath(teamId, pageParam, failedOnly), equisoftJournalPageSchema),
    getNextPageParam: (page, _pages, offset) => nextActionsOffset(page, offset),
  });
  const remove = useWrite((entry: string) => services.product.productSend('DELETE', `/teams/${q(teamId)}/equisoft-journal/${q(entry)}/`), [['settings', 'equisoft-journal', teamId]]);
  return (
    <Card title={tc('settings_equisoft_journal')} testId="equisoft-journal">
      <label className="field">
        <span>
          <input type="checkbox" checked={failedOnly} onChange={(event) => setFailedOnly(event.target.checked)} /> {tc('settings_equisoft_journal_failed_only')}
        </span>
      </label>
      <Paged read={journal} emptyKey="settings_equisoft_journal_none" moreKey="settings_equisoft_journal_more">
        {(entry) => (
          <li key={entry.id} className="settings-row" data-level={entry.level ?? ''}>
            <span className="settings-grow">
              <span>{entry.message}</span>
              {entry.contact_name && <span className="hint"> {entry.contact_name}</span>}
              {entry.created_at && <span className="hint"> {new Date(entry.created_at).toLocaleString()}</span>}
            </span>
            <button className="link-button" disabled={remove.pending} onClick={() => window.confirm(tc('ui_confirm')) && remove.run(entry.id)}>
              {tc('ui_delete')}
            </button>
          </li>
        )}
      </Paged>
      <Failure text={remove.failure} />
    </Card>
  );
}

const DIDS = ['settings', 'dids'];

function Numbers({ services }: Ctx) {
  const dids = useQuery({ queryKey: DIDS, queryFn: () => services.product.productGet('/did/list/', didsSchema) });
  const regions = useQuery({ queryKey: ['settings', 'did-regions'], queryFn: () => services.product.productGet('/did/regions/', regionsSchema) });
  const [region, setRegion] = useState('');
  const available = useQuery({ queryKey: ['settings', 'did-available', region], enabled: region !== '', queryFn: () => services.product.productGet(`/did/new/${q(region)}`, availableNumbersSchema) });
  const buy = useWrite(async (phone: string) => {
    await services.product.productSend('POST', '/did/new/', { phone_number: phone, region });
    setRegion('');
  }, [DIDS]);
  const rename = useWrite(({ id, label }: { id: string; label: string }) => services.product.productSend('PUT', `/did/manage/${q(id)}/`, { label: label.trim() }), [DIDS]);
  const [testTo, setTestTo] = useState('');
  const to = testSmsNumber(testTo);
  const test = useWrite(({ id, to }: { id: string; to: string }) => services.product.productSend('POST', `/did/${q(id)}/send-test-sms/`, { to }));
  return (
    <>
      <Card title={tc('settings_section_numbers')} testId="numbers">
        <Loaded read={dids}>
          {(list) =>
            list.length === 0 ? (
              <p className="hint">{tc('settings_numbers_none')}</p>
            ) : (
              <>
                <label className="field settings-narrow">
                  <span>{tc('settings_numbers_test_to')}</span>
                  <input className="text-input" type="tel" placeholder="+15145550101" value={testTo} onChange={(event) => setTestTo(event.target.value)} />
                </label>
                {testTo.trim() !== '' && to === null && <p className="hint">{tc('settings_numbers_test_invalid')}</p>}
                <ul className="plain-list settings-list">
                  {list.map((did) => (
                    <li key={did.id} className="settings-row" data-number={did.phone_number}>
                      <span className="settings-grow">{did.phone_number}</span>
                      <input
                        className="text-input"
                        aria-label={tc('settings_numbers_label', { number: did.phone_number })}
                        defaultValue={did.label ?? ''}
                        onBlur={(event) => event.target.value.trim() !== (did.label ?? '') && rename.run({ id: did.id, label: event.target.value })}
                      />
                      <button className="link-button" disabled={to === null || test.pending} onClick={() => to && test.run({ id: did.id, to })}>
                        {tc('settings_numbers_send_test')}
                      </button>
                    </li>
                  ))}
                </ul>
                {test.done && <p className="hint">{tc('settings_numbers_test_sent')}</p>}
              </>
            )
          }
        </Loaded>
        <Failure text={rename.failure ?? test.failure} />
      </Card>
      <Card title={tc('settings_numbers_add')} testId="numbers-add">
        <Loaded read={regions}>
          {(list) => (
            <label className="field settings-narrow">
              <span>{tc('settings_numbers_region')}</span>
              <select value={region} onChange={(event) => setRegion(event.target.value)}>
                <option value="">—</option>
                {list.map((r) => (
                  <option key={r.code} value={r.code}>
                    {r.name}
                  </option>
                ))}
              </select>
            </label>
          )}
        </Loaded>
        {available.isError && <LoadError text={tc('ui_load_error')} onRetry={() => void available.refetch()} />}
        {(available.data ?? []).map((n) => (
          <div key={n.phone_number} className="settings-row">
            <span className="settings-grow">{n.phone_number}</span>
            <button className="button small" disabled={buy.pending} onClick={() => window.confirm(tc('ui_confirm')) && buy.run(n.phone_number)}>
              {tc('settings_numbers_take')}
            </button>
          </div>
        ))}
        <Failure text={buy.failure} />
      </Card>
    </>
  );
}

const BILLING = ['settings', 'billing'];

function Billing({ services }: Ctx) {
  const subscription = useQuery({ queryKey: [...BILLING, 'subscription'], queryFn: () => services.product.productGet('/billing/subscription/', subscriptionSchema) });
  const usage = useQuery({ queryKey: [...BILLING, 'usage'], queryFn: () => services.product.productGet('/billing/usage/', usageSchema) });
  const plan = useQuery({ queryKey: [...BILLING, 'plan'], queryFn: () => services.product.productGet('/billing/plan/', planSchema) });
  const activation = useQuery({ queryKey: [...BILLING, 'activation'], queryFn: () => services.product.productGet('/billing/activation/', activationSchema) });
  const choose = useWrite((id: string) => services.product.productSend('POST', '/billing/plan/', { plan: id }), [BILLING]);
  const cancel = useWrite(() => services.product.productSend('DELETE', '/billing/plan/'), [BILLING]);
  const interval = useWrite((value: string) => services.product.productSend('POST', '/billing/interval/', { interval: value }), [BILLING]);
  const portal = useWrite(async () => {
    const address = portalAddress(await services.product.productSend('POST', '/billing/portal-session/', {}, anyObjectSchema));
    if (!address) throw new Error(tc('ui_error_generic'));
    await opener.openUrl(address);
  });
  const activate = useWrite(async (url: string) => {
    if (!/^https:\/\//i.test(url)) throw new Error(tc('ui_error_generic'));
    await opener.openUrl(url);
  });
  return (
    <>
      <Card title={tc('settings_billing_subscription')} testId="subscription">
        <Loaded read={subscription}>
          {(data) => (
            <div className="settings-row" data-status={data.status}>
              <span className="chip">{data.status.replace(/_/g, ' ')}</span>
              <span className="settings-grow">{data.plan}</span>
              {data.current_period_end && <span className="hint">{tc(data.cancel_at_period_end ? 'settings_billing_ends' : 'settings_billing_renews', { date: new Date(data.current_period_end).toLocaleDateString() })}</span>}
              <select aria-label={tc('settings_billing_interval')} value={data.interval ?? ''} disabled={interval.pending} onChange={(event) => event.target.value && interval.run(event.target.value)}>
                {!data.interval && <option value="">—</option>}
                {INTERVALS.map((i) => (
                  <option key={i} value={i}>
                    {tc(`settings_billing_interval_${i}`)}
                  </option>
                ))}
              </select>
              <button className="button small" disabled={portal.pending} onClick={() => portal.run(undefined)}>
                {tc('settings_billing_portal')}
              </button>
            </div>
          )}
        </Loaded>
        <Failure text={interval.failure ?? portal.failure} />
      </Card>
      <Card title={tc('settings_billing_plan')} testId="plan">
        <Loaded read={plan}>
          {(data) => (
            <>
              <ul className="plain-list settings-list">
                {(data.available ?? []).map((p) => (
                  <li key={p.id} className="settings-row" data-plan={p.id}>
                    <span className="settings-grow">{p.name}</span>
                    {p.id === data.plan ? (
                      <button className="link-button" disabled={cancel.pending} onClick={() => window.confirm(tc('ui_confirm')) && cancel.run(undefined)}>
                        {tc('settings_billing_cancel')}
                      </button>
                    ) : (
                      <button className="button small" disabled={choose.pending} onClick={() => choose.run(p.id)}>
                        {tc('settings_billing_choose')}
                      </button>
                    )}
                  </li>
                ))}
              </ul>
            </>
          )}
        </Loaded>
        <Loaded read={activation}>
          {(data) =>
            data.activated ? null : (
              <div className="settings-row">
                <span className="settings-grow hint">{tc('settings_billing_not_activated')}</span>
                {data.activation_url && (
                  <button className="button small primary" onClick={() => activate.run(data.activation_url!)}>
                    {tc('settings_billing_activate')}
                  </button>
                )}
              </div>
            )
          }
        </Loaded>
        <Failure text={choose.failure ?? cancel.failure ?? activate.failure} />
      </Card>
      <Card title={tc('settings_billing_usage')} testId="usage">
        <Loaded read={usage}>
          {(data) => (
            <ul className="plain-list settings-list">
              {(data.items ?? []).map((item) => (
                <li key={item.name} className="settings-row">
                  <span className="settings-grow">{item.name}</span>
                  <span className="hint">{typeof item.included === 'number' ? `${item.used}/${item.included}` : item.used}</span>
                </li>
              ))}
            </ul>
          )}
        </Loaded>
      </Card>
      <Invoices services={services} />
    </>
  );
}

/** The invoices, ten at a time; "more" asks for the page after the last invoice shown. */
function Invoices({ services }: { services: Services }) {
  const invoices = useInfiniteQuery({
    queryKey: [...BILLING, 'invoices'],
    initialPageParam: null as string | null,
    queryFn: ({ pageParam }) => services.product.productGet(invoicesPath(pageParam), invoicesSchema),
    getNextPageParam: (page) => nextInvoiceCursor(page),
    // The billing API lists a page under `data`; the paged list reads `results`.
    select: (read) => ({ pages: read.pages.map((page) => ({ results: page.data })), pageParams: read.pageParams }),
  });
  return (
    <Card title={tc('settings_billing_invoices')} testId="invoices">
      <Paged read={invoices} emptyKey="settings_billing_no_invoices" moreKey="settings_billing_more_invoices">
        {(invoice) => (
          <li key={invoice.id} className="settings-row" data-invoice={invoice.id}>
            <span className="settings-grow">{invoice.number ?? invoice.id}</span>
            {invoice.created && <span className="hint">{new Date(invoice.created).toLocaleDateString()}</span>}
            {typeof invoice.total === 'number' && <span>{(invoice.total / 100).toFixed(2)} {invoice.currency?.toUpperCase()}</span>}
            {invoice.status && <span className="chip">{invoice.status}</span>}
          </li>
        )}
      </Paged>
    </Card>
  );
}

/** The team's AI: on or off (administrators only), and the user's consent to its processing. */
export function Assistant({ services, team }: { services: Services; team: Team | undefined }) {
  const client = useQueryClient();
  const reread = () => void client.invalidateQueries({ queryKey: ['zarn-config'] });
  // The same read as the AI gate's, taken again on opening: another administrator may have changed it.
  const config = useQuery({ queryKey: ['zarn-config'], enabled: !!team?.ai_features_enabled, refetchOnMount: 'always', queryFn: () => services.product.productGet('/zarn/config/', aiConfigSchema) });
  const account = useQuery({ queryKey: ACCOUNT, queryFn: () => services.product.productGet('/accounts/self/', accountSchema) });
  const enable = useWrite(async (enabled: boolean) => {
    try {
      await services.product.productSend('PUT', '/zarn/config/', { enabled });
    } catch (error) {
      console.warn(`zarn enable failed: ${error instanceof Error ? error.message : String(error)}`);
      reread();
      throw new ShownFailure(tc('assistant_enable_error'));
    }
  }, [['zarn-config']]);
  const consent = useWrite(async () => {
    try {
      await services.product.productSend('POST', '/zarn/consent/', {});
    } catch (error) {
      const status = error instanceof QzxApiError ? error.status : undefined;
      console.warn(`zarn consent failed (HTTP ${status ?? 'none'})`);
      reread();
      throw new ShownFailure(tc(consentFailureKey(status)));
    }
  }, [['zarn-config']]);
  // Flags not read yet say nothing about the team: never "not offered" on a missing read.
  if (!team) return <LoadingPanel />;
  if (!team.ai_features_enabled) {
    return (
      <Card title={tc('settings_section_assistant')} testId="assistant">
        <p>{tc('ui_ai_disabled')}</p>
        <p className="hint">{tc('ui_ai_disabled_hint')}</p>
      </Card>
    );
  }
  const admin = account.data?.selected_membership?.type === 'administrator';
  return (
    <Card title={tc('settings_section_assistant')} testId="assistant">
      <Loaded read={config}>
        {(data) => (
          <>
            <label className="settings-check">
              <input type="checkbox" checked={data.enabled} disabled={!admin || enable.pending} onChange={(event) => enable.run(event.target.checked)} />
              <span>{tc('assistant_enable_title')}</span>
            </label>
            {!admin && account.data && <p className="hint">{tc('assistant_enable_admin_only')}</p>}
            <Failure text={enable.failure} />
            {data.enabled && !data.consented && (
              <div data-testid="assistant-consent">
                <p>{tc('assistant_consent_body')}</p>
                <button className="button small primary" disabled={consent.pending} onClick={() => consent.run(undefined)}>
                  {tc('assistant_consent_accept')}
                </button>
                <Failure text={consent.failure} />
              </div>
            )}
            {data.enabled && data.consented && <p className="hint">{tc('assistant_consent_done')}</p>}
          </>
        )}
      </Loaded>
    </Card>
  );
}

/** The Viefund connector: sign-in (the password goes to the cloud once, never kept here), rep codes, harvest. */
function Viefund({ services, teamId }: Ctx) {
  const base = `/teams/${q(teamId)}/viefund`;
  const key = ['settings', 'viefund', teamId];
  const config = useQuery({ queryKey: key, queryFn: () => services.product.productGet(`${base}/config/`, viefundConfigSchema) });
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const login = useWrite(async () => {
    await services.product.productSend('POST', `${base}/config/login/`, { username: username.trim(), password });
    setPassword('');
  }, [key]);
  const logout = useWrite(() => services.product.productSend('POST', `${base}/config/logout/`, {}), [key]);
  const harvest = useWrite(() => services.product.productSend('POST', `${base}/harvest/`, {}), [key]);
  return (
    <Card title={tc('settings_section_viefund')} testId="viefund">
      <Loaded read={config}>
        {(data) =>
          data.logged_in ? (
            <>
              <div className="settings-row">
                <span className="settings-grow">{tc('settings_connected_as', { account: data.username ?? '' })}</span>
                <button className="button small" disabled={logout.pending} onClick={() => window.confirm(tc('ui_confirm')) && logout.run(undefined)}>
                  {tc('settings_disconnect')}
                </button>
              </div>
              <RepCodes services={services} base={base} configKey={key} kept={data.rep_codes ?? []} />
              <div className="settings-actions">
                <button className="button small" disabled={harvest.pending} onClick={() => harvest.run(undefined)}>
                  {tc('settings_viefund_harvest')}
                </button>
                {harvest.done && <span className="hint">{tc('settings_viefund_harvest_started')}</span>}
                {data.last_harvest_at && <span className="hint">{tc('settings_viefund_last_harvest', { date: new Date(data.last_harvest_at).toLocaleString() })}</span>}
              </div>
            </>
          ) : (
            <form
              className="settings-form"
              onSubmit={(event) => {
                event.preventDefault();
                if (username.trim() !== '' && password !== '') login.run(undefined);
              }}
            >
              <label className="field">
                <span>{tc('settings_viefund_username')}</span>
                <input className="text-input" autoComplete="off" value={username} onChange={(event) => setUsername(event.target.value)} />
              </label>
              <label className="field">
                <span>{tc('login_password')}</span>
                <input className="text-input" type="password" autoComplete="off" value={password} onChange={(event) => setPassword(event.target.value)} />
              </label>
              <button type="submit" className="button small primary" disabled={login.pending || username.trim() === '' || password === ''}>
                {tc('settings_connect')}
              </button>
            </form>
          )
        }
      </Loaded>
      <Failure text={login.failure ?? logout.failure ?? harvest.failure} />
    </Card>
  );
}

function RepCodes({ services, base, configKey, kept }: { services: Services; base: string; configKey: unknown[]; kept: string[] }) {
  const codes = useQuery({ queryKey: [...configKey, 'rep-codes'], queryFn: () => services.product.productGet(`${base}/rep-codes/`, repCodesSchema) });
  const save = useWrite((rep_codes: string[]) => services.product.productSend('PATCH', `${base}/config/`, { rep_codes }), [configKey]);
  return (
    <Loaded read={codes}>
      {(list) => (
        <fieldset className="settings-row">
          <legend>{tc('settings_viefund_rep_codes')}</legend>
          {list.map((c) => (
            <label key={c.code} className="settings-check">
              <input
                type="checkbox"
                checked={kept.includes(c.code)}
                disabled={save.pending}
                onChange={(event) => save.run(toggleRepCode(list.map((o) => o.code), kept, c.code, event.target.checked))}
              />
              <span>{c.name ? `${c.code} — ${c.name}` : c.code}</span>
            </label>
          ))}
          <Failure text={save.failure} />
        </fieldset>
      )}
    </Loaded>
  );
}

const IP = ['settings', 'investor-profile'];
const ACTIONS_REFRESH_MS = 30_000;

/** Investor profile templates, the scheduled actions (kept current every 30 seconds) and external recipients. */
function InvestorProfile({ services }: Ctx) {
  const templates = useQuery({ queryKey: [...IP, 'templates'], queryFn: () => services.product.productGet('/investor-profile-templates/', ipTemplatesSchema) });
  const starters = useQuery({ queryKey: [...IP, 'starters'], queryFn: () => services.product.productGet('/investor-profile-templates/starters/', ipTemplatesSchema) });
  const act = useWrite(({ id, action }: { id: string; action: string }) => services.product.productSend('POST', `/investor-profile-templates/${q(id)}/${action}/`, {}), [IP]);
  const remove = useWrite((id: string) => services.product.productSend('DELETE', `/investor-profile-templates/${q(id)}/`), [IP]);
  const rename = useWrite(({ id, name }: { id: string; name: string }) => services.product.productSend('PATCH', `/investor-profile-templates/${q(id)}/`, { name }), [IP]);
  const preview = useWrite(async (template: string) => {
    const answer = await services.product.productSend('POST', '/investor-profile-previews/', { template }, anyObjectSchema);
    const url = answer.url;
    if (typeof url !== 'string' || !/^https:\/\//i.test(url)) throw new Error(tc('ui_error_generic'));
    await opener.openUrl(url);
  });
  return (
    <>
      <Card title={tc('settings_ip_templates')} testId="ip-templates">
        <Loaded read={templates}>
          {(list) => (
            <ul className="plain-list settings-list">
              {list.map((t) => (
                <li key={t.id} className="settings-row" data-template={t.id}>
                  <input
                    className="text-input settings-grow"
                    aria-label={tc('settings_ip_template_name')}
                    defaultValue={t.name}
                    onBlur={(event) => event.target.value.trim() !== '' && event.target.value.trim() !== t.name && rename.run({ id: t.id, name: event.target.value.trim() })}
                  />
                  {t.status && <span className="chip">{t.status}</span>}
                  {templateActions(t.status).map((action) => (
                    <button key={action} className="link-button" disabled={act.pending} onClick={() => act.run({ id: t.id, action })}>
                      {tc(`settings_ip_${action}`)}
                    </button>
                  ))}
                  <button className="link-button" disabled={preview.pending} onClick={() => preview.run(t.id)}>
                    {tc('settings_ip_preview')}
                  </button>
                  <button className="link-button" onClick={() => window.confirm(tc('ui_confirm')) && remove.run(t.id)}>
                    {tc('ui_delete')}
                  </button>
                </li>
              ))}
            </ul>
          )}
        </Loaded>
        <Failure text={act.failure ?? remove.failure ?? rename.failure ?? preview.failure} />
      </Card>
      <Card title={tc('settings_ip_starters')} testId="ip-starters">
        <Loaded read={starters}>
          {(list) => (
            <ul className="plain-list settings-list">
              {list.map((t) => (
                <li key={t.id} className="settings-row">
                  <span className="settings-grow">{t.name}</span>
                  <button className="link-button" disabled={act.pending} onClick={() => act.run({ id: t.id, action: 'duplicate' })}>
                    {tc('settings_ip_duplicate')}
                  </button>
                </li>
              ))}
            </ul>
          )}
        </Loaded>
      </Card>
      <ScheduledActions services={services} />
      <Recipients services={services} />
    </>
  );
}

function ScheduledActions({ services }: { services: Services }) {
  const key = [...IP, 'actions'];
  const actions = useInfiniteQuery({
    queryKey: key,
    initialPageParam: 0,
    refetchInterval: ACTIONS_REFRESH_MS,
    queryFn: ({ pageParam }) => services.product.productGet(`/investor-profile-actions/?offset=${pageParam}`, ipActionsPageSchema),
    getNextPageParam: (page, _pages, offset) => nextActionsOffset(page, offset),
  });
  const cancel = useWrite((id: string) => services.product.productSend('POST', `/investor-profile-actions/${q(id)}/`, { status: 'cancelled' }), [key]);
  return (
    <Card title={tc('settings_ip_actions')} testId="ip-actions">
      <Paged read={actions} emptyKey="settings_ip_no_actions" moreKey="settings_ip_more_actions">
        {(a) => (
          <li key={a.id} className="settings-row" data-action={a.id}>
            <span className="settings-grow">
              {a.contact_name ?? a.id} <span className="hint">{a.kind}</span>
            </span>
            {a.scheduled_for && <span className="hint">{new Date(a.scheduled_for).toLocaleString()}</span>}
            {a.status && <span className="chip">{a.status}</span>}
            {a.status === 'scheduled' && (
              <button className="link-button" disabled={cancel.pending} onClick={() => cancel.run(a.id)}>
                {tc('ui_cancel')}
              </button>
            )}
          </li>
        )}
      </Paged>
      <Failure text={cancel.failure} />
    </Card>
  );
}

function Recipients({ services }: { services: Services }) {
  const key = [...IP, 'recipients'];
  const recipients = useQuery({ queryKey: key, queryFn: () => services.product.productGet('/recipients/', recipientsSchema) });
  const [name, setName] = useState('');
  const [email, setEmail] = useState('');
  const add = useWrite(async () => {
    await services.product.productSend('POST', '/recipients/', { name: name.trim(), email: email.trim() });
    setName('');
    setEmail('');
  }, [key]);
  const rename = useWrite(({ id, name }: { id: string; name: string }) => services.product.productSend('PATCH', `/recipients/${q(id)}/`, { name }), [key]);
  const remove = useWrite((id: string) => services.product.productSend('DELETE', `/recipients/${q(id)}/`), [key]);
  const problem = email.trim() === '' ? null : emailChangeProblem('', email);
  return (
    <Card title={tc('settings_ip_recipients')} testId="ip-recipients">
      <Loaded read={recipients}>
        {(list) => (
          <ul className="plain-list settings-list">
            {list.map((r) => (
              <li key={r.id} className="settings-row" data-recipient={r.email}>
                <input
                  className="text-input"
                  aria-label={tc('settings_ip_recipient_name', { email: r.email })}
                  defaultValue={r.name ?? ''}
                  onBlur={(event) => event.target.value.trim() !== (r.name ?? '') && rename.run({ id: r.id, name: event.target.value.trim() })}
                />
                <span className="settings-grow hint">{r.email}</span>
                <button className="link-button" onClick={() => window.confirm(tc('ui_confirm')) && remove.run(r.id)}>
                  {tc('ui_delete')}
                </button>
              </li>
            ))}
          </ul>
        )}
      </Loaded>
      <form
        className="settings-row"
        onSubmit={(event) => {
          event.preventDefault();
          if (email.trim() !== '' && !problem) add.run(undefined);
        }}
      >
        <input className="text-input" aria-label={tc('settings_ip_new_recipient_name')} placeholder={tc('settings_ip_new_recipient_name')} value={name} onChange={(event) => setName(event.target.value)} />
        <input className="text-input settings-grow" type="email" aria-label={tc('settings_ip_new_recipient_email')} placeholder={tc('settings_ip_new_recipient_email')} value={email} onChange={(event) => setEmail(event.target.value)} />
        <button type="submit" className="button small primary" disabled={add.pending || email.trim() === '' || problem !== null}>
          {tc('settings_ip_add_recipient')}
        </button>
      </form>
      {problem && <p className="hint">{tc(problem)}</p>}
      <Failure text={add.failure ?? rename.failure ?? remove.failure} />
    </Card>
  );
}

const TAGS = ['settings', 'operation-tags'];

/** The tags a distributor puts on operations: added, renamed (on leaving the field) and deleted. */
function OperationTags({ services }: Ctx) {
  const tags = useQuery({ queryKey: TAGS, queryFn: () => services.product.productGet('/operation-tags/', operationTagsSchema) });
  const [name, setName] = useState('');
  const add = useWrite(async (value: string) => {
    await services.product.productSend('POST', '/operation-tags/', { name: value });
    setName('');
  }, [TAGS]);
  const rename = useWrite(({ id, name }: { id: string; name: string }) => services.product.productSend('PATCH', `/operation-tags/${q(id)}/`, { name }), [TAGS]);
  const remove = useWrite((id: string) => services.product.productSend('DELETE', `/operation-tags/${q(id)}/`), [TAGS]);
  const list = tags.data ?? [];
  const problem = name.trim() === '' ? null : tagNameProblem(name, list);
  return (
    <Card title={tc('settings_section_operation_tags')} testId="operation-tags">
      <Loaded read={tags}>
        {(loaded) => (
          <ul className="plain-list settings-list">
            {loaded.map((tag) => (
              <li key={tag.id} className="settings-row" data-tag={tag.id}>
                <input
                  className="text-input settings-grow"
                  aria-label={tc('settings_tag_name_of', { name: tag.name })}
                  defaultValue={tag.name}
                  onBlur={(event) => {
                    const next = event.target.value.trim();
                    if (next === tag.name) return;
                    const wrong = tagNameProblem(next, loaded, tag.id);
                    if (wrong) {
                      rename.fail(tc(wrong));
                      event.target.value = tag.name;
                    } else rename.run({ id: tag.id, name: next });
                  }}
                />
                <button className="link-button" onClick={() => window.confirm(tc('ui_confirm')) && remove.run(tag.id)}>
                  {tc('ui_delete')}
                </button>
              </li>
            ))}
          </ul>
        )}
      </Loaded>
      <form
        className="settings-row"
        onSubmit={(event) => {
          event.preventDefault();
          if (name.trim() !== '' && !problem) add.run(name.trim());
        }}
      >
        <input className="text-input settings-grow" aria-label={tc('settings_tag_new')} placeholder={tc('settings_tag_new')} value={name} onChange={(event) => setName(event.target.value)} />
        <button type="submit" className="button small primary" disabled={add.pending || name.trim() === '' || problem !== null}>
          {tc('settings_tag_add')}
        </button>
      </form>
      {problem && <p className="hint">{tc(problem)}</p>}
      <Failure text={add.failure ?? rename.failure ?? remove.failure} />
    </Card>
  );
}
