import { describe, expect, it } from 'vitest';
import { ZarnApiError } from '../api/errors';
import { SessionController, type SessionControllerDeps } from './session-controller';

function controller(identity: SessionControllerDeps['identity'], restored: string | null = 'stored-token') {
  return new SessionController({
    restore: async () => restored,
    refresh: async () => null,
    installToken: () => {},
    accessToken: () => 'token',
    identity,
    describeDevice: async () => ({}) as never,
    connectLink: async () => {},
    disconnectLink: () => {},
    listInputDevices: async () => [],
    signOutAdapter: async () => {},
    setAuthenticated: () => {},
    log: { warn: () => {} },
  });
}

const refused = async () => {
  throw new ZarnApiError(401, 'unauthorized');
};

describe('the session controller', () => {
  it('says the session ended when the cloud refuses a restored session or ends a live one, not at a plain sign-out', async () => {
    const restoring = controller(refused);
    await restoring.boot();
    expect(restoring.state).toEqual({ kind: 'signed-out', ended: true });

    const live = controller(async () => ({ user_id: 'u1', email: 'a@x.test', organization_id: 'o1' }));
    await live.boot();
    expect(live.state.kind).toBe('signed-in');
    await live.sessionDead();
    expect(live.state).toEqual({ kind: 'signed-out', ended: true });

    await live.boot();
    await live.signOut();
    expect(live.state).toEqual({ kind: 'signed-out' });
  });

  it('reads the user record again only while no organization is known, and takes it once it has one', async () => {
    const answers = [
      { user_id: 'u1', email: '', organization_id: '' },
      { user_id: 'u1', email: '', organization_id: '' },
      { user_id: 'u1', email: 'a@x.test', organization_id: 'o1' },
    ];
    let reads = 0;
    const session = controller(async () => answers[Math.min(reads++, answers.length - 1)]);
    await session.boot();
    await session.readIdentityAgain();
    expect(session.state.kind === 'signed-in' && session.state.me.organization_id).toBe('');
    await session.readIdentityAgain();
    expect(session.state.kind === 'signed-in' && session.state.me.organization_id).toBe('o1');
    await session.readIdentityAgain();
    expect(reads).toBe(3);
  });

  it('does not claim an ended session for a fresh sign-in the cloud refuses, nor at a first start', async () => {
    const fresh = controller(refused, null);
    await fresh.boot();
    expect(fresh.state).toEqual({ kind: 'signed-out' });
    await fresh.onAuthenticated('new-token');
    expect(fresh.state).toEqual({ kind: 'signed-out' });
  });
});
