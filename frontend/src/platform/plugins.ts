// The desktop host's plug-ins, called as "plugin:<name>|<operation>".
import { invoke, listen, type Unlisten } from "./bridge";

// File system. Paths are absolute.
export interface FileStat {
  size: number;
  isFile: boolean;
  isDirectory: boolean;
}
export interface DirEntry {
  name: string;
  isFile: boolean;
  isDirectory: boolean;
}
export const FILE_PART_BYTES = 64 * 1024 * 1024;
export const fs = {
  exists: (path: string) => invoke<boolean>("plugin:fs|exists", { path }),
  stat: (path: string) => invoke<FileStat>("plugin:fs|stat", { path }),
  readDir: (path: string) => invoke<DirEntry[]>("plugin:fs|read_dir", { path }),
  // Written whole or not at all: the host writes a temporary file beside
  // the target and renames it.
  writeFile: (path: string, bytes: Uint8Array) => invoke<null>("plugin:fs|write_file", { path }, bytes),
  writeTextFile: (path: string, text: string) =>
    invoke<null>("plugin:fs|write_file", { path }, new TextEncoder().encode(text)),
  // A file of any size, sent in parts of at most `partBytes` (the bridge
  // takes at most 256 MiB per message); the host gathers them in a
  // temporary file beside the target and renames it over the target with
  // the last part, so a failed part leaves the old file.
  writeFileInParts: async (path: string, bytes: Uint8Array, partBytes = FILE_PART_BYTES) => {
    let offset = 0;
    do {
      const end = Math.min(bytes.length, offset + partBytes);
      await invoke<null>("plugin:fs|write_file", { path, offset, last: end === bytes.length }, bytes.subarray(offset, end));
      offset = end;
    } while (offset < bytes.length);
    return null;
  },
  mkdir: (path: string, options: { recursive?: boolean } = {}) =>
    invoke<null>("plugin:fs|mkdir", { path, recursive: options.recursive ?? false }),
  copyFile: (fromPath: string, toPath: string) => invoke<null>("plugin:fs|copy_file", { fromPath, toPath }),
  // Removes one regular file; folders are refused.
  remove: (path: string) => invoke<null>("plugin:fs|remove", { path }),
};

// Well-known folders.
export interface Folders {
  appLocalData: string;
  downloads: string;
  resources: string;
}
export const folders = () => invoke<Folders>("plugin:path|folders");

// File and folder choosers. Null when the user cancels.
export interface DialogFilter {
  name: string;
  extensions: string[];
}
export interface OpenDialogOptions {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
  defaultPath?: string;
  filters?: DialogFilter[];
}
export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}
export const dialog = {
  open: (options: OpenDialogOptions = {}) =>
    invoke<string | string[] | null>("plugin:dialog|open", { ...options }),
  save: (options: SaveDialogOptions = {}) => invoke<string | null>("plugin:dialog|save", { ...options }),
};

// Opening addresses and folders with the system's handlers: only https and
// mailto addresses, only folders.
export const opener = {
  openUrl: (url: string) => invoke<null>("plugin:opener|open_url", { url }),
  openPath: (path: string) => invoke<null>("plugin:opener|open_path", { path }),
  reveal: (path: string) => invoke<null>("plugin:opener|reveal", { path }),
};

export type NotificationPermission = "granted" | "denied" | "default";
export const notification = {
  permission: () => invoke<NotificationPermission>("plugin:notification|permission"),
  request: () => invoke<NotificationPermission>("plugin:notification|request"),
  send: (title: string, body?: string) => invoke<null>("plugin:notification|send", { title, body: body ?? "" }),
};

// The operating system's language tag ("de-DE"), or null.
export const osLocale = () => invoke<string | null>("plugin:os|locale");
export const appVersion = () => invoke<string>("plugin:app|version");
export const clipboard = {
  writeText: (text: string) => invoke<null>("plugin:clipboard|write_text", { text }),
};

// Files dragged onto the window.
export type DragDropKind = "enter" | "over" | "leave" | "drop";
export interface DragDropEvent {
  kind: DragDropKind;
  paths: string[];
}
export const DRAG_DROP_EVENT = "window.drag_drop";
export const onDragDrop = (handler: (event: DragDropEvent) => void): Promise<Unlisten> =>
  listen<DragDropEvent>(DRAG_DROP_EVENT, handler);

// Read-only SQL over the engine's "database.db" files. The host opens only
// "sqlite:" + the absolute path of such a file + "?mode=ro" and runs one
// reading statement per call; parameters are positional ($1, $2, …). Rows
// come back keyed by column name, blobs as Base64 text.
export type SqlRow = Record<string, unknown>;
export const sql = {
  load: (url: string) => invoke<number>("plugin:sql|load", { url }),
  select: (db: number, statement: string, params: unknown[] = []) =>
    invoke<SqlRow[]>("plugin:sql|select", { db, sql: statement, params }),
  close: (db: number) => invoke<null>("plugin:sql|close", { db }),
};
