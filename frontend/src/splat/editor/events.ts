// The splat editor's event bus: fire/on/off for notifications, and named
// functions that `invoke` calls and answers (one per name).
export type Handler = (...args: unknown[]) => void;

export class EditorEvents {
  private readonly handlers = new Map<string, Set<Handler>>();
  private readonly functions = new Map<string, (...args: unknown[]) => unknown>();

  on(name: string, handler: Handler): { off: () => void } {
    let set = this.handlers.get(name);
    if (!set) this.handlers.set(name, (set = new Set()));
    set.add(handler);
    return { off: () => this.off(name, handler) };
  }

  off(name: string, handler: Handler): void {
    this.handlers.get(name)?.delete(handler);
  }

  fire(name: string, ...args: unknown[]): void {
    for (const handler of [...(this.handlers.get(name) ?? [])]) handler(...args);
  }

  function(name: string, fn: (...args: unknown[]) => unknown): void {
    if (this.functions.has(name)) throw new Error(`editor function "${name}" is already registered`);
    this.functions.set(name, fn);
  }

  invoke<T = unknown>(name: string, ...args: unknown[]): T | undefined {
    return this.functions.get(name)?.(...args) as T | undefined;
  }
}
