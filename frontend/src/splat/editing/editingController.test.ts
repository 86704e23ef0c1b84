import type { TFunction } from "i18next";
import { describe, expect, test } from "vitest";
import { applyEvent, EVENT_ROWS } from "../../app/events/eventTable";
import { recordingFeedback } from "../../app/feedback";
import { initI18n } from "../../i18n";
import { emptyLoadedProject } from "../../state/schemas/app";
import type { ProjectChunk } from "../../state/schemas/chunk";
import { createApplicationStore } from "../../state/store";
import { chunk } from "../../state/testing/records";
import { serializePly } from "../editor/plySerializer";
import { scenePlan, splitKey, tileKey } from "../viewer/scenePlan";
import { EditingController, REBUILD_LOD, SPLAT_MESSAGE_KEY, UPDATE_VIEW, mergePending, updateKey } from "./editingController";

const i18n = initI18n();
const t = i18n.t.bind(i18n) as TFunction;

const tile = (index: number) => ({ index, ply: `/p/big/tile_${index}.ply`, core: { u: [index, index + 1], v: [null, null] }, splatCount: 10, lodStale: false, scale: 2 });
const small = (id: string, name: string, view: Record<string, unknown> = {}) => ({
  ...chunk(id, { splatInfo: { isSplatted: true, finalFilteredPlySplat: `/p/${id}.ply`, splatView: { viewPath: `/p/${id}.sog`, ...view } } } as never),
  chunkName: name,
});
const large = (id: string, name: string, view: Record<string, unknown> = {}) => ({
  ...chunk(id, {
    splatInfo: {
      isSplatted: true, finalFilteredPlySplat: "",
      splatView: { viewPath: `/p/${id}/lod-meta.json`, lodLevels: 3, partition: { axes: [[1, 0, 0], [0, 1, 0]], up: [0, 0, 1] }, tiles: [0, 1, 2, 3, 4].map(tile), ...view },
    },
  } as never),
  chunkName: name,
});

// A splat of `n` gaussians with `deleted` of them deleted, as the bridge serialises it.
const bytesOf = (n: number, deleted = 0) => {
  const column = () => new Float32Array(n);
  const props = Object.fromEntries(["x", "y", "z", "opacity"].map((k) => [k, column()]));
  return serializePly({ count: n, props, state: Uint8Array.from({ length: n }, (_, i) => (i < deleted ? 4 : 0)) }).bytes;
};

interface Options {
  chunks: ProjectChunk[];
  failing?: string[]; // keys whose PLY does not load
  invokeFails?: boolean;
  answer?: (command: string, args: Record<string, unknown>) => ProjectChunk | null; // null: no result event
  empty?: string[]; // keys serialised with no splat left
}

