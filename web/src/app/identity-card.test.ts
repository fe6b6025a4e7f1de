import { describe, expect, it } from 'vitest';
import type { SignedInUser } from './identity';
import { collapsedMembers, identityCardCache, loadIdentityCard, type IdentityCardApi } from './identity-card';

const me = (capabilities?: string[]): SignedInUser => ({
  user_id: 'u1',
  email: 'ann@x.test',
  name: 'Ann Lee',
  organization_id: 'org',
  organization_name: 'Acme',
  ...(capabilities ? { capabilities } : {}),
});

function fakeApi(failing: string[] = []) {
  const reads: string[] = [];
  const answer = async (name: string, value: unknown) => {
    reads.push(name);
    if (failing.includes(name.split(' ')[0])) throw new Error(`${name} failed`);
    return value;
  };
  const api: IdentityCardApi = {
    employeeMe: () => answer('employeeMe', { id: 'e1', display_name: 'Ann L.', role: 'Advisor', department: 'Sales', presence: 'busy' }),
    myTeams: (employee) => answer(`myTeams ${employee}`, [{ id: 't1', name: 'North' }, { id: 't2', name: 'South' }]),
    teamMembers: (team) => answer(`teamMembers ${team}`, { items: [{ user_id: 'u2', name: 'Bob', is_lead: true }, { user_id: 'u1', name: 'Ann' }] }),
    orgMembers: () =>
      answer('orgMembers', [
        { user_id: 'u9', email: 'boss@x.test', role: 'owner' },
        { user_id: 'u1', email: 'ann@x.test', is_admin: true },
        { user_id: 'u2', email: 'bob@x.test' },
      ]),
  };
  return { api, reads };
}

describe('the identity card', () => {
  it('reads nothing without capabilities and shows the record itself', async () => {
    const { api, reads } = fakeApi();
    const card = await loadIdentityCard(api, { ...me(), name: undefined });
    expect(reads).toEqual([]);
    expect(card).toMatchObject({ name: 'ann', secondLine: 'ann@x.test', presence: null, organizationName: 'Acme', standing: null, memberCount: null, teams: null });
  });

  it('claims no presence for a user without an employee record, and "offline" only when the record says nothing', async () => {
    const base = fakeApi().api;
    const presence = async (employeeMe: () => Promise<unknown>) => (await loadIdentityCard({ ...base, employeeMe }, me(['profile.read.self']))).presence;
    expect(await presence(async () => null)).toBeNull();
    expect(await presence(() => Promise.reject(new Error('404')))).toBeNull();
    expect(await presence(async () => ({ id: 'e1' }))).toBe('offline');
  });

  it('reads the profile, the teams with their members and the organization with every capability', async () => {
    const { api, reads } = fakeApi();
    const card = await loadIdentityCard(api, me(['profile.read.self', 'profile.read.others', 'member.read']));
    expect(reads).toEqual(['employeeMe', 'myTeams e1', 'teamMembers t1', 'teamMembers t2', 'orgMembers']);
    expect(card).toMatchObject({ name: 'Ann L.', secondLine: 'Advisor · Sales', presence: 'busy', standing: 'admin', memberCount: 3 });
    expect(card.teams?.map((team) => [team.name, team.members?.map((m) => `${m.name}${m.lead ? '*' : ''}`)])).toEqual([
      ['North', ['Bob*', 'Ann']],
      ['South', ['Bob*', 'Ann']],
    ]);
  });

  it.each<[string, string[], string[], string[]]>([
    ['teams need the others capability', ['profile.read.self', 'member.read'], [], ['employeeMe', 'orgMembers']],
    ['members of teams need member.read', ['profile.read.self', 'profile.read.others'], [], ['employeeMe', 'myTeams e1']],
    ['teams without the self profile are not read', ['profile.read.others', 'member.read'], [], ['orgMembers']],
    ['a failed profile read stops its branch only', ['profile.read.self', 'profile.read.others', 'member.read'], ['employeeMe'], ['employeeMe', 'orgMembers']],
    ['a failed teams read leaves the organization', ['profile.read.self', 'profile.read.others', 'member.read'], ['myTeams'], ['employeeMe', 'myTeams e1', 'orgMembers']],
  ])('%s', async (_name, capabilities, failing, expectedReads) => {
    const { api, reads } = fakeApi(failing);
    await loadIdentityCard(api, me(capabilities));
    expect(reads).toEqual(expectedReads);
  });

  it('gives the standing: owner by the profile or the member entry, admin by the entry, else member', async () => {
    const base = fakeApi().api;
    const standing = async (employee: object, members: object[]) =>
      (await loadIdentityCard({ ...base, employeeMe: async () => ({ id: 'e1', ...employee }), orgMembers: async () => members }, me(['profile.read.self', 'member.read']))).standing;
    expect(await standing({ is_owner: true }, [])).toBe('owner');
    expect(await standing({}, [{ email: 'ANN@x.test', role: 'owner' }])).toBe('owner');
    expect(await standing({}, [{ user_id: 'e1', role: 'administrator' }])).toBe('admin');
    expect(await standing({}, [{ user_id: 'u2', is_admin: true }])).toBe('member');
  });

  it('is read once per user for the window life', async () => {
    let loads = 0;
    const cached = identityCardCache(async (user) => (loads++, loadIdentityCard(fakeApi().api, user)));
    await cached(me());
    await cached(me());
    await cached({ ...me(), user_id: 'u2' });
    expect(loads).toBe(2);
  });

  it('collapses a team to its first four members and the count of the rest', () => {
    const members = Array.from({ length: 7 }, (_, i) => ({ id: `m${i}`, name: `M${i}`, email: null, lead: false }));
    expect(collapsedMembers(members)).toMatchObject({ more: 3, shown: members.slice(0, 4) });
    expect(collapsedMembers(members.slice(0, 2)).more).toBe(0);
  });
});
