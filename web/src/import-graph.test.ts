// The page's modules must form no import circle: a module evaluated while its importer is still
// half-initialised sees undefined bindings, a fault that shows only in some load orders.
import { describe, expect, it } from 'vitest';

// Keys are paths relative to this folder, as "./app/App.tsx".
const sources = import.meta.glob<string>(['./**/*.ts', './**/*.tsx', '!./**/*.test.ts', '!./**/*.test.tsx', '!./**/*.test-support.ts'], {
  query: '?raw',
  import: 'default',
  eager: true,
});

function join(folder: string, specifier: string): string {
  const parts = folder.split('/');
  for (const part of specifier.split('/')) {
    if (part === '..') parts.pop();
    else if (part !== '.') parts.push(part);
  }
  return parts.join('/');
}

function resolveImport(from: string, specifier: string): string | null {
  const base = join(from.slice(0, from.lastIndexOf('/')), specifier);
  const candidates = [base, `${base}.ts`, `${base}.tsx`, `${base}/index.ts`, `${base}/index.tsx`];
  return candidates.find((candidate) => candidate in sources) ?? null;
}

/** The modules a file imports for their values (type-only imports vanish at build time). */
function valueImports(file: string, text: string): string[] {
  const found: string[] = [];
  for (const match of text.matchAll(/^\s*(?:import|export)\s+(type\s+)?[^;]*?\bfrom\s+['"](\.[^'"]+)['"]/gms)) {
    if (match[1]) continue;
    const target = resolveImport(file, match[2]);
    if (target) found.push(target);
  }
  return found;
}

function findCircles(graph: Map<string, string[]>): string[][] {
  const circles: string[][] = [];
  const state = new Map<string, 'open' | 'done'>();
  const stack: string[] = [];
  const visit = (node: string) => {
    state.set(node, 'open');
    stack.push(node);
    for (const next of graph.get(node) ?? []) {
      if (state.get(next) === 'open') circles.push([...stack.slice(stack.indexOf(next)), next]);
      else if (!state.has(next)) visit(next);
    }
    stack.pop();
    state.set(node, 'done');
  };
  for (const node of graph.keys()) if (!state.has(node)) visit(node);
  return circles;
}

describe('module imports', () => {
  it('finds a planted circle', () => {
    const graph = new Map([
      ['a', ['b']],
      ['b', ['c']],
      ['c', ['a']],
      ['d', ['a']],
    ]);
    expect(findCircles(graph)).toEqual([['a', 'b', 'c', 'a']]);
  });

  it('reads the imports of the sources', () => {
    expect(valueImports('./app/Frame.tsx', sources['./app/Frame.tsx'])).toContain('./settings-page/SettingsPage.tsx');
  });

  it('form no circle', () => {
    const graph = new Map(Object.entries(sources).map(([file, text]) => [file, valueImports(file, text)]));
    expect(findCircles(graph).map((circle) => circle.join(' → '))).toEqual([]);
  });
});