// The controller over the real store and event table, a scene that loads
// what the plan lists, and a back end that answers every view job with its
// result event.
function setUp(options: Options) {
  const store = createApplicationStore();
  const project = { ...emptyLoadedProject(), chunkList: options.chunks, selectedChunkIdList: options.chunks.map((c) => c.chunkId) };
  store.setState({ loadedProject: project });
  const feedback = recordingFeedback();
  const calls: { command: string; args: Record<string, unknown>; stored: ProjectChunk }[] = [];
  const written: string[] = [];
  const loaded = new Set<string>();
  const forgotten: string[] = [];
  const logged: string[] = [];
  const context = { store, feedback, i18n, notifyOs: async () => undefined };
  const finish = (args: Record<string, unknown>): ProjectChunk => {
    const c = structuredClone(args.projectChunk) as ProjectChunk;
    const v = c.splatInfo.splatView;
    v.viewStale = false;
    v.pendingStreamUpdate = [];
    if (Array.isArray(args.tiles)) v.tiles = v.tiles.map((x) => ((args.tiles as number[]).includes(x.index) ? { ...x, lodStale: false } : x));
    return c;
  };
  let controller: EditingController;
  const sync = async () => {
    const s = store.getState();
    const plan = scenePlan({
      chunks: s.loadedProject.chunkList, selected: s.loadedProject.selectedChunkIdList, revision: 0, liveSplatPreviewEnabled: false,
      livePreviewSplat: s.livePreviewSplat, liveTrainingSplat: s.liveTrainingSplat, failedViews: new Set(), ...controller.planInputs(),
    });
    for (const key of [...loaded]) if (!plan.splats.some((p) => p.key === key)) loaded.delete(key);
    for (const item of plan.splats) if (!options.failing?.includes(item.key)) loaded.add(item.key);
  };
  controller = new EditingController({
    store, feedback, t, language: () => "en",
    invoke: async (command, args) => {
      calls.push({ command, args, stored: structuredClone(store.getState().loadedProject.chunkList.find((c) => c.chunkId === (args.projectChunk as ProjectChunk).chunkId)!) });
      if (options.invokeFails) throw `Command ${command} not found`;
      const result = (options.answer ?? ((_, a) => finish(a)))(command, args);
      if (result) applyEvent(context, EVENT_ROWS.get("velmora_view_command_result")!, result);
      return null;
    },
    writeFile: async (path) => void written.push(path),
    sync,
    loadedKeys: () => [...loaded],
    forgetSplat: (key) => {
      forgotten.push(key);
      loaded.delete(key);
    },
    serializeSplat: (key) => ({ bytes: options.empty?.includes(key) ? bytesOf(3, 3) : bytesOf(3, 1) }),
    markSaved: () => undefined,
    setEditing: () => undefined,
    deactivateTool: () => undefined,
    selectNone: () => undefined,
    log: (line) => void logged.push(line),
  });
  const view = (id: string) => store.getState().loadedProject.chunkList.find((c) => c.chunkId === id)!.splatInfo.splatView;
  return { store, controller, feedback, calls, written, loaded, forgotten, logged, view };
}

describe("edit mode", () => {
  const cases: { name: string; state: (c: EditingController, s: ReturnType<typeof createApplicationStore>) => void; chunks?: ProjectChunk[]; want: string | null }[] = [
    { name: "saving first", state: (c, s) => {
      (c as unknown as { set(x: object): void }).set({ saving: "x", loading: { text: "y", block: null } });
      s.setState({ projectWideBusyLock: true });
    }, want: "Saving edits" },
    { name: "then loading", state: (c, s) => {
      (c as unknown as { set(x: object): void }).set({ loading: { text: "y", block: null }, editMode: true });
      s.setState({ projectWideBusyLock: true });
    }, want: "Wait for the splat to finish loading" },
    { name: "edit mode on is not blocked", state: (c, s) => {
      (c as unknown as { set(x: object): void }).set({ editMode: true });
      s.setState({ projectWideBusyLock: true });
    }, want: null },
    { name: "a training splat", state: (_, s) => s.setState({ liveTrainingSplat: { filePath: "/t.ply" } as never, projectWideBusyLock: true }), want: "Not available while a splat is training" },
    { name: "a busy project", state: (_, s) => s.setState({ projectWideBusyLock: true }), want: "Wait for the running operation to finish" },
    { name: "no splat", chunks: [chunk("a")], state: () => undefined, want: "No splat to edit" },
    { name: "free", state: () => undefined, want: null },
  ];
  test.each(cases)("blocking reason: $name", ({ state, chunks, want }) => {
    const { controller, store } = setUp({ chunks: chunks ?? [small("a", "North")] });
    state(controller, store);
    expect(controller.blockingReason()).toBe(want);
  });

  test("entering switches compressed views to their PLY and reports the one that fails", async () => {
    const { controller, loaded, feedback } = setUp({ chunks: [small("a", "North"), small("b", "South")], failing: ["b"] });
    await controller.requestSync();
    expect([...loaded]).toEqual([]);
    await controller.enterEditMode();
    expect(controller.snapshot).toMatchObject({ editMode: true, loading: null });
    expect([...loaded]).toEqual(["a"]);
    expect(feedback.entries).toEqual([{ kind: "error", title: "South could not be loaded for editing.", description: "" }]);
  });

  test("a training splat appearing leaves edit mode at once", async () => {
    const { controller, store } = setUp({ chunks: [small("a", "North")] });
    await controller.enterEditMode();
    controller.setDirty("a", true);
    store.setState({ livePreviewSplat: { filePath: "/p.ply" } as never });
    expect(controller.snapshot.editMode).toBe(false);
    expect(controller.notices()).toEqual([]);
  });
});

