// The editing side of the splat screen: edit mode, the open and hovered
// block, the unsaved edits, the save prompt, saving edits into the trained
// PLY files and bringing the viewer data up to date through the view jobs,
// finishing stream updates that an earlier session left, and the notices
// for stale, missing or half-updated views.
//
// The controller holds the screen state; the scene and the back end are
// reached through an `EditingHost`, so the flows run the same in the app
// and in tests.
import type { TFunction } from "i18next";
import type { Feedback } from "../../app/feedback";
import { formats } from "../../i18n/formats";
import { rejectionText } from "../../platform/bridge";
import type { ProjectChunk, SplatViewInfo } from "../../state/schemas/chunk";
import type { ApplicationStore } from "../../state/store";
import { declaredVertexCount } from "../editor/plySerializer";
import { type SplatVariant, TRAINING_KEY, shownVariants, splitKey, targetAspect, tileKey } from "../viewer/scenePlan";

export const SPLAT_MESSAGE_KEY = "BUSY_DOING_GAUSSIAN_SPLAT_KEY";
export const UPDATE_VIEW = "velmora_update_view_command";
export const BUILD_VIEW = "velmora_build_view_command";
export const REBUILD_LOD = "velmora_rebuild_lod_command";

export interface Block {
  chunkId: string;
  index: number;
}
export interface ChunkRef {
  block: number;
  level: number;
}

export interface EditingState {
  editMode: boolean;
  openBlock: Block | null;
  hoveredBlock: Block | null;
  dirty: string[];
  loading: { text: string; block: Block | null } | null;
  saving: string | null;
  savePrompt: { next: Block | null } | null;
  startedUpdates: string[];
}

export interface StoreAccess {
  getState(): ApplicationStore;
  subscribe(listener: (state: ApplicationStore, before: ApplicationStore) => void): () => void;
}

export interface EditingHost {
  store: StoreAccess;
  feedback: Feedback;
  t: TFunction;
  language(): string;
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  writeFile(path: string, bytes: Uint8Array): Promise<unknown>;
  // The scene: a sync to the present plan, the loaded PLY splats, and the
  // editor in the viewer.
  sync(): Promise<void>;
  loadedKeys(): string[];
  forgetSplat(key: string): void;
  serializeSplat(key: string): { bytes: Uint8Array };
  markSaved(key: string): void;
  setEditing(on: boolean): void;
  deactivateTool(): void;
  selectNone(): void;
  log?(line: string, cause: unknown): void;
}

// "<segment>|<block>:<level>,…"
export const updateKey = (chunkId: string, pairs: ChunkRef[]) => `${chunkId}|${pairs.map((p) => `${p.block}:${p.level}`).join(",")}`;

// `before` then the pairs of `added` it lacks.
export function mergePending(before: ChunkRef[], added: ChunkRef[]): ChunkRef[] {
  const out = [...before];
  for (const pair of added) if (!out.some((p) => p.block === pair.block && p.level === pair.level)) out.push(pair);
  return out;
}

// The segment record with the variant's view replaced.
export function withView(chunk: ProjectChunk, useGeo: boolean, view: SplatViewInfo): ProjectChunk {
  return { ...chunk, splatInfo: { ...chunk.splatInfo, [useGeo ? "splatEnuView" : "splatView"]: view } };
}

const NS = "splat:editing.";

export interface Notice {
  chunkId: string;
  text: string;
  action: string;
  disabled: boolean;
  run: () => Promise<unknown>;
}

export class EditingController {
  private state: EditingState = {
    editMode: false, openBlock: null, hoveredBlock: null, dirty: [], loading: null, saving: null, savePrompt: null, startedUpdates: [],
  };
  private readonly listeners = new Set<() => void>();
  private savingNow = false;
  private readonly stopStore: () => void;

  constructor(private readonly host: EditingHost) {
    this.stopStore = host.store.subscribe((s, before) => {
      const live = (x: ApplicationStore) => !!(x.liveTrainingSplat || x.livePreviewSplat);
      if (live(s) && !live(before) && this.state.editMode) this.endEditMode();
      if (!s.projectWideBusyLock) void this.finishInterruptedUpdate();
    });
  }

  dispose(): void {
    this.stopStore();
    this.listeners.clear();
  }

