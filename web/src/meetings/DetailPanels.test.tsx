// @vitest-environment happy-dom
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createBridge } from '../api/bridge';
import { createEdgeApi } from '../api/edge-api';
import { normaliseMeetingDetail } from '../api/meetings';
import { http, scriptedInvoke } from '../api/test-support';
import type { Services } from '../app/services';
import { DetailsPanel, NotesTab, SharingPanel } from './DetailPanels';

vi.mock('../ipc', () => ({
  dialog: { save: async () => null },
  fs: { writeFile: async () => {} },
  opener: { openUrl: async () => {}, openPath: async () => {} },
  path: { documentDir: async () => '/home/ann/Documents', join: async (...parts: string[]) => parts.join('/') },
}));

afterEach(cleanup);

/** Services over a scripted cloud: `answer` gets "METHOD path" and the JSON body. */
function services(answer: (request: string, body: unknown) => unknown) {
  const backend = scriptedInvoke((_command, args) => {
    const req = args?.req as { method: string; url: string; body?: string };
    return answer(`${req.method} ${req.url.replace('https://api.zarn.dev/zarn', '')}`, req.body ? JSON.parse(req.body) : undefined);
  });
  const edgeApi = createEdgeApi({ base: 'https://api.zarn.dev/zarn', bridge: createBridge(backend.invoke), tokens: { accessToken: () => 't', refresh: async () => null } });
  const errors: string[] = [];
  const sent = () => backend.calls.map((call) => `${(call.args?.req as { method: string }).method} ${(call.args?.req as { url: string }).url.replace('https://api.zarn.dev/zarn', '')}`);
  return { services: { edgeApi, controller: { reportError: (m: string) => errors.push(m) } } as unknown as Services, sent, errors };
}

describe('manual notes', () => {
  it('lists notes with their author or the default one, and adds a trimmed note with the modifier and Enter', async () => {
    const notes = [{ id: 'n1', body: 'Call legal', author: { name: 'Bob' } }];
    const { services: s, sent } = services((request, body) => {
      if (request === 'POST /notetakers/c1/notes') return notes.push({ id: 'n2', body: (body as { body: string }).body } as never), http(201, {});
      return http(200, notes);
    });
    render(<NotesTab services={s} item={{ id: 'c1', aggregate_id: null }} />);
    expect(await screen.findByText('Call legal')).toBeTruthy();
    const input = screen.getByLabelText('Write a note…');
    fireEvent.change(input, { target: { value: '  Send the deck ' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(sent()).toEqual(['GET /notetakers/c1/notes']);
    fireEvent.keyDown(input, { key: 'Enter', ctrlKey: true });
    expect((await screen.findByText('You')).parentElement?.textContent).toBe('You Send the deck');
    expect((input as HTMLTextAreaElement).value).toBe('');
    expect(sent()).toEqual(['GET /notetakers/c1/notes', 'POST /notetakers/c1/notes', 'GET /notetakers/c1/notes']);
  });
});

describe('sharing', () => {
  it('makes a meeting org-wide with a tenant grant and private again by removing it', async () => {
    let grants: Array<{ kind: string; principal: string; permission: string }> = [];
    const { services: s, sent } = services((request, body) => {
      if (request.startsWith('POST')) return (grants = [...grants, body as never]), http(201, {});
      if (request.startsWith('DELETE')) return (grants = []), http(204);
      return http(200, grants);
    });
    render(<SharingPanel services={s} type="meeting" id="m1" organizationId="org 1" />);
    const visibility = (await screen.findByLabelText('Who can see it')) as HTMLSelectElement;
    fireEvent.change(visibility, { target: { value: 'org' } });
    await waitFor(() => expect(visibility.value).toBe('org'));
    expect(grants).toEqual([{ kind: 'tenant', principal: 'org 1', permission: 'read' }]);
    fireEvent.change(visibility, { target: { value: 'private' } });
    await waitFor(() => expect(visibility.value).toBe('private'));
    expect(sent()).toContain('DELETE /resources/meeting/m1/shares/tenant/org%201');
  });

  it('adds a person found by e-mail with read permission', async () => {
    const added: unknown[] = [];
    const { services: s } = services((request, body) => {
      if (request === 'GET /employees/') return http(200, [{ id: 'p1', name: 'Carla Diaz', email: 'carla@x.test' }]);
      if (request === 'GET /teams') return http(200, []);
      if (request.startsWith('POST')) return added.push(body), http(201, {});
      return http(200, []);
    });
    render(<SharingPanel services={s} type="notetaker" id="c1" organizationId="org" />);
    const search = screen.getByLabelText('Add people or teams by name or email');
    fireEvent.focus(search);
    fireEvent.change(search, { target: { value: 'CARLA@' } });
    fireEvent.click(await screen.findByRole('button', { name: 'Add' }));
    await waitFor(() => expect(added).toEqual([{ kind: 'user', principal: 'p1', permission: 'read' }]));
  });

  it('says so when a search matches no one, once the directory is known', async () => {
    const { services: s } = services((request) => {
      if (request === 'GET /employees/') return http(200, [{ id: 'p1', name: 'Carla Diaz', email: 'carla@x.test' }]);
      return http(200, []);
    });
    render(<SharingPanel services={s} type="notetaker" id="c1" organizationId="org" />);
    const search = screen.getByLabelText('Add people or teams by name or email');
    fireEvent.focus(search);
    fireEvent.change(search, { target: { value: 'zed' } });
    expect(await screen.findByText('No one matches this search.')).toBeTruthy();
    fireEvent.change(search, { target: { value: 'carla' } });
    expect(await screen.findByRole('button', { name: 'Add' })).toBeTruthy();
    expect(screen.queryByText('No one matches this search.')).toBeNull();
  });
});

describe('the details panel', () => {
  const detail = normaliseMeetingDetail({
    id: 'm1',
    title: 'Planning',
    calendar_event_id: 'e1',
    calendar_event: { title: 'Planning', attendees: [{ email: 'a@x.test', name: 'Ann', self: true }, { email: 'A@x.test', organizer: true }] },
    notetakers: [{ id: 'c1', meeting_title: 'Take 1' }],
    documents: [],
  });

  it('marks the merged participant, unlinks the event and detaches a recording; a refusal goes to the error report', async () => {
    const { services: s, sent, errors } = services((request) => (request.startsWith('DELETE /meetings/m1/notetakers') ? http(404, { detail: 'Recording not found' }) : http(204)));
    const changed = vi.fn();
    render(<DetailsPanel services={s} detail={detail} onChanged={changed} />);
    expect(screen.getByText('organizer')).toBeTruthy();
    expect(screen.getByText('you')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Unlink' }));
    fireEvent.click(screen.getByRole('button', { name: 'Make standalone' }));
    await waitFor(() => expect(changed).toHaveBeenCalledTimes(2));
    expect(sent()).toEqual(['DELETE /meetings/m1/calendar', 'DELETE /meetings/m1/notetakers/c1']);
    expect(errors).toEqual(['Recording not found']);
    fireEvent.click(screen.getByRole('button', { name: 'Hide the details' }));
    expect(screen.getByRole('button', { name: 'Show the details' })).toBeTruthy();
  });
});
