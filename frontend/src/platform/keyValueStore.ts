// The desktop host's key-value stores ("plugin:store|…"): one JSON object
// per store, in the file "<name>" of the application's data folder, written
// `autoSaveMs` after the last set and at save, close and exit. A name is
// one plain file name ([A-Za-z0-9._-], not "." or "..").
import { invoke } from "./bridge";

export interface LoadedStore {
  rid: number;
  // Where an unreadable file was moved before the store started empty.
  setAside: string | null;
}

export class KeyValueStore {
  private constructor(
    readonly name: string,
    readonly rid: number,
    readonly setAside: string | null,
  ) {}

  static async load(name: string, autoSaveMs: number): Promise<KeyValueStore> {
    const loaded = await invoke<LoadedStore>("plugin:store|load", { name, autoSaveMs });
    return new KeyValueStore(name, loaded.rid, loaded.setAside ?? null);
  }
  // The stored value, or undefined when the key is absent.
  async get(key: string): Promise<unknown> {
    const value = await invoke<unknown>("plugin:store|get", { rid: this.rid, key });
    return value === null ? undefined : value;
  }
  set(key: string, value: unknown): Promise<void> {
    return invoke<null>("plugin:store|set", { rid: this.rid, key, value }).then(() => undefined);
  }
  save(): Promise<void> {
    return invoke<null>("plugin:store|save", { rid: this.rid }).then(() => undefined);
  }
  close(): Promise<void> {
    return invoke<null>("plugin:store|close", { rid: this.rid }).then(() => undefined);
  }
}
