import { describe, expect, it } from 'vitest';
import { actedState, authorizePath, cardOfMessage, mergeCardState, openableAuthorizeUrl, readCardState, type CardState, type ConnectionCard } from './cards';

const carrying = (card: unknown) => ({ metadata: { card } });

describe('the card of a message', () => {
  it.each<[string, unknown, string | null]>([
    ['an action card (the default kind)', { id: 'c1', title: 'Approve?', actions: [{ id: 'yes', label: 'Yes' }] }, 'action'],
    ['a form', { kind: 'form', title: 'Details', fields: [{ name: 'email', type: 'text', required: true }] }, 'form'],
    ['an OAuth connection', { kind: 'connection', target: 'oauth', provider: 'google' }, 'connection'],
    ['an organization server connection', { kind: 'connection', target: 'organization_service', service_id: 12 }, 'connection'],
    ['a personal credential', { kind: 'connection', target: 'user_service', credential_type: 'brave' }, 'connection'],
    ['an action card without actions', { id: 'c1', actions: [] }, 'invalid'],
    ['an action card without an id', { actions: [{ id: 'yes' }] }, 'invalid'],
    ['a form without fields', { kind: 'form', title: 'Details', fields: [] }, 'invalid'],
    ['a field of an unknown type', { kind: 'form', title: 'x', fields: [{ name: 'f', type: 'file' }] }, 'invalid'],
    ['an OAuth connection without a provider', { kind: 'connection', target: 'oauth' }, 'invalid'],
    ['a server connection naming no server nor credential', { kind: 'connection', target: 'user_service' }, 'invalid'],
    ['an unknown connection target', { kind: 'connection', target: 'ftp', provider: 'x' }, 'invalid'],
    ['no card', undefined, null],
  ])('%s', (_name, card, expected) => {
    const read = cardOfMessage(carrying(card));
    expect(read === null ? null : 'invalid' in read ? 'invalid' : read.card.kind).toBe(expected);
  });
});

const state = (fields: Partial<CardState>): CardState => ({ state: 'open', canAct: true, canClose: true, acted: false, values: {}, tally: {}, total: 0, revision: 0, ...fields });

describe("this user's state of a card", () => {
  it.each<[string, CardState | undefined, CardState, Partial<CardState>]>([
    ['the first state is taken', undefined, state({ revision: 2 }), { revision: 2, state: 'open' }],
    ['a newer revision replaces', state({ revision: 2 }), state({ revision: 3, tally: { yes: 1 } }), { revision: 3, tally: { yes: 1 } }],
    ['an older revision changes nothing', state({ revision: 3, acted: true }), state({ revision: 2, acted: false }), { revision: 3, acted: true }],
    ['a closed card stays closed', state({ state: 'closed', canAct: false, revision: 1 }), state({ state: 'open', canAct: true, revision: 2 }), { state: 'closed', canAct: false, canClose: false, revision: 2 }],
  ])('%s', (_name, known, incoming, expected) => {
    expect(mergeCardState(known, incoming)).toMatchObject(expected);
  });

  it('is marked acted at the acknowledged revision, never going back', () => {
    expect(actedState(state({ revision: 4 }), { note: 'ok' }, 5)).toMatchObject({ acted: true, values: { note: 'ok' }, revision: 5 });
    expect(actedState(state({ revision: 4 }), {}, 2).revision).toBe(4);
    expect(actedState(undefined, {}, undefined)).toMatchObject({ acted: true, revision: 0 });
  });

  it('reads the service answer through its shape', () => {
    expect(readCardState({ state: 'open', can_act: true, my_action: { acted: true, values: { a: 1 } }, tally: { yes: 2 }, total: 5 }, 3)).toEqual(
      state({ canAct: true, canClose: false, acted: true, values: { a: 1 }, tally: { yes: 2 }, total: 5, revision: 3 }),
    );
    expect(() => readCardState({ tally: { yes: 'two' } })).toThrow('Unexpected answer for the card.');
    expect(() => readCardState('open')).toThrow('Unexpected answer for the card.');
  });
});

describe('connecting a service from a card', () => {
  const connection = (fields: Partial<ConnectionCard>) => ({ kind: 'connection', target: 'oauth', ...fields }) as ConnectionCard;
  it.each<[Partial<ConnectionCard>, string]>([
    [{ target: 'oauth', provider: 'google drive' }, '/oauth/google%20drive/authorize'],
    [{ target: 'user_service', service_id: 's/1' }, '/me/services/s%2F1/oauth/authorize'],
    [{ target: 'organization_service', service_id: '9' }, '/settings/integrations/mcp/9/oauth/authorize'],
  ])('authorizes %o at %s', (fields, path) => {
    expect(authorizePath(connection(fields))).toBe(path);
  });

  it.each<[unknown, string | null]>([
    [{ authorize_url: 'https://accounts.example/auth?x=1' }, 'https://accounts.example/auth?x=1'],
    [{ authorize_url: 'http://accounts.example/auth' }, null],
    [{ authorize_url: 'javascript:alert(1)' }, null],
    [{ authorize_url: 'file:///etc/passwd' }, null],
    [{ url: 'https://accounts.example/' }, null],
    [null, null],
  ])('opens %o as %s', (answer, expected) => {
    expect(openableAuthorizeUrl(answer)).toBe(expected);
  });
});
