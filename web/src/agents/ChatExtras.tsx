// The richer parts of a conversation: cards inside messages, coding-agent plans, judges' verdicts,
// search-suggestion frames, multi-agent runs, the room's images and the conversation's settings
// (quality judges, client profile), and the way between a conversation and its branches.
import { memo, useEffect, useMemo, useState } from 'react';
import { errorText } from '../api/errors';
import { prepareSearchSuggestions, chatLinkAllowed } from '../chat/artifacts';
import { authorizePath, cardOfMessage, openableAuthorizeUrl, planEntries, type ActionCard, type CardField, type CardState, type ConnectionCard, type FormCard } from '../chat/cards';
import type { RoomImage } from '../chat/images';
import type { ChatMessage } from '../chat/messages';
import type { OrchestrationRun } from '../chat/orchestration';
import type { ClientProfile, JudgeFeature, JudgeSession, Verdict } from '../chat/quality';
import type { ChatSession } from '../chat/session';
import { opener } from '../ipc';
import { t, tc } from '../i18n';
import { markdownToSafeHtml } from '../ui/markdown';
import { useStore } from '../ui/components';

type Values = Record<string, unknown>;

function Markdown({ text }: { text: string }) {
  const html = useMemo(() => markdownToSafeHtml(text, chatLinkAllowed), [text]);
  return <div className="markdown" dangerouslySetInnerHTML={{ __html: html }} />;
}

function optionsOf(field: CardField): Array<{ value: string; label: string }> {
  return (field.options ?? []).map((o) => (typeof o === 'string' ? { value: o, label: o } : { value: o.value, label: o.label ?? o.value }));
}

/** The inputs of a card or form; secrets are typed hidden. */
function Fields({ fields, values, onChange, disabled }: { fields: CardField[]; values: Values; onChange: (values: Values) => void; disabled: boolean }) {
  return (
    <>
      {fields.map((field) => {
        const label = field.label ?? field.name;
        const set = (value: unknown) => onChange({ ...values, [field.name]: value });
        if (field.type === 'checkbox')
          return (
            <label key={field.name} className="field-row">
              <input type="checkbox" checked={values[field.name] === true} disabled={disabled} onChange={(event) => set(event.target.checked)} /> {label}
            </label>
          );
        return (
          <label key={field.name} className="field">
            <span>{label}</span>
            {field.type === 'select' ? (
              <select className="text-input" value={String(values[field.name] ?? '')} disabled={disabled} onChange={(event) => set(event.target.value)}>
                <option value="" />
                {optionsOf(field).map((o) => (
                  <option key={o.value} value={o.value}>
                    {o.label}
                  </option>
                ))}
              </select>
            ) : field.type === 'textarea' ? (
              <textarea className="text-input" value={String(values[field.name] ?? '')} disabled={disabled} onChange={(event) => set(event.target.value)} />
            ) : (
              <input
                className="text-input"
                type={field.type === 'secret' ? 'password' : field.type === 'number' ? 'number' : 'text'}
                autoComplete="off"
                value={String(values[field.name] ?? '')}
                disabled={disabled}
                onChange={(event) => set(field.type === 'number' ? (event.target.value === '' ? '' : Number(event.target.value)) : event.target.value)}
              />
            )}
          </label>
        );
      })}
    </>
  );
}

const missingRequired = (fields: CardField[] | undefined, values: Values) => (fields ?? []).some((f) => f.required && (values[f.name] === undefined || values[f.name] === ''));

/** The card a message carries, when it carries one. */
export function MessageCard({ chat, roomId, message, state }: { chat: ChatSession; roomId: string; message: ChatMessage; state?: CardState }) {
  const read = useMemo(() => cardOfMessage(message), [message]);
  if (!read) return null;
  if ('invalid' in read)
    return (
      <p className="error-text" data-testid="card-invalid">
        {tc('chat_card_invalid')}
      </p>
    );
  const card = read.card;
  if (card.kind === 'form') return <FormCardView chat={chat} roomId={roomId} card={card} />;
  if (card.kind === 'connection') return <ConnectionCardView chat={chat} card={card} />;
  return <ActionCardView chat={chat} roomId={roomId} messageId={message.id} card={card} state={state} />;
}

