// A scripted stand-in for the desktop host's window.__CORVANE__, for unit
// tests under jsdom only: scripted answers per command, a log of every
// call, events sent on demand, an in-memory file system behind the
// "plugin:fs|…" calls, in-memory key-value stores behind "plugin:store|…"
// (by name; `stores` holds what a saved file would hold) and queued
// answers of the file choosers.
import type { CorvaneHost, InvokeArgs } from "../platform/bridge";

export interface LoggedCall {
  name: string;
  args: InvokeArgs;
  bytes?: Uint8Array;
}

// An answer: a value, or a function of the call (throw or return a
// rejected promise to reject).
export type Answer = unknown | ((args: InvokeArgs, bytes?: Uint8Array) => unknown);

export class MockBridge {
  readonly calls: LoggedCall[] = [];
  readonly files = new Map<string, Uint8Array>();
  readonly folders = new Set<string>(["/"]);
  // Store contents by name; a name listed in `unreadableStores` loads empty
  // and answers a set-aside path once.
  readonly stores = new Map<string, Map<string, unknown>>();
  readonly unreadableStores = new Set<string>();
  private readonly openStores = new Map<number, string>();
  private nextRid = 1;
  readonly dialogAnswers: unknown[] = [];
  private readonly answers = new Map<string, Answer>();
  private readonly failures = new Map<string, unknown>();
  private readonly listeners = new Map<string, Set<(payload: unknown) => void>>();
  private failNextListen: unknown = undefined;

