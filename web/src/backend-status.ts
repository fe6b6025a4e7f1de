import { useEffect, useState } from 'react';
import { invoke } from './ipc';

export type BackendStatus =
  | { state: 'connecting' }
  | { state: 'ready'; version: string }
  | { state: 'failed'; error: string };

/** Asks the shell for the application version once; the answer shows whether the backend is reachable. */
export function useBackendStatus(): BackendStatus {
  const [status, setStatus] = useState<BackendStatus>({ state: 'connecting' });
  useEffect(() => {
    let live = true;
    invoke<string>('plugin:app|version').then(
      (version) => live && setStatus({ state: 'ready', version }),
      (error: unknown) => live && setStatus({ state: 'failed', error: String(error) }),
    );
    return () => {
      live = false;
    };
  }, []);
  return status;
}