function ActionCardView({ chat, roomId, messageId, card, state }: { chat: ChatSession; roomId: string; messageId: string; card: ActionCard; state?: CardState }) {
  const [values, setValues] = useState<Values>({});
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    chat.runtime.loadCard(roomId, card.id, card.revision ?? 0).then(
      () => setFailure(null),
      (error: unknown) => setFailure(errorText(error)),
    );
  }, [chat, roomId, card.id, card.revision]);
  const closed = state?.state === 'closed';
  const mayAct = Boolean(state?.canAct) && !closed && !busy && chat.allowed('send');
  const act = (action: ActionCard['actions'][number]) => {
    setBusy(true);
    void chat.runtime
      .actOnCard(roomId, { id: card.id, ...(card.revision !== undefined ? { revision: card.revision } : {}), componentSource: card.component_source ?? null }, { id: action.id, name: action.name ?? action.id }, values)
      .then((error) => setFailure(error))
      .finally(() => setBusy(false));
  };
  const run = (work: Promise<void>) => void work.then(() => setFailure(null), (error: unknown) => setFailure(errorText(error)));
  return (
    <article className="card chat-card" data-testid="chat-card" data-card-state={state?.state ?? 'loading'} data-acted={state?.acted ?? false}>
      {card.title && <strong>{card.title}</strong>}
      {card.body && <Markdown text={card.body} />}
      {card.fields && card.fields.length > 0 && <Fields fields={card.fields} values={state?.acted ? state.values : values} onChange={setValues} disabled={!mayAct} />}
      <div className="task-actions">
        {card.actions.map((action) => (
          <button key={action.id} className={action.style === 'primary' ? 'button small primary' : 'button small'} disabled={!mayAct || missingRequired(card.fields, values)} onClick={() => act(action)}>
            {action.label ?? action.name ?? action.id}
            {state && state.tally[action.id] !== undefined ? ` · ${state.tally[action.id]}` : ''}
          </button>
        ))}
        {state?.canClose && !closed && (
          <button className="link-button" onClick={() => run(chat.runtime.closeCard(roomId, card.id))}>
            {tc('chat_card_close')}
          </button>
        )}
        {state?.canClose && (
          <button className="link-button" onClick={() => run(chat.runtime.deleteCard(roomId, card.id, messageId))}>
            {tc('chat_card_delete')}
          </button>
        )}
      </div>
      <div className="item-meta">
        {closed && <span className="chip">{tc('chat_card_closed')}</span>} {state?.acted && <span className="chip" data-tone="success">{tc('chat_card_acted')}</span>}{' '}
        {state && state.total > 0 && tc('chat_card_tally', { count: Object.values(state.tally).reduce((a, b) => a + b, 0), total: state.total })}
      </div>
      {failure && <p className="error-text">{failure}</p>}
    </article>
  );
}

function FormCardView({ chat, roomId, card }: { chat: ChatSession; roomId: string; card: FormCard }) {
  const [values, setValues] = useState<Values>({});
  const [status, setStatus] = useState<'idle' | 'sending' | 'sent'>('idle');
  const [failure, setFailure] = useState<string | null>(null);
  const submit = () => {
    setStatus('sending');
    void chat.runtime.submitForm(roomId, card.title, values).then((outcome) => {
      if (outcome.outcome === 'ok') {
        setStatus('sent');
        setFailure(null);
        return;
      }
      setStatus('idle');
      setFailure(outcome.outcome === 'rejected' ? outcome.error : outcome.outcome === 'not_connected' ? 'The conversation is not connected.' : outcome.message);
    });
  };
  const disabled = status !== 'idle' || !chat.allowed('send');
  return (
    <article className="card chat-card" data-testid="chat-form" data-status={status}>
      <strong>{card.title}</strong>
      {card.body && <Markdown text={card.body} />}
      <Fields fields={card.fields} values={values} onChange={setValues} disabled={disabled} />
      <div className="task-actions">
        <button className="button small primary" disabled={disabled || missingRequired(card.fields, values)} onClick={submit}>
          {card.submit_label ?? tc('chat_card_submit')}
        </button>
        {status === 'sent' && <span className="chip" data-tone="success">{tc('chat_form_sent')}</span>}
      </div>
      {failure && <p className="error-text">{failure}</p>}
    </article>
  );
}

/** The one field of a personal credential. */
const API_KEY = 'api_key';

