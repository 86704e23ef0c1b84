// Reading the store files into the application store and mirroring its
// persisted parts back.
//
// A stored value that fails validation is never lost: before the default
// applies, the raw value is copied under "rejected:<key>:<UTC time>" of the
// same store (saved at once) and a persistent warning names it. Project
// list entries are checked one by one; the invalid ones are copied, as a
// list, the valid ones load.
import type { i18n as I18n } from "i18next";
import type { StoreApi } from "zustand";
import type { Feedback } from "../app/feedback";
import { KeyValueStore } from "../platform/keyValueStore";
import { rejectionText } from "../platform/bridge";
import {
  AppSettings,
  emptyLoadedProject,
  KnownTags,
  LoadedProject,
  PipelineSchemas,
  ProjectListEntry,
} from "./schemas/app";
import type { ApplicationStore } from "./store";

export const APPLICATION_STORE = "application.json";
export const APPLICATION_AUTO_SAVE_MS = 1000;
export const PROJECT_AUTO_SAVE_MS = 500;
export const APPLICATION_KEYS = ["projectList", "knownTags", "settings", "pipelineSchemas"] as const;
type ApplicationKey = (typeof APPLICATION_KEYS)[number];

type Store = StoreApi<ApplicationStore>;
export interface PersistenceContext {
  i18n: I18n;
  feedback: Feedback;
  open?: (name: string, autoSaveMs: number) => Promise<KeyValueStore>;
  now?: () => Date;
}

export const rejectedKey = (key: string, at: Date) => `rejected:${key}:${at.toISOString()}`;

// The valid part of a stored value and what of it was rejected.
interface Read<T> {
  value?: T;
  rejected?: unknown;
}

function readProjectList(raw: unknown): Read<ProjectListEntry[]> {
  if (!Array.isArray(raw)) return { rejected: raw };
  const value: ProjectListEntry[] = [];
  const rejected: unknown[] = [];
  for (const entry of raw) {
    const parsed = ProjectListEntry.safeParse(entry);
    if (parsed.success) value.push(parsed.data);
    else rejected.push(entry);
  }
  return rejected.length > 0 ? { value, rejected } : { value };
}

function readWhole<T>(schema: { safeParse(raw: unknown): { success: true; data: T } | { success: false } }) {
  return (raw: unknown): Read<T> => {
    const parsed = schema.safeParse(raw);
    return parsed.success ? { value: parsed.data } : { rejected: raw };
  };
}

const readers: { [K in ApplicationKey]: (raw: unknown) => Read<unknown> } = {
  projectList: readProjectList,
  knownTags: readWhole(KnownTags),
  settings: readWhole(AppSettings),
  pipelineSchemas: readWhole(PipelineSchemas),
};

function apply(store: Store, key: ApplicationKey, value: unknown) {
  const actions = store.getState();
  if (key === "projectList") actions.setSavedProjects(value as ProjectListEntry[]);
  else if (key === "knownTags") actions.setKnownTags(value as string[]);
  else if (key === "settings") actions.setSettings(value as AppSettings);
  else actions.setPipelineSchemas(value as ApplicationStore["pipelineSchemas"]);
}

function warnSetAside(context: PersistenceContext, file: string, path: string) {
  const { i18n, feedback } = context;
  feedback.warning(i18n.t("app:store.rejectedTitle"), i18n.t("app:store.setAside", { file, path }));
}

// With a valid part (a list of which some entries failed) the rest loads.
async function keepRejected(context: PersistenceContext, handle: KeyValueStore, key: string, read: Read<unknown>) {
  const sideKey = rejectedKey(key, (context.now ?? (() => new Date()))());
  await handle.set(sideKey, read.rejected);
  await handle.save();
  const { i18n, feedback } = context;
  const text = read.value === undefined ? "app:store.rejected" : "app:store.rejectedEntries";
  feedback.warning(i18n.t("app:store.rejectedTitle"), i18n.t(text, { key, sideKey, file: handle.name }));
}

// Opens "application.json", reads the four keys and writes them back in
// normalised form. Failures are logged; start-up goes on.
export async function loadApplicationStore(store: Store, context: PersistenceContext): Promise<void> {
  try {
    const open = context.open ?? KeyValueStore.load;
    const handle = await open(APPLICATION_STORE, APPLICATION_AUTO_SAVE_MS);
    store.getState().setApplicationStore(handle);
    if (handle.setAside) warnSetAside(context, APPLICATION_STORE, handle.setAside);
    for (const key of APPLICATION_KEYS) {
      const raw = await handle.get(key);
      const read = raw === undefined ? {} : readers[key](raw);
      if (read.rejected !== undefined) await keepRejected(context, handle, key, read);
      if (read.value !== undefined) apply(store, key, read.value);
      // The file then holds every key in normalised form (a rejected value
      // is kept aside).
      await handle.set(key, store.getState()[key]);
    }
  } catch (reason) {
    console.error("application store load failed:", rejectionText(reason));
  }
}

// Sets each of the four keys whenever its value changes.
export function mirrorApplicationStore(store: Store): () => void {
  return store.subscribe((state, previous) => {
    const handle = state.store;
    if (handle === null) return;
    for (const key of APPLICATION_KEYS) {
      if (state[key] !== previous[key]) {
        handle.set(key, state[key]).catch((reason) => console.error(`storing ${key} failed:`, rejectionText(reason)));
      }
    }
  });
}

// Sets the open project's key whenever the project changes, while its
// store handle is held.
export function mirrorProjectStore(store: Store): () => void {
  return store.subscribe((state, previous) => {
    const handle = state.loadedProjectStore;
    if (handle === null || state.loadedProject === previous.loadedProject) return;
    if (state.loadedProject.projectId === "") return;
    handle
      .set(state.loadedProject.projectId, state.loadedProject)
      .catch((reason) => console.error("storing the project failed:", rejectionText(reason)));
  });
}

export type OpenedProject = { ok: true; project: LoadedProject; handle: KeyValueStore } | { ok: false; reason: string };

// Opens the project store of `entry` and reads its record: a missing one is
// made from the entry and written at once; a stored one is validated whole
// (an invalid one is not opened and its handle is closed).
export async function openProjectStore(
  entry: ProjectListEntry,
  open: (name: string, autoSaveMs: number) => Promise<KeyValueStore> = KeyValueStore.load,
): Promise<OpenedProject> {
  let handle: KeyValueStore;
  try {
    handle = await open(entry.projectId, PROJECT_AUTO_SAVE_MS);
  } catch (reason) {
    return { ok: false, reason: rejectionText(reason) };
  }
  const raw = await handle.get(entry.projectId);
  if (raw === undefined) {
    const project: LoadedProject = {
      ...emptyLoadedProject(),
      projectName: entry.projectName,
      projectId: entry.projectId,
      projectRootPath: entry.projectRootPath,
      projectCreateUnixTimestamp: entry.projectCreateUnixTimestamp,
      projectLastModifiedUnixTimestamp: entry.projectLastModifiedUnixTimestamp,
    };
    await handle.set(entry.projectId, project);
    await handle.save();
    return { ok: true, project, handle };
  }
  const parsed = LoadedProject.safeParse(raw);
  if (!parsed.success) {
    await handle.close().catch(() => undefined);
    return { ok: false, reason: parsed.error.message };
  }
  return { ok: true, project: parsed.data, handle };
}