describe("the save prompt", () => {
  const cases: { name: string; chunks: ProjectChunk[]; dirty: string[]; open?: number; next?: number; busy?: boolean; text: string }[] = [
    { name: "one splat", chunks: [small("a", "North")], dirty: ["a"], text: "North has unsaved edits. Save them and return to viewing, or discard them." },
    { name: "a splat without a name", chunks: [small("a", "")], dirty: ["a"], text: "The splat has unsaved edits. Save them and return to viewing, or discard them." },
    { name: "several, while busy", chunks: [small("a", "North"), small("b", "South")], dirty: ["a", "b"], busy: true,
      text: "North and South have unsaved edits. Save them and return to viewing, or discard them. Saving is possible once the running operation has finished." },
    { name: "the open tile before the next block", chunks: [large("g", "Big")], dirty: [tileKey("g", 2)], open: 2, next: 4,
      text: "Block 3 has unsaved edits. Save them before opening block 5, or discard them. Saving also rebuilds the levels of detail, which takes a few minutes per block on the GPU." },
    { name: "a tile of one of several segments", chunks: [large("g", "Big"), small("a", "North")], dirty: [tileKey("g", 0), "a"],
      text: "Block 1 of Big and North have unsaved edits. Save them and return to viewing, or discard them. Saving also rebuilds the levels of detail, which takes a few minutes per block on the GPU." },
  ];
  test.each(cases)("$name", async ({ chunks, dirty, open, next, busy, text }) => {
    const { controller, store } = setUp({ chunks });
    await controller.enterEditMode();
    const id = chunks[0].chunkId;
    if (open !== undefined) await controller.pickBlock({ chunkId: id, index: open });
    for (const key of dirty) controller.setDirty(key, true);
    if (next !== undefined) await controller.pickBlock({ chunkId: id, index: next });
    else await controller.leaveEditMode();
    if (busy) store.setState({ projectWideBusyLock: true });
    expect(controller.promptText()).toBe(text);
  });

  test("discard reloads the open block unchanged and opens the next one", async () => {
    const { controller, forgotten, loaded, calls, written } = setUp({ chunks: [large("g", "Big")] });
    await controller.enterEditMode();
    await controller.pickBlock({ chunkId: "g", index: 1 });
    controller.setDirty(tileKey("g", 1), true);
    await controller.pickBlock({ chunkId: "g", index: 3 });
    expect(controller.snapshot.savePrompt).toEqual({ next: { chunkId: "g", index: 3 } });
    await controller.discard();
    expect(forgotten).toEqual([tileKey("g", 1)]);
    expect(controller.snapshot).toMatchObject({ dirty: [], openBlock: { chunkId: "g", index: 3 }, savePrompt: null, editMode: true });
    expect([...loaded]).toEqual([tileKey("g", 3)]);
    expect([calls, written]).toEqual([[], []]);
  });
});