function ConnectionCardView({ chat, card }: { chat: ChatSession; card: ConnectionCard }) {
  const epoch = useStore((l) => chat.runtime.subscribe(l), () => chat.runtime.snapshot.integrationEpoch);
  const [status, setStatus] = useState<'connected' | 'disconnected' | 'admin_required' | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [secrets, setSecrets] = useState<Record<string, string>>({});
  const key = card.target === 'oauth' ? (card.provider ?? '') : (card.service_id ?? '');
  const check = useMemo(
    () => () => {
      if (!key) return;
      chat.services.connectionStatus(card.target, key).then(
        (value) => {
          setStatus(value);
          setFailure(null);
        },
        (error: unknown) => setFailure(errorText(error)),
      );
    },
    [chat, card.target, key],
  );
  useEffect(check, [check, epoch]);
  const path = authorizePath(card);
  const connect = () => {
    if (!path) return;
    chat.services.authorize(path).then(
      (answer) => {
        const url = openableAuthorizeUrl(answer);
        if (!url) return setFailure(tc('chat_connection_bad_url'));
        return opener.openUrl(url).catch((error: unknown) => setFailure(errorText(error)));
      },
      (error: unknown) => setFailure(errorText(error)),
    );
  };
  const fields = card.credential_fields ?? (card.credential_type ? [{ key: API_KEY, label: null }] : []);
  const saveCredentials = () => {
    const type = card.credential_type!;
    const work = card.target === 'organization_service' ? chat.services.postOrganizationCredentials(type, secrets) : chat.services.putPersonalCredential(type, secrets[API_KEY] ?? '');
    void work.then(
      () => {
        setSecrets({});
        check();
      },
      (error: unknown) => setFailure(errorText(error)),
    );
  };
  return (
    <article className="card chat-card" data-testid="connection-card" data-status={status ?? 'loading'}>
      <strong>{card.title ?? card.name ?? key}</strong>
      {card.body && <Markdown text={card.body} />}
      {status === 'connected' ? (
        <span className="chip" data-tone="success">
          {tc('chat_connection_connected')}
        </span>
      ) : status === 'admin_required' ? (
        <p className="item-meta">{tc('chat_connection_admin')}</p>
      ) : (
        <>
          {path && (
            <div className="task-actions">
              <button className="button small primary" onClick={connect}>
                {tc('chat_connection_connect')}
              </button>
              <button className="link-button" onClick={check}>
                {tc('chat_connection_check')}
              </button>
            </div>
          )}
          {card.credential_type && (
            <form
              className="chat-rename"
              onSubmit={(event) => {
                event.preventDefault();
                saveCredentials();
              }}
            >
              {fields.map((field) => (
                <input
                  key={field.key}
                  className="text-input"
                  type="password"
                  autoComplete="off"
                  aria-label={field.label ?? field.key}
                  placeholder={field.label ?? field.key}
                  value={secrets[field.key] ?? ''}
                  onChange={(event) => setSecrets({ ...secrets, [field.key]: event.target.value })}
                />
              ))}
              <button className="button small" type="submit" disabled={Object.values(secrets).every((v) => v === '')}>
                {tc('chat_connection_save')}
              </button>
            </form>
          )}
        </>
      )}
      {failure && <p className="error-text">{failure}</p>}
    </article>
  );
}

/** A coding agent's plan: its entries with their state. */
export function PlanEntries({ message }: { message: ChatMessage }) {
  const entries = planEntries(message);
  if (entries.length === 0) return null;
  return (
    <ol className="chat-plan" data-testid="plan-entries">
      {entries.map((entry, index) => (
        <li key={index} data-status={entry.status}>
          <span className="chip" data-tone={entry.status === 'completed' ? 'success' : entry.status === 'in_progress' ? 'progress' : undefined}>
            {tc(`chat_plan_${entry.status === 'completed' || entry.status === 'in_progress' ? entry.status : 'pending'}`)}
          </span>{' '}
          {entry.content}
        </li>
      ))}
    </ol>
  );
}

/** The judges' verdicts on an answer. */
export function Verdicts({ verdicts }: { verdicts: Verdict[] }) {
  return (
    <div className="chat-reactions" data-testid="verdicts">
      {verdicts.map((v) => (
        <span key={v.judgeId} className="chip" data-verdict={v.verdict} data-tone={v.verdict === 'pass' ? 'success' : v.verdict === 'fail' ? 'error' : undefined} title={v.reason || undefined}>
          {tc('chat_verdict_label', { judge: v.judgeName, verdict: v.verdict })}
          {v.score !== null ? ` · ${v.score}` : ''}
        </span>
      ))}
    </div>
  );
}

/** Search suggestions in a frame that runs nothing and may only open pop-ups. */
export function SuggestionFrame({ html }: { html: string }) {
  const document = useMemo(() => prepareSearchSuggestions(html), [html]);
  return <iframe className="chat-suggestions" title={tc('chat_suggestions_title')} sandbox="allow-popups" referrerPolicy="no-referrer" srcDoc={document} data-testid="search-suggestions" />;
}

