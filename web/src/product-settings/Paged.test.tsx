// @vitest-environment happy-dom
import { QueryClient, QueryClientProvider, useInfiniteQuery } from '@tanstack/react-query';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { Paged } from './Paged';

afterEach(cleanup);

type Page = { results: string[]; next: number | null };

/** A paged list over `pages`; a page whose entry in `failing` is still above zero fails that many more times. */
function renderList(pages: Page[], failing: Record<number, number> = {}) {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  function List() {
    const read = useInfiniteQuery({
      queryKey: ['list'],
      initialPageParam: 0,
      queryFn: async ({ pageParam }) => {
        if ((failing[pageParam] ?? 0) > 0) {
          failing[pageParam]! -= 1;
          throw new Error(`page ${pageParam} failed`);
        }
        return pages[pageParam]!;
      },
      getNextPageParam: (page) => page.next,
    });
    return (
      <Paged read={read} emptyKey="settings_sponsorship_none" moreKey="settings_sponsorship_more">
        {(entry) => <li key={entry}>{entry}</li>}
      </Paged>
    );
  }
  render(
    <QueryClientProvider client={client}>
      <List />
    </QueryClientProvider>,
  );
  return client;
}

const shown = () => screen.queryAllByRole('listitem').map((item) => item.textContent);
const errors = () => screen.queryAllByTestId('load-error');

describe('Paged', () => {
  it('a failed first read offers its retry, which reads the list again', async () => {
    renderList([{ results: ['a'], next: null }], { 0: 1 });
    await waitFor(() => expect(errors()).toHaveLength(1));
    fireEvent.click(screen.getByRole('button', { name: /retry/i }));
    await waitFor(() => expect(shown()).toEqual(['a']));
    expect(errors()).toHaveLength(0);
  });

  it('an empty list says so', async () => {
    renderList([{ results: [], next: null }]);
    await screen.findByText('No sponsorship yet.');
  });

  it('a failed next page keeps the list and retries that page', async () => {
    renderList(
      [
        { results: ['a', 'b'], next: 1 },
        { results: ['c'], next: null },
      ],
      { 1: 1 },
    );
    await waitFor(() => expect(shown()).toEqual(['a', 'b']));
    fireEvent.click(screen.getByRole('button', { name: 'Show more' }));
    await waitFor(() => expect(errors()).toHaveLength(1));
    expect(shown()).toEqual(['a', 'b']);
    fireEvent.click(screen.getByRole('button', { name: /retry/i }));
    await waitFor(() => expect(shown()).toEqual(['a', 'b', 'c']));
    expect(errors()).toHaveLength(0);
    expect(screen.queryByRole('button', { name: 'Show more' })).toBeNull();
  });

  it('a failed refresh of the pages shown leaves them shown, with no retry of a next page', async () => {
    const pages = [{ results: ['a'], next: null }];
    const failing: Record<number, number> = {};
    const client = renderList(pages, failing);
    await waitFor(() => expect(shown()).toEqual(['a']));
    failing[0] = 1;
    await act(() => client.refetchQueries({ queryKey: ['list'] }));
    await waitFor(() => expect(client.getQueryState(['list'])?.status).toBe('error'));
    expect(shown()).toEqual(['a']);
    expect(errors()).toHaveLength(0);
  });
});