  get snapshot(): EditingState {
    return this.state;
  }
  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
  private set(change: Partial<EditingState>): void {
    this.state = { ...this.state, ...change };
    for (const listener of [...this.listeners]) listener();
  }

  private get t() {
    return this.host.t;
  }
  private get store() {
    return this.host.store.getState();
  }
  variants(): SplatVariant[] {
    const s = this.store;
    return shownVariants(s.loadedProject.chunkList, s.loadedProject.selectedChunkIdList);
  }
  private variant(chunkId: string): SplatVariant | undefined {
    return this.variants().find((v) => v.chunk.chunkId === chunkId);
  }
  private get several(): boolean {
    return this.variants().length > 1;
  }
  private get busy(): boolean {
    return this.store.projectWideBusyLock;
  }
  private get live(): boolean {
    const s = this.store;
    return !!(s.liveTrainingSplat || s.livePreviewSplat);
  }

  // "Block 3", or "Block 3 of Name" when several segments are shown.
  blockName(block: Block): string {
    const name = this.variant(block.chunkId)?.chunk.chunkName ?? "";
    return this.several
      ? this.t(`${NS}blockOf`, { block: block.index + 1, name })
      : this.t(`${NS}block`, { block: block.index + 1 });
  }
  private blockMessage(kind: "loadingBlock" | "editingBlock", block: Block): string {
    const name = this.variant(block.chunkId)?.chunk.chunkName ?? "";
    return this.t(`${NS}${kind}${this.several ? "Of" : ""}`, { block: block.index + 1, name });
  }

  // ---- what the scene plan needs --------------------------------------

  planInputs(): { editing: Set<string>; openTiles: Map<string, Set<number>>; hoveredTile: Block | null } {
    const editing = new Set(this.state.dirty.map((key) => splitKey(key).chunkId));
    if (this.state.editMode) for (const v of this.variants()) editing.add(v.chunk.chunkId);
    const open = this.state.openBlock;
    return {
      editing,
      openTiles: open ? new Map([[open.chunkId, new Set([open.index])]]) : new Map(),
      hoveredTile: this.state.hoveredBlock,
    };
  }

  // A scene sync. Those asked for during a save are dropped: every save
  // ends with a sync of its own.
  requestSync(): Promise<void> {
    return this.savingNow ? Promise.resolve() : this.host.sync();
  }

  // ---- edit mode -------------------------------------------------------

  blockingReason(): string | null {
    if (this.state.saving) return this.t(`${NS}blocked.saving`);
    if (this.state.loading) return this.t(`${NS}blocked.loading`);
    if (this.state.editMode) return null;
    if (this.live) return this.t(`${NS}blocked.training`);
    if (this.busy) return this.t(`${NS}blocked.busy`);
    if (this.variants().length === 0) return this.t(`${NS}blocked.noSplat`);
    return null;
  }

  toolsEnabled(): boolean {
    const s = this.state;
    return s.editMode && !s.loading && !s.saving && (s.openBlock !== null || this.variants().some((v) => !v.isLarge && v.ply !== ""));
  }

  setDirty(key: string, dirty: boolean): void {
    if (key === TRAINING_KEY) return;
    const has = this.state.dirty.includes(key);
    if (dirty && !has) this.set({ dirty: [...this.state.dirty, key] });
    if (!dirty && has) this.set({ dirty: this.state.dirty.filter((k) => k !== key) });
  }

  // The edit button.
  async toggleEditMode(): Promise<void> {
    if (this.state.editMode) await this.leaveEditMode();
    else await this.enterEditMode();
  }

  async enterEditMode(): Promise<void> {
    if (this.blockingReason() !== null || this.state.editMode) return;
    this.set({ editMode: true, loading: { text: this.t(`${NS}loadingForEditing`), block: null } });
    this.host.setEditing(true);
    await this.requestSync();
    this.set({ loading: null });
    const loaded = new Set(this.host.loadedKeys());
    for (const v of this.variants()) {
      if (v.isLarge || v.ply === "" || loaded.has(v.chunk.chunkId)) continue;
      this.host.feedback.error(this.t(`${NS}couldNotLoad`, { name: v.chunk.chunkName }), "");
    }
  }

  async leaveEditMode(): Promise<void> {
    if (this.state.dirty.length > 0) {
      this.set({ savePrompt: { next: null } });
      return;
    }
    this.endEditMode();
    await this.requestSync();
  }