const RUN_TONES: Record<string, string> = { running: 'live', completed: 'success', failed: 'error', cancelled: 'neutral' };

/** The multi-agent runs of the room, step by step as they stream. */
export const OrchestrationPanel = memo(function OrchestrationPanel({ runs }: { runs: OrchestrationRun[] }) {
  if (runs.length === 0) return null;
  return (
    <div className="chat-orchestration" data-testid="orchestration">
      {runs.map((run) => (
        <section key={run.id} className="card chat-run" data-testid="orchestration-run" data-status={run.status}>
          <div className="item-row">
            <strong>{run.title || tc('chat_orchestration')}</strong>
            <span className="chip" data-tone={RUN_TONES[run.status]}>
              {tc(`chat_orchestration_${run.status}`)}
            </span>
          </div>
          <ol className="chat-steps">
            {run.steps.map((step) => (
              <li key={step.id} data-testid="orchestration-step" data-status={step.status}>
                <div className="item-row">
                  <span className="item-title">{step.title || step.agentName || step.id}</span>
                  {step.agentName && step.title && <span className="item-meta">{step.agentName}</span>}
                  <span className="chip" data-tone={RUN_TONES[step.status]}>
                    {RUN_TONES[step.status] ? tc(`chat_orchestration_${step.status}`) : step.status}
                  </span>
                </div>
                {step.text && <Markdown text={step.text} />}
              </li>
            ))}
          </ol>
        </section>
      ))}
    </div>
  );
});

/** An image of a message or a generation: one under the edge API base comes with the token, others as they are. */
export function ChatImage({ chat, url, alt, testId = 'chat-image' }: { chat: ChatSession; url: string; alt: string; testId?: string }) {
  const [source, setSource] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    let made: string | null = null;
    chat.imageSource(url).then(
      (value) => {
        if (value.startsWith('blob:')) made = value;
        if (live) setSource(value);
        else if (made) URL.revokeObjectURL(made);
      },
      () => live && setSource(null),
    );
    return () => {
      live = false;
      if (made) URL.revokeObjectURL(made);
    };
  }, [chat, url]);
  return source ? <img className="chat-image" src={source} alt={alt} data-testid={testId} /> : null;
}

/** The room's generated images; one opens its earlier versions. */
export const ImagesPanel = memo(function ImagesPanel({ chat, roomId }: { chat: ChatSession; roomId: string }) {
  const [images, setImages] = useState<RoomImage[] | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [open, setOpen] = useState<RoomImage | null>(null);
  const [history, setHistory] = useState<RoomImage[] | null>(null);
  useEffect(() => {
    chat.services.imageGenerations(roomId).then(setImages, (error: unknown) => setFailure(errorText(error)));
  }, [chat, roomId]);
  useEffect(() => {
    setHistory(null);
    if (!open?.artifactId) return;
    let live = true;
    chat.services.imageHistory(open.artifactId).then(
      (list) => live && setHistory(list),
      (error: unknown) => live && setFailure(errorText(error)),
    );
    return () => {
      live = false;
    };
  }, [chat, open]);
  return (
    <div className="card chat-images" data-testid="images">
      {images === null && !failure && <span className="item-meta">{t('common.loading')}</span>}
      {images?.length === 0 && <span className="item-meta">{tc('chat_images_empty')}</span>}
      <div className="chat-artifact-list">
        {(images ?? []).map((image) => (
          <button key={image.id} className="chat-image-button" aria-pressed={open?.id === image.id} title={image.prompt} onClick={() => setOpen(open?.id === image.id ? null : image)}>
            <ChatImage chat={chat} url={image.url} alt={image.prompt} testId="room-image" />
          </button>
        ))}
      </div>
      {open && (
        <div data-testid="image-detail">
          {open.prompt && <p className="item-meta">{open.prompt}</p>}
          {open.suggestions && <SuggestionFrame html={open.suggestions} />}
          {open.artifactId && (
            <>
              <div className="item-meta">{tc('chat_image_history')}</div>
              {history === null ? (
                <span className="item-meta">{t('common.loading')}</span>
              ) : history.length === 0 ? (
                <span className="item-meta">{tc('chat_image_history_empty')}</span>
              ) : (
                <div className="chat-artifact-list" data-testid="image-history">
                  {history.map((version) => (
                    <ChatImage key={version.id} chat={chat} url={version.url} alt={version.prompt} testId="image-version" />
                  ))}
                </div>
              )}
            </>
          )}
        </div>
      )}
      {failure && <p className="error-text">{failure}</p>}
    </div>
  );
});