  // Answers `name` with `answer` from now on.
  answer(name: string, answer: Answer): this {
    this.answers.set(name, answer);
    return this;
  }
  // Rejects `name` with `reason` (passed unchanged) from now on.
  reject(name: string, reason: unknown): this {
    this.failures.set(name, reason);
    return this;
  }
  // Makes the next event registration throw `reason`.
  failListen(reason: unknown): this {
    this.failNextListen = reason;
    return this;
  }
  emit(event: string, payload: unknown): void {
    for (const callback of [...(this.listeners.get(event) ?? [])]) callback(payload);
  }
  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }
  callsOf(name: string): LoggedCall[] {
    return this.calls.filter((call) => call.name === name);
  }
  writeText(path: string, text: string): void {
    this.files.set(path, new TextEncoder().encode(text));
    this.addParents(path);
  }
  readText(path: string): string | undefined {
    const bytes = this.files.get(path);
    return bytes && new TextDecoder().decode(bytes);
  }

  readonly host: CorvaneHost = {
    call: (name, args, bytes) => {
      const view = bytes === undefined ? undefined : new Uint8Array(bytes instanceof ArrayBuffer ? bytes : bytes.slice());
      const call: LoggedCall = { name, args: args ?? {}, ...(view ? { bytes: view } : {}) };
      this.calls.push(call);
      return Promise.resolve().then(() => this.handle(call));
    },
    on: (event, callback) => {
      if (this.failNextListen !== undefined) {
        const reason = this.failNextListen;
        this.failNextListen = undefined;
        throw reason;
      }
      if (!this.listeners.has(event)) this.listeners.set(event, new Set());
      const set = this.listeners.get(event)!;
      const entry = (payload: unknown) => callback(payload);
      set.add(entry);
      return () => {
        set.delete(entry);
      };
    },
    fileUrl: (path) => `mock-asset://${encodeURIComponent(path)}`,
  };

  private handle(call: LoggedCall): unknown {
    if (this.failures.has(call.name)) throw this.failures.get(call.name);
    const answer = this.answers.get(call.name);
    if (answer !== undefined) return typeof answer === "function" ? answer(call.args, call.bytes) : answer;
    const builtIn = this.builtIn(call);
    if (builtIn !== NOT_BUILT_IN) return builtIn;
    throw `Command ${call.name} not found`;
  }

  // A file written in parts: gathered aside, in place with the last part.
  private readonly partial = new Map<string, Uint8Array>();
  private writePart(path: string, offset: number, bytes: Uint8Array, last: boolean): void {
    const before = offset === 0 ? new Uint8Array() : this.partial.get(path);
    if (!before || before.length !== offset) {
      this.partial.delete(path);
      throw `${path}: a part at offset ${offset} does not follow the bytes written so far`;
    }
    const joined = new Uint8Array(offset + bytes.length);
    joined.set(before);
    joined.set(bytes, offset);
    if (last) {
      this.partial.delete(path);
      this.files.set(path, joined);
    } else {
      this.partial.set(path, joined);
    }
  }

  private builtIn(call: LoggedCall): unknown {
    const path = String(call.args.path ?? "");
    switch (call.name) {
      case "plugin:fs|exists":
        return this.files.has(path) || this.folders.has(path);
      case "plugin:fs|stat":
        if (this.files.has(path)) return { size: this.files.get(path)!.length, isFile: true, isDirectory: false };
        if (this.folders.has(path)) return { size: 0, isFile: false, isDirectory: true };
        throw `${path}: No such file or directory`;
      case "plugin:fs|read_dir":
        return this.readDir(path);
      case "plugin:fs|write_file":
        if (!this.folders.has(parentOf(path))) throw `${parentOf(path)}: No such file or directory`;
        if (call.args.offset === undefined) this.files.set(path, call.bytes ?? new Uint8Array());
        else this.writePart(path, Number(call.args.offset), call.bytes ?? new Uint8Array(), call.args.last === true);
        return null;
      case "plugin:fs|mkdir":
        if (call.args.recursive) this.addParents(`${path}/x`);
        else if (!this.folders.has(parentOf(path))) throw `${parentOf(path)}: No such file or directory`;
        this.folders.add(path);
        return null;
      case "plugin:fs|copy_file": {
        const from = String(call.args.fromPath);
        if (!this.files.has(from)) throw `${from}: No such file or directory`;
        this.files.set(String(call.args.toPath), this.files.get(from)!.slice());
        return null;
      }
      case "plugin:fs|remove":
        if (!this.files.delete(path)) throw `${path}: not a regular file`;
        return null;
      case "plugin:dialog|open":
      case "plugin:dialog|save":
        return this.dialogAnswers.length > 0 ? this.dialogAnswers.shift() : null;
      case "plugin:store|load":
        return this.loadStore(String(call.args.name));
      case "plugin:store|get":
        return this.openStore(call).get(String(call.args.key)) ?? null;
      case "plugin:store|set":
        this.openStore(call).set(String(call.args.key), structuredClone(call.args.value));
        return null;
      case "plugin:store|save":
        this.openStore(call);
        return null;
      case "plugin:store|close":
        this.openStore(call);
        this.openStores.delete(Number(call.args.rid));
        return null;
      default:
        return NOT_BUILT_IN;
    }
  }

  private loadStore(name: string) {
    if (!/^[A-Za-z0-9._-]+$/.test(name) || name === "." || name === "..") {
      throw `invalid store name \`${name}\`: a plain file name of letters, digits, '.', '_' and '-' is needed`;
    }
    for (const [rid, open] of this.openStores) if (open === name) return { rid, setAside: null };
    const rid = this.nextRid++;
    this.openStores.set(rid, name);
    let setAside: string | null = null;
    if (this.unreadableStores.delete(name)) {
      setAside = `/data/corvane/${name}.unreadable-20260101T000000Z`;
      this.stores.delete(name);
    }
    if (!this.stores.has(name)) this.stores.set(name, new Map());
    return { rid, setAside };
  }

  private openStore(call: LoggedCall): Map<string, unknown> {
    const name = this.openStores.get(Number(call.args.rid));
    if (name === undefined) throw `no open store with id ${String(call.args.rid)}`;
    return this.stores.get(name)!;
  }

  private readDir(path: string) {
    if (!this.folders.has(path)) throw `${path}: No such file or directory`;
    const names = new Map<string, boolean>();
    const prefix = path.endsWith("/") ? path : `${path}/`;
    for (const [entries, isDirectory] of [[this.files.keys(), false], [this.folders.values(), true]] as const) {
      for (const entry of entries) {
        if (entry.startsWith(prefix) && entry.length > prefix.length && !entry.slice(prefix.length).includes("/")) {
          names.set(entry.slice(prefix.length), isDirectory);
        }
      }
    }
    return [...names.entries()]
      .sort(([a], [b]) => (a < b ? -1 : 1))
      .map(([name, isDirectory]) => ({ name, isFile: !isDirectory, isDirectory }));
  }

  private addParents(path: string): void {
    for (let parent = parentOf(path); !this.folders.has(parent); parent = parentOf(parent)) this.folders.add(parent);
  }
}

const NOT_BUILT_IN = Symbol("not built in");

function parentOf(path: string): string {
  const cut = path.lastIndexOf("/");
  return cut <= 0 ? "/" : path.slice(0, cut);
}

// Installs a fresh mock as window.__CORVANE__ and answers it; `uninstall`
// removes it again (call it in afterEach).
export function installMockBridge(): MockBridge {
  const mock = new MockBridge();
  Object.defineProperty(window, "__CORVANE__", { value: mock.host, configurable: true, writable: true });
  return mock;
}

export function uninstallMockBridge(): void {
  delete (window as { __CORVANE__?: CorvaneHost }).__CORVANE__;
}