  private endEditMode(): void {
    this.host.deactivateTool();
    this.host.setEditing(false);
    this.set({ editMode: false, openBlock: null, hoveredBlock: null, savePrompt: null });
  }

  // ---- blocks ----------------------------------------------------------

  hoverBlock(block: Block | null): void {
    const now = this.state.hoveredBlock;
    if (now?.chunkId === block?.chunkId && now?.index === block?.index) return;
    this.set({ hoveredBlock: block });
    void this.requestSync();
  }

  async pickBlock(block: Block): Promise<void> {
    const s = this.state;
    if (s.saving || s.loading) return;
    if (s.openBlock?.chunkId === block.chunkId && s.openBlock.index === block.index) return;
    if (s.openBlock && s.dirty.includes(tileKey(s.openBlock.chunkId, s.openBlock.index))) {
      this.set({ savePrompt: { next: block } });
      return;
    }
    await this.openBlock(block);
  }

  private async openBlock(block: Block): Promise<void> {
    this.set({ loading: { text: this.blockMessage("loadingBlock", block), block }, openBlock: block });
    await this.requestSync();
    this.set({ loading: null });
    if (!this.host.loadedKeys().includes(tileKey(block.chunkId, block.index))) {
      this.host.feedback.error(this.t(`${NS}blockCouldNotLoad`, { block: block.index + 1 }), "");
      this.set({ openBlock: null });
      await this.requestSync();
    }
  }

  blockStatus(): string {
    const s = this.state;
    if (s.loading?.block) return this.blockMessage("loadingBlock", s.loading.block);
    if (s.openBlock) return this.blockMessage("editingBlock", s.openBlock);
    return this.t(`${NS}blockHint`);
  }

  // ---- the save prompt -------------------------------------------------

  promptItems(): string[] {
    const s = this.state;
    if (s.savePrompt?.next && s.openBlock) return [tileKey(s.openBlock.chunkId, s.openBlock.index)];
    return [...s.dirty];
  }

  private itemName(key: string): string {
    const { chunkId, tile } = splitKey(key);
    if (tile !== null) return this.blockName({ chunkId, index: tile });
    const name = this.variant(chunkId)?.chunk.chunkName ?? "";
    return name !== "" ? name : this.t(`${NS}theSplat`);
  }

  promptText(): string {
    const items = this.promptItems();
    const names = formats.list(items.map((k) => this.itemName(k)), this.host.language());
    const sentences = [this.t(`${NS}prompt.unsaved`, { names, count: items.length })];
    const next = this.state.savePrompt?.next;
    sentences.push(next ? this.t(`${NS}prompt.beforeBlock`, { block: next.index + 1 }) : this.t(`${NS}prompt.returnToViewing`));
    if (items.some((k) => splitKey(k).tile !== null)) sentences.push(this.t(`${NS}prompt.rebuildsLod`));
    if (this.busy) sentences.push(this.t(`${NS}prompt.whileBusy`));
    return sentences.reduce((first, second) => this.t(`${NS}prompt.join`, { first, second }));
  }

  keepEditing(): void {
    this.set({ savePrompt: null });
  }

  async discard(): Promise<void> {
    const items = this.promptItems();
    const next = this.state.savePrompt?.next ?? null;
    for (const key of items) {
      this.setDirty(key, false);
      this.host.forgetSplat(key);
    }
    this.set({ savePrompt: null });
    if (next) {
      await this.openBlock(next);
    } else {
      this.endEditMode();
      await this.requestSync();
    }
  }

  // ---- saving ----------------------------------------------------------