describe("saving", () => {
  test("a small splat with a compressed view: stale view stored, PLY shown, one update of the whole view", async () => {
    const { controller, calls, written, feedback, view } = setUp({ chunks: [small("a", "North")] });
    await controller.enterEditMode();
    controller.setDirty("a", true);
    await controller.leaveEditMode();
    await controller.save();
    expect(written).toEqual(["/p/a.ply"]);
    expect(calls.map((c) => [c.command, c.args.chunks, c.stored.splatInfo.splatView.viewStale])).toEqual([[UPDATE_VIEW, [], true]]);
    expect(feedback.entries.filter((e) => e.kind === "success").at(-1)).toEqual({ kind: "success", text: "Saved splat edits" });
    expect(view("a").viewStale).toBe(false);
    expect(controller.snapshot).toMatchObject({ editMode: false, saving: null, loading: null, dirty: [] });
  });

  test("tiles 3 and 1 of a three-level stream: pending chunks stored before the update, then one rebuild", async () => {
    const { controller, calls, written, view, store } = setUp({ chunks: [large("g", "Big")] });
    await controller.enterEditMode();
    // Edits of two tiles left from earlier opens are both saved.
    controller.setDirty(tileKey("g", 3), true);
    controller.setDirty(tileKey("g", 1), true);
    const loaded = [tileKey("g", 3), tileKey("g", 1)];
    (controller as unknown as { host: { loadedKeys: () => string[] } }).host.loadedKeys = () => loaded;
    await controller.leaveEditMode();
    await controller.save();
    expect(written).toEqual(["/p/big/tile_3.ply", "/p/big/tile_1.ply"]);
    expect(calls.map((c) => [c.command, c.args.chunks ?? c.args.tiles])).toEqual([
      [UPDATE_VIEW, [{ block: 1, level: 0 }, { block: 3, level: 0 }]],
      [REBUILD_LOD, [1, 3]],
    ]);
    expect(calls[0].stored.splatInfo.splatView.pendingStreamUpdate).toEqual([{ block: 1, level: 0 }, { block: 3, level: 0 }]);
    expect(calls[0].stored.splatInfo.splatView.tiles.filter((x) => x.lodStale).map((x) => x.index)).toEqual([1, 3]);
    expect(controller.snapshot.startedUpdates).toEqual(["g|1:0,3:0", "g|1:1,1:2", "g|3:1,3:2"]);
    expect(view("g").tiles.some((x) => x.lodStale)).toBe(false);
    expect(store.getState().projectWideBusyLock).toBe(false);
  });

  test("a tile emptied completely is refused and keeps its edits", async () => {
    const { controller, written, feedback, calls, logged } = setUp({ chunks: [large("g", "Big")], empty: [tileKey("g", 3)] });
    await controller.enterEditMode();
    await controller.pickBlock({ chunkId: "g", index: 3 });
    controller.setDirty(tileKey("g", 3), true);
    await controller.leaveEditMode();
    await controller.save();
    expect(written).toEqual([]);
    expect(calls).toEqual([]);
    expect(feedback.entries).toContainEqual({ kind: "error", title: "Failed to save splat edits", description: "Block 4 can't be emptied completely — keep at least one splat in it." });
    expect(logged).toEqual([`Failed to save splat edits for ${tileKey("g", 3)}:`]);
    expect(controller.snapshot).toMatchObject({ editMode: true, dirty: [tileKey("g", 3)], openBlock: { chunkId: "g", index: 3 } });
  });

  test("a refused write keeps the edits and edit mode", async () => {
    const { controller, feedback, calls } = setUp({ chunks: [small("a", "North")] });
    (controller as unknown as { host: { writeFile: () => Promise<void> } }).host.writeFile = () => Promise.reject("/p/a.ply: Permission denied");
    await controller.enterEditMode();
    controller.setDirty("a", true);
    await controller.leaveEditMode();
    await controller.save();
    expect(feedback.entries).toContainEqual({ kind: "error", title: "Failed to save splat edits", description: "/p/a.ply: Permission denied" });
    expect(calls).toEqual([]);
    expect(controller.snapshot).toMatchObject({ editMode: true, dirty: ["a"] });
  });

  test("saving while the project is busy is refused", async () => {
    const { controller, store, feedback, written } = setUp({ chunks: [small("a", "North")] });
    await controller.enterEditMode();
    controller.setDirty("a", true);
    await controller.leaveEditMode();
    store.setState({ projectWideBusyLock: true });
    await controller.save();
    expect(written).toEqual([]);
    expect(feedback.entries).toEqual([{ kind: "warning", title: "Another operation is running — save once it has finished.", description: "" }]);
  });
});

