// Small shared pieces of the screens.
import * as Dialog from '@radix-ui/react-dialog';
import { useEffect, useState, useSyncExternalStore, type ReactNode } from 'react';
import { brand } from '../brand';
import { t } from '../i18n';
import { app } from '../ipc';
import { markdownToSafeHtml } from './markdown';

/** A value kept by a store with `subscribe`. */
export function useStore<T>(subscribe: (listener: () => void) => () => void, read: () => T): T {
  return useSyncExternalStore(subscribe, read, read);
}

export function BrandMark({ size = 44 }: { size?: number }) {
  return <img className="brand-mark" src={brand.assets.logo} alt={brand.shortName} width={size} height={size} />;
}

export function Markdown({ text }: { text: string }) {
  return <div className="markdown" dangerouslySetInnerHTML={{ __html: markdownToSafeHtml(text) }} />;
}

export function ModalDialog(props: { open: boolean; title: string; children: ReactNode; onClose?: () => void }) {
  return (
    <Dialog.Root open={props.open} onOpenChange={(open) => !open && props.onClose?.()}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content className="dialog" aria-describedby={undefined}>
          <Dialog.Title>{props.title}</Dialog.Title>
          {props.children}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

/** The desktop service line: whether the backend answers, with its version. */
export function BackendStatus() {
  const [status, setStatus] = useState<{ state: 'connecting' | 'ready' | 'failed'; text: string }>({
    state: 'connecting',
    text: t('auth.backend_connecting'),
  });
  useEffect(() => {
    let live = true;
    app.getVersion().then(
      (version) => live && setStatus({ state: 'ready', text: t('auth.backend_ready', { version }) }),
      (error: unknown) => live && setStatus({ state: 'failed', text: String(error) }),
    );
    return () => {
      live = false;
    };
  }, []);
  return (
    <span className="footer-line" role="status" data-state={status.state}>
      <span className="status-dot" data-state={status.state} />
      {status.text}
    </span>
  );
}

/** Shown until the first answer, so that no empty state is claimed before anything is known. */
export function LoadingPanel() {
  return (
    <div className="placeholder-app" aria-busy="true" data-testid="loading">
      {t('common.loading')}
    </div>
  );
}

/** A read that failed with nothing known to show instead: the error and a way to try again. */
export function LoadError({ text, onRetry }: { text: string; onRetry: () => void }) {
  return (
    <div className="load-error" role="alert" data-testid="load-error">
      <span>{text}</span>
      <button className="button small" onClick={onRetry}>
        {t('common.retry')}
      </button>
    </div>
  );
}
