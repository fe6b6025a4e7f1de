// The listeners of one piece of page state: `add` returns the function that removes the listener.
export class Listeners<T> {
  #set = new Set<(value: T) => void>();

  add(listener: (value: T) => void): () => void {
    this.#set.add(listener);
    return () => void this.#set.delete(listener);
  }

  notify(value: T): void {
    for (const listener of [...this.#set]) listener(value);
  }
}