/** The conversation's settings: quality judges and the client profile messages are sent for. */
export const QualityPanel = memo(function QualityPanel({ chat, roomId, selectedClient }: { chat: ChatSession; roomId: string; selectedClient: string | null }) {
  const mayJudge = chat.allowed('judges');
  const mayProfile = chat.allowed('clientProfiles');
  const [features, setFeatures] = useState<JudgeFeature[] | null>(null);
  const [sessions, setSessions] = useState<JudgeSession[]>([]);
  const [chosen, setChosen] = useState<string[]>([]);
  const [profiles, setProfiles] = useState<ClientProfile[] | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const fail = (error: unknown) => setFailure(errorText(error));
  useEffect(() => {
    if (mayJudge) {
      chat.services.judgeFeatures().then(setFeatures, fail);
      chat.runtime.loadJudgeSessions(roomId).then(setSessions, fail);
    }
    if (mayProfile) chat.services.clientProfiles().then(setProfiles, fail);
  }, [chat, roomId, mayJudge, mayProfile]);
  const start = () =>
    void chat.runtime.startJudging(roomId, chosen).then(
      (session) => {
        setSessions([...sessions, session]);
        setChosen([]);
      },
      fail,
    );
  return (
    <div className="card chat-settings" data-testid="quality">
      {mayJudge && (
        <section>
          <div className="item-meta">{tc('chat_judges')}</div>
          {features?.length === 0 && <span className="item-meta">{tc('chat_judges_none')}</span>}
          {(features ?? []).map((feature) => (
            <label key={feature.id} className="field-row" title={feature.description || undefined}>
              <input type="checkbox" checked={chosen.includes(feature.id)} onChange={(event) => setChosen(event.target.checked ? [...chosen, feature.id] : chosen.filter((c) => c !== feature.id))} /> {feature.name}
            </label>
          ))}
          {features && features.length > 0 && (
            <button className="button small" disabled={chosen.length === 0} onClick={start}>
              {tc('chat_judges_start')}
            </button>
          )}
          {sessions.length > 0 && (
            <ul className="plain-list" data-testid="judge-sessions">
              {sessions.map((session) => (
                <li key={session.id} className="item-meta">
                  {(features?.find((f) => f.id === session.judgeId)?.name ?? session.judgeId) || session.id} · {session.status}
                </li>
              ))}
            </ul>
          )}
        </section>
      )}
      {mayProfile && (
        <label className="field">
          <span>{tc('chat_client_profile')}</span>
          <select className="text-input" value={selectedClient ?? ''} onChange={(event) => chat.runtime.selectClient(roomId, event.target.value === '' ? null : event.target.value)}>
            <option value="">{tc('chat_client_none')}</option>
            {selectedClient && profiles && !profiles.some((p) => p.identifier === selectedClient) && <option value={selectedClient}>{selectedClient}</option>}
            {(profiles ?? []).map((profile) => (
              <option key={profile.id} value={profile.identifier}>
                {profile.name}
              </option>
            ))}
          </select>
        </label>
      )}
      {failure && <p className="error-text">{failure}</p>}
    </div>
  );
});

/** The way back to the conversation a branch continues, and on to the branches made from this one. */
export const BranchLinks = memo(function BranchLinks({ chat, roomId }: { chat: ChatSession; roomId: string }) {
  const snapshot = useStore((l) => chat.runtime.subscribe(l), () => chat.runtime.snapshot);
  const origin = chat.runtime.branchOrigin(roomId);
  const branches = chat.runtime.branchesOf(roomId);
  const titleOf = (id: string) => snapshot.conversations.find((c) => c.id === id)?.title || t('agents.new_conversation');
  if (!origin && branches.length === 0) return null;
  return (
    <div className="chat-actions item-meta" data-testid="branch-links">
      {origin && (
        <button className="link-button" data-testid="branch-origin" onClick={() => chat.select(origin.origin)}>
          {tc('chat_branch_from', { title: titleOf(origin.origin) })}
        </button>
      )}
      {branches.length > 0 && <span>{tc('chat_branches')}</span>}
      {branches.map((branch) => (
        <button key={branch} className="link-button" data-testid="branch-link" onClick={() => chat.select(branch)}>
          {titleOf(branch)}
        </button>
      ))}
    </div>
  );
});
