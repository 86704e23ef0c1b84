import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { recordingFeedback } from "../app/feedback";
import { initI18n } from "../i18n";
import { installMockBridge, uninstallMockBridge, type MockBridge } from "../testing/mockBridge";
import {
  loadApplicationStore,
  mirrorApplicationStore,
  mirrorProjectStore,
  openProjectStore,
  rejectedKey,
} from "./persistence";
import { createApplicationStore } from "./store";
import { chunk, listEntry, storedEntry } from "./testing/records";

const i18n = initI18n();
const AT = new Date("2026-05-01T08:00:00.000Z");


let mock: MockBridge;
beforeEach(() => {
  mock = installMockBridge();
});
afterEach(() => uninstallMockBridge());

const file = (name: string) => Object.fromEntries(mock.stores.get(name) ?? new Map());

async function start(stored: Record<string, unknown>) {
  mock.stores.set("application.json", new Map(Object.entries(stored)));
  const store = createApplicationStore();
  const feedback = recordingFeedback();
  await loadApplicationStore(store, { i18n, feedback, now: () => AT });
  return { store, feedback };
}

describe("the application store file", () => {
  it("keeps the valid entries, the rejected one beside them, and reads language xx as system", async () => {
    const bad = { projectName: "No id" };
    const { store, feedback } = await start({
      projectList: [storedEntry("a"), bad, storedEntry("b")],
      settings: { startFullscreen: false, useMultipleGpus: true, language: "xx" },
      knownTags: ["roof"],
    });
    expect(store.getState().projectList.map((e) => e.projectId)).toEqual(["a", "b"]);
    expect(store.getState().settings).toMatchObject({ language: "system", useMultipleGpus: true });
    const stored = file("application.json");
    expect(stored[rejectedKey("projectList", AT)]).toEqual([bad]);
    expect((stored.projectList as { tags: string[] }[]).map((e) => e.tags)).toEqual([[], []]);
    expect(stored.settings).toMatchObject({ language: "system" });
    expect(stored.knownTags).toEqual(["roof"]);
    expect(feedback.entries).toEqual([
      {
        kind: "warning",
        title: "Stored data could not be read",
        description:
          "Some entries of “projectList” in application.json are not valid. They were kept as “rejected:projectList:2026-05-01T08:00:00.000Z”; the other entries load.",
      },
    ]);
    expect(mock.callsOf("plugin:store|save")).toHaveLength(1);
  });

  it.each([
    { key: "settings", raw: { startFullscreen: true } },
    { key: "knownTags", raw: "roof" },
    { key: "pipelineSchemas", raw: { Mine: { meshify: { active: true } } } },
    { key: "projectList", raw: { a: 1 } },
  ])("copies a rejected $key before the default applies", async ({ key, raw }) => {
    const initial = createApplicationStore().getState()[key as "settings"];
    const { store, feedback } = await start({ [key]: raw });
    expect(store.getState()[key as "settings"]).toEqual(initial);
    expect(file("application.json")[rejectedKey(key, AT)]).toEqual(raw);
    expect(feedback.entries).toHaveLength(1);
    // A later change writes the default; the copy stays.
    mirrorApplicationStore(store);
    store.getState().addKnownTag("x");
    store.getState().setUseMultipleGpus(true);
    store.getState().addProject("P", "/p");
    store.getState().upsertPipelineSchema("Other", store.getState().pipelineSchemas.Default);
    await vi.waitFor(() => expect(mock.callsOf("plugin:store|set").length).toBeGreaterThanOrEqual(5));
    expect(file("application.json")[rejectedKey(key, AT)]).toEqual(raw);
  });

  it("warns about a file that was set aside and starts empty", async () => {
    mock.unreadableStores.add("application.json");
    const store = createApplicationStore();
    const feedback = recordingFeedback();
    await loadApplicationStore(store, { i18n, feedback });
    expect(feedback.entries).toEqual([
      {
        kind: "warning",
        title: "Stored data could not be read",
        description:
          "The file application.json could not be read. It was moved to /data/corvane/application.json.unreadable-20260101T000000Z, and a new file is started.",
      },
    ]);
    expect(store.getState().store).not.toBeNull();
  });

  it("logs a store that cannot be opened and goes on", async () => {
    mock.reject("plugin:store|load", "disk gone");
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const store = createApplicationStore();
    await loadApplicationStore(store, { i18n, feedback: recordingFeedback() });
    expect(error).toHaveBeenCalledWith("application store load failed:", "disk gone");
    expect(store.getState().store).toBeNull();
  });
});

describe("a project store file", () => {
  it("is made from the list entry, follows the open project and stops at unload", async () => {
    const store = createApplicationStore();
    store.getState().setSavedProjects([listEntry("p1")]);
    const opened = await openProjectStore(store.getState().projectList[0]);
    expect(opened.ok).toBe(true);
    if (!opened.ok) return;
    expect(file("p1").p1).toMatchObject({ projectName: "Project p1", chunkList: [] });
    const stop = mirrorProjectStore(store);
    store.getState().setLoadedProject(opened.project, opened.handle);
    store.getState().addProjectChunk(chunk("s1"));
    await vi.waitFor(() => expect((file("p1").p1 as { chunkList: unknown[] }).chunkList).toHaveLength(1));
    store.getState().unloadProject();
    const sets = mock.callsOf("plugin:store|set").length;
    store.getState().setLoadedProject({ ...opened.project, projectName: "Elsewhere" }, null);
    store.getState().addProjectChunk(chunk("s2"));
    await Promise.resolve();
    expect(mock.callsOf("plugin:store|set")).toHaveLength(sets);
    stop();
  });

  it("is not opened when its record is invalid", async () => {
    const segment = { ...chunk("s1") } as Record<string, unknown>;
    delete segment.chunkPath;
    mock.stores.set("p1", new Map([["p1", { projectName: "P", projectId: "p1", chunkList: [segment] }]]));
    const opened = await openProjectStore(listEntry("p1"));
    expect(opened.ok).toBe(false);
    expect(mock.callsOf("plugin:store|close")).toHaveLength(1);
  });

  it("refuses a project id that is no plain name", async () => {
    const opened = await openProjectStore(listEntry("../evil"));
    expect(opened).toMatchObject({ ok: false });
    expect(mock.stores.has("../evil")).toBe(false);
  });
});
