// A list the product API gives a page at a time, drawn the same way in every settings card.
import type { InfiniteData, UseInfiniteQueryResult } from '@tanstack/react-query';
import type { ReactNode } from 'react';
import { tc } from '../i18n';
import { LoadError, LoadingPanel } from '../ui/components';

/**
 * The list's first read with its load error and retry, its empty text, "more" while pages are left,
 * and a failed next page with its own retry. A failed refresh of pages already shown leaves them shown.
 */
export function Paged<T>(props: { read: UseInfiniteQueryResult<InfiniteData<{ results: T[] }>>; emptyKey: string; moreKey: string; children: (entry: T) => ReactNode }) {
  const { read } = props;
  const entries = read.data?.pages.flatMap((page) => page.results) ?? [];
  return (
    <>
      {read.isPending ? (
        <LoadingPanel />
      ) : read.isError && !read.data ? (
        <LoadError text={tc('ui_load_error')} onRetry={() => void read.refetch()} />
      ) : entries.length === 0 ? (
        <p className="hint">{tc(props.emptyKey)}</p>
      ) : (
        <ul className="plain-list settings-list">{entries.map(props.children)}</ul>
      )}
      {read.hasNextPage && (
        <button className="button small" disabled={read.isFetchingNextPage} onClick={() => void read.fetchNextPage()}>
          {tc(props.moreKey)}
        </button>
      )}
      {read.isFetchNextPageError && <LoadError text={tc('ui_load_error')} onRetry={() => void read.fetchNextPage()} />}
    </>
  );
}
