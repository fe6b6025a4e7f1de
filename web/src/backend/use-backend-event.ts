// The hook every screen uses to follow a backend event; a module of its own so that screens the app
// shell renders can import it without importing the shell.
import { useEffect, useRef } from 'react';
import { listen } from '../ipc';

/** Subscribes to a backend event while mounted. */
export function useBackendEvent<T>(event: string, handler: (payload: T) => void, active = true): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    if (!active) return;
    let stop: (() => void) | null = null;
    let live = true;
    listen<T>(event, (e) => latest.current(e.payload)).then(
      (unlisten) => (live ? (stop = unlisten) : unlisten()),
      () => {},
    );
    return () => {
      live = false;
      stop?.();
    };
  }, [event, active]);
}