  // Saves the prompt's items (or every unsaved one from the edit button).
  async save(): Promise<void> {
    if (this.savingNow) return;
    const items = this.state.savePrompt ? this.promptItems() : [...this.state.dirty];
    const next = this.state.savePrompt?.next ?? null;
    this.set({ savePrompt: null });
    if (this.busy) {
      this.host.feedback.warning(this.t(`${NS}saveWhileBusy`), "");
      return;
    }
    this.savingNow = true;
    this.set({ saving: this.t(`${NS}saving`) });
    this.host.deactivateTool();
    this.host.selectNone();
    let failed = false;
    let savedCount = 0;
    const savedTiles = new Map<string, number[]>();
    try {
      const loaded = new Set(this.host.loadedKeys());
      for (const key of items) {
        if (key === TRAINING_KEY || !loaded.has(key)) continue;
        const { chunkId, tile } = splitKey(key);
        this.set({ saving: tile === null ? this.t(`${NS}saving`) : this.t(`${NS}savingBlock`, { block: tile + 1 }) });
        try {
          const variant = this.variant(chunkId);
          const path = tile === null ? variant?.ply : variant?.view.tiles.find((t) => t.index === tile)?.ply;
          if (!path) throw new Error(`No splat loaded for chunk ${key}`);
          const { bytes } = this.host.serializeSplat(key);
          if (tile !== null && declaredVertexCount(bytes) === 0) throw new Error(this.t(`${NS}emptyBlock`, { block: tile + 1 }));
          await this.host.writeFile(path, bytes);
          this.setDirty(key, false);
          this.host.markSaved(key);
          savedCount++;
          savedTiles.set(chunkId, [...(savedTiles.get(chunkId) ?? []), ...(tile === null ? [] : [tile])]);
        } catch (cause) {
          failed = true;
          (this.host.log ?? console.error)(`Failed to save splat edits for ${key}:`, cause);
          this.host.feedback.error(this.t(`${NS}saveFailed`), cause instanceof Error ? cause.message : rejectionText(cause));
        }
      }
      for (const [chunkId, tiles] of savedTiles) await this.updateViewerData(chunkId, [...tiles].sort((a, b) => a - b));
      if (savedCount > 0) {
        this.host.feedback.success(savedCount === 1 ? this.t(`${NS}saved`) : this.t(`${NS}savedMany`, { count: savedCount }));
      }
    } finally {
      this.savingNow = false;
      this.set({ saving: null });
    }
    if (failed) {
      await this.requestSync();
    } else if (next) {
      await this.openBlock(next);
    } else {
      this.set({ loading: { text: this.t(`${NS}loadingUpdated`), block: null } });
      this.endEditMode();
      await this.requestSync();
      this.set({ loading: null });
    }
  }

  // Brings the viewer data of a segment up to date after its items were
  // saved (`tiles` ascending; empty for a small splat).
  private async updateViewerData(chunkId: string, tiles: number[]): Promise<void> {
    const variant = this.variant(chunkId);
    if (!variant) return;
    if (variant.isLarge) {
      let v = variant;
      if (variant.view.lodLevels > 1 && tiles.length > 0) {
        const view = { ...variant.view, tiles: variant.view.tiles.map((t) => (tiles.includes(t.index) ? { ...t, lodStale: true } : t)) };
        this.store.updateProjectChunk(withView(variant.chunk, variant.useGeo, view));
        v = this.variant(chunkId)!;
      }
      const chunks = tiles.map((block) => ({ block, level: 0 }));
      this.set({ saving: this.t(`${NS}updatingStream`) });
      const ok = v.view.viewPath !== ""
        ? await this.updateStream(chunkId, chunks)
        : await this.runViewJob(UPDATE_VIEW, { projectChunk: v.chunk, targetAspect: targetAspect(v), chunks });
      const after = this.variant(chunkId);
      if (ok && after && after.view.lodLevels > 1 && after.view.viewPath !== "" && after.view.pendingStreamUpdate.length === 0) {
        this.set({ saving: this.t(`${NS}rebuildingLod`) });
        await this.rebuildLod(chunkId, tiles);
      }
    } else if (variant.view.viewPath !== "") {
      this.store.updateProjectChunk(withView(variant.chunk, variant.useGeo, { ...variant.view, viewStale: true }));
      this.set({ saving: this.t(`${NS}compressing`) });
      const v = this.variant(chunkId)!;
      await this.runViewJob(UPDATE_VIEW, { projectChunk: v.chunk, targetAspect: targetAspect(v), chunks: [] });
    }
  }

  // Rewrites the pending chunks of a stream and `added` (stored first, so
  // an interrupted update is finished later).
  async updateStream(chunkId: string, added: ChunkRef[]): Promise<boolean> {
    const variant = this.variant(chunkId);
    if (!variant) return false;
    const pending = mergePending(variant.view.pendingStreamUpdate, added);
    this.set({ startedUpdates: [...this.state.startedUpdates, updateKey(chunkId, pending)] });
    const chunk = withView(variant.chunk, variant.useGeo, { ...variant.view, pendingStreamUpdate: pending });
    this.store.updateProjectChunk(chunk);
    return this.runViewJob(UPDATE_VIEW, { projectChunk: chunk, targetAspect: targetAspect(variant), chunks: pending });
  }

