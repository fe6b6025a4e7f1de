// The pieces every settings tab draws with.
import type { ReactNode } from 'react';
import type { Control } from './model';

/** Applies one control's change to the loaded settings. */
export type Apply = (control: Control) => void;

export function Card(props: { title: string; children: ReactNode; badge?: string; testId?: string }) {
  return (
    <section className="card settings-card" data-card={props.testId}>
      <h2>
        {props.title}
        {props.badge && <span className="badge">{props.badge}</span>}
      </h2>
      {props.children}
    </section>
  );
}

export function Failure({ text }: { text: string | null }) {
  return text ? (
    <p className="settings-error" role="alert">
      {text}
    </p>
  ) : null;
}

/** The clear link of an activity log: empties the journal and draws the log again. */
export function ClearLog(props: { journal: { clear(): void }; label: string; cleared(): void }) {
  return (
    <button
      className="link-button"
      onClick={() => {
        props.journal.clear();
        props.cleared();
      }}
    >
      {props.label}
    </button>
  );
}