describe("view jobs", () => {
  test("a pending list left by a closed application is finished once, automatically", async () => {
    const pending = [{ block: 2, level: 0 }, { block: 0, level: 1 }];
    const { controller, calls, feedback, store } = setUp({ chunks: [large("g", "Big", { pendingStreamUpdate: pending })], answer: () => null });
    const first = controller.finishInterruptedUpdate();
    // The job has no answer yet; the lock is held.
    await Promise.resolve();
    expect(calls.map((c) => [c.command, c.args.chunks])).toEqual([[UPDATE_VIEW, pending]]);
    expect(feedback.entries[0]).toEqual({ kind: "info", title: "Finishing an interrupted update of the splat stream…", description: "", seconds: 4 });
    store.getState().unlockProjectBusylock(); // an error event released it, the list stays
    await first;
    await controller.finishInterruptedUpdate();
    expect(calls).toHaveLength(1);
    expect(updateKey("g", pending)).toBe("g|2:0,0:1");
  });

  test("an invocation that fails removes the message, releases the lock and says so", async () => {
    const { controller, store, feedback, logged } = setUp({ chunks: [small("a", "North", { viewStale: true })], invokeFails: true });
    const [notice] = controller.notices();
    expect(notice.action).toBe("Regenerate");
    await expect(notice.run()).resolves.toBe(false);
    expect(store.getState().projectWideBusyLock).toBe(false);
    expect(feedback.entries).toEqual([
      { kind: "loading", key: SPLAT_MESSAGE_KEY, text: "Preparing the splat for the viewer…" },
      { kind: "remove", key: SPLAT_MESSAGE_KEY },
      { kind: "error", title: "The splat view could not be updated", description: `Command ${UPDATE_VIEW} not found` },
    ]);
    expect(logged).toEqual([`${UPDATE_VIEW} failed to run:`]);
  });

  test("a second job while one runs is refused", async () => {
    const { controller, store, feedback, calls } = setUp({ chunks: [small("a", "North", { viewStale: true })] });
    store.setState({ projectWideBusyLock: true });
    await expect(controller.runViewJob(UPDATE_VIEW, { projectChunk: store.getState().loadedProject.chunkList[0] })).resolves.toBe(false);
    expect(calls).toEqual([]);
    expect(feedback.entries).toEqual([{ kind: "warning", title: "Another operation is running — try again once it has finished.", description: "" }]);
  });

  const staleTiles = [0, 1, 2, 3, 4].map((i) => ({ ...tile(i), lodStale: i === 1 || i === 4 }));
  const noticeCases: { name: string; chunks: ProjectChunk[]; texts: [string, string, boolean][]; command?: [string, unknown] }[] = [
    { name: "pending stream update, and stale tiles waiting for it", chunks: [large("g", "Big", { pendingStreamUpdate: [{ block: 1, level: 0 }], tiles: staleTiles })],
      texts: [
        ["An update of this splat's stream did not finish, so the stream is not shown until it has been completed.", "Finish update", false],
        ["2 tiles have outdated LOD levels — distant views still show pre-edit geometry.", "Rebuild LOD", true],
      ], command: [UPDATE_VIEW, [{ block: 1, level: 0 }]] },
    { name: "no stream", chunks: [large("g", "Big", { viewPath: "" })],
      texts: [["The tiles of this splat were trained, but its stream could not be built. Until it is, there is nothing to show or to pick tiles from.", "Build stream", false]],
      command: ["velmora_build_view_command", undefined] },
    { name: "one stale tile", chunks: [large("g", "Big", { tiles: [tile(0), { ...tile(1), lodStale: true }] })],
      texts: [["1 tile has outdated LOD levels — distant views still show pre-edit geometry.", "Rebuild LOD", false]], command: [REBUILD_LOD, [1]] },
    { name: "stale compressed view", chunks: [small("a", "North", { viewStale: true })],
      texts: [["The compressed view is older than the last saved edit, so the trained splat is shown instead.", "Regenerate", false]], command: [UPDATE_VIEW, []] },
    { name: "no compressed view, prefixed when several", chunks: [small("a", "North", { viewPath: "", blockCount: 2 }), small("b", "South")],
      texts: [["North: This splat has no compressed view yet, so the full trained splat is loaded.", "Create", false]], command: ["velmora_build_view_command", undefined] },
  ];
  test.each(noticeCases)("notice: $name", async ({ chunks, texts, command }) => {
    const { controller, calls } = setUp({ chunks });
    const notices = controller.notices();
    expect(notices.map((n) => [n.text, n.action, n.disabled])).toEqual(texts);
    await notices[0].run();
    expect(calls.map((c) => [c.command, c.args.chunks ?? c.args.tiles])).toEqual([command]);
  });

  test("pending lists merge without repeating a pair", () => {
    expect(mergePending([{ block: 1, level: 0 }], [{ block: 3, level: 0 }, { block: 1, level: 0 }])).toEqual([{ block: 1, level: 0 }, { block: 3, level: 0 }]);
    expect(splitKey(tileKey("g", 3))).toEqual({ chunkId: "g", tile: 3 });
  });
});