  async rebuildLod(chunkId: string, tiles: number[]): Promise<boolean> {
    const variant = this.variant(chunkId);
    if (!variant) return false;
    const levels = Array.from({ length: Math.max(0, variant.view.lodLevels - 1) }, (_, i) => i + 1);
    const keys = tiles.map((block) => updateKey(chunkId, levels.map((level) => ({ block, level }))));
    this.set({ startedUpdates: [...this.state.startedUpdates, ...keys] });
    return this.runViewJob(REBUILD_LOD, { projectChunk: variant.chunk, targetAspect: targetAspect(variant), tiles });
  }

  // Finishes the first stream update that an earlier session left.
  async finishInterruptedUpdate(): Promise<void> {
    if (this.busy || this.savingNow) return;
    const variant = this.variants().find(
      (v) => v.isLarge && v.view.pendingStreamUpdate.length > 0 && !this.state.startedUpdates.includes(updateKey(v.chunk.chunkId, v.view.pendingStreamUpdate)),
    );
    if (!variant) return;
    this.host.feedback.info(this.t(`${NS}finishingInterrupted`), "", 4);
    await this.updateStream(variant.chunk.chunkId, []);
  }

  // One view job under the project-wide busy lock; true once the back end
  // has answered (the lock is released by its result or error event).
  async runViewJob(command: string, args: Record<string, unknown>): Promise<boolean> {
    if (this.busy) {
      this.host.feedback.warning(this.t(`${NS}jobWhileBusy`), "");
      return false;
    }
    this.host.feedback.loading(SPLAT_MESSAGE_KEY, this.t(`${NS}preparing`));
    this.store.launchSplatViewJob();
    try {
      await this.host.invoke(command, args);
    } catch (cause) {
      (this.host.log ?? console.error)(`${command} failed to run:`, cause);
      this.host.feedback.removeMessage(SPLAT_MESSAGE_KEY);
      this.store.unlockProjectBusylock();
      this.host.feedback.error(this.t(`${NS}jobFailed`), rejectionText(cause));
      return false;
    }
    await new Promise<void>((resolve) => {
      if (!this.busy) return resolve();
      const stop = this.host.store.subscribe((s) => {
        if (s.projectWideBusyLock) return;
        stop();
        resolve();
      });
    });
    return true;
  }

  // ---- notices ---------------------------------------------------------

  notices(): Notice[] {
    if (this.live) return [];
    const busy = this.busy;
    const several = this.several;
    const out: Notice[] = [];
    for (const v of this.variants()) {
      const id = v.chunk.chunkId;
      const prefix = (text: string) => (several ? this.t(`${NS}notice.prefixed`, { name: v.chunk.chunkName, text }) : text);
      const add = (text: string, action: string, run: () => Promise<unknown>, disabled = busy) =>
        out.push({ chunkId: id, text: prefix(text), action: this.t(`${NS}notice.${action}`), disabled, run });
      const job = (command: string, extra: Record<string, unknown> = {}) => () =>
        this.runViewJob(command, { projectChunk: this.variant(id)?.chunk ?? v.chunk, targetAspect: targetAspect(v), ...extra });
      if (v.isLarge) {
        const pending = v.view.pendingStreamUpdate.length > 0;
        if (pending) add(this.t(`${NS}notice.pending`), "finishUpdate", () => this.updateStream(id, []));
        if (v.view.viewPath === "") add(this.t(`${NS}notice.noStream`), "buildStream", job(BUILD_VIEW));
        const stale = v.view.tiles.filter((t) => t.lodStale).map((t) => t.index);
        if (stale.length > 0) {
          add(this.t("splat:viewControls.lodStale", { count: stale.length }), "rebuildLod", () => this.rebuildLod(id, stale), busy || pending);
        }
      } else if (v.view.viewStale) {
        add(this.t(`${NS}notice.viewStale`), "regenerate", job(UPDATE_VIEW, { chunks: [] }));
      } else if (v.view.viewPath === "" && v.view.blockCount > 0) {
        add(this.t(`${NS}notice.noView`), "create", job(BUILD_VIEW));
      }
    }
    return out;
  }
}
