// A JSON editor of one value: the text starts as the value printed with two-space indentation and
// starts afresh whenever the value changes; a save parses, validates with the backend and applies
// only when the value is still the one the save started from.
import { useEffect, useRef, useState } from 'react';
import { errorText } from '../api/errors';
import { t } from '../i18n';
import { saveJsonEdit } from './credentials';
import { Failure } from './parts';

export function JsonEditor<T>(props: {
  title: string;
  value: unknown;
  parse(text: string): T | null;
  validate(value: T): Promise<unknown>;
  apply(value: T): Promise<void> | void;
  testId?: string;
}) {
  const printed = JSON.stringify(props.value, null, 2);
  const latest = useRef(printed);
  latest.current = printed;
  const [text, setText] = useState(printed);
  const [message, setMessage] = useState<string | null>(null);
  useEffect(() => setText(printed), [printed]);
  const save = async () => {
    let refused = '';
    const result = await saveJsonEdit({
      text,
      parse: props.parse,
      validate: (value) =>
        props.validate(value).catch((error: unknown) => {
          refused = errorText(error);
          throw error;
        }),
      startValue: printed,
      currentValue: () => latest.current,
      apply: props.apply,
    });
    setMessage(result === 'stale' ? t('settings.secrets_save_stale') : result === 'invalid' ? `${t('settings.secrets_metadata_error')} ${refused}`.trim() : null);
  };
  return (
    <div className="settings-form" data-json-editor={props.testId}>
      <span className="settings-label">{props.title}</span>
      <textarea className="settings-json" rows={8} spellCheck={false} value={text} onChange={(e) => setText(e.target.value)} />
      <div className="settings-actions">
        <button className="button small primary" onClick={() => void save()}>
          {t('catalog.save')}
        </button>
      </div>
      <Failure text={message} />
    </div>
  );
}

/** A JSON object (not a list, not null), or null. */
export function parseObject(text: string): Record<string, unknown> | null {
  try {
    const value: unknown = JSON.parse(text);
    return value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}
