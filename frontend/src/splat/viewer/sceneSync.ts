// Keeps the viewer's scene in line with the plan: one sync at a time, in
// the order asked. Views whose path, revision or streamed flag changed are
// loaded again; a failed view is remembered at its revision (the plan then
// falls back) and reported by its message key.
import type { SplatViewer } from "./createSplatViewer";
import { type CameraSet, failedViewKey, type ScenePlan, type ViewItem } from "./scenePlan";

export type SyncTarget = Pick<
  SplatViewer,
  | "loadSplat"
  | "removeSplat"
  | "getLoadedSplatKeys"
  | "loadView"
  | "removeView"
  | "setViewHiddenCores"
  | "setViewCoreOverlay"
  | "setViewLodUnit"
  | "clearPlacement"
  | "frameOverview"
  | "setCameraPoses"
>;

export const STREAM_FAILED = "viewer.streamFailed";
export const COMPRESSED_FAILED = "viewer.compressedFailed";

export interface SyncHooks {
  warn: (messageKey: string) => void;
  // Called after a view failed, so that the caller plans again.
  onFallback: () => void;
  error?: (line: string, cause: unknown) => void;
}

const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

export class SceneSync {
  readonly failedViews = new Set<string>();
  private readonly views = new Map<string, ViewItem>();
  private readonly splats = new Map<string, string>();
  private readonly placementKeys = new Set<string>();
  private cameras: CameraSet[] = [];
  private tail: Promise<void> = Promise.resolve();
  private framed = false;

  constructor(private readonly target: SyncTarget, private readonly hooks: SyncHooks) {}

  // Drops a loaded PLY splat, so that the next sync reads its file again.
  forget(key: string): void {
    if (!this.splats.delete(key)) return;
    this.target.removeSplat(key);
  }

  // Queues a sync to `plan`; resolves when it has run.
  sync(plan: ScenePlan): Promise<void> {
    const run = this.tail.then(() => this.apply(plan));
    this.tail = run.catch(() => undefined);
    return run;
  }

  private async apply(plan: ScenePlan): Promise<void> {
    const { target, hooks } = this;
    const error = hooks.error ?? ((line, cause) => console.error(line, cause));
    const viewKeys = new Set(plan.views.map((v) => v.key));
    const splatKeys = new Set(plan.splats.map((s) => s.key));
    for (const key of [...this.views.keys()]) if (!viewKeys.has(key)) {
      target.removeView(key);
      this.views.delete(key);
    }
    for (const key of [...this.splats.keys()]) if (!splatKeys.has(key)) {
      target.removeSplat(key);
      this.splats.delete(key);
    }
    const used = new Set([...plan.views, ...plan.splats].map((item) => item.placementKey));
    for (const key of [...this.placementKeys]) if (!used.has(key)) {
      target.clearPlacement(key);
      this.placementKeys.delete(key);
    }
    for (const key of used) this.placementKeys.add(key);

    let failed = false;
    for (const item of plan.views) {
      const before = this.views.get(item.key);
      if (!before || before.filePath !== item.filePath || before.revision !== item.revision || before.streamed !== item.streamed) {
        try {
          await target.loadView(item.key, item.filePath, { streamed: item.streamed, revision: item.revision, placementKey: item.placementKey });
        } catch (cause) {
          error(`Failed to load the splat view ${item.filePath}:`, cause);
          hooks.warn(item.streamed ? STREAM_FAILED : COMPRESSED_FAILED);
          this.failedViews.add(failedViewKey(item.filePath, item.revision));
          this.views.delete(item.key);
          failed = true;
          continue;
        }
        this.views.set(item.key, { ...item, hiddenCores: [], overlay: [], partition: null, lodUnit: null });
      }
      const shown = this.views.get(item.key)!;
      if (!same([shown.partition, shown.hiddenCores], [item.partition, item.hiddenCores]) || !before) {
        target.setViewHiddenCores(item.key, item.partition, item.hiddenCores);
      }
      if (!same([shown.partition, shown.overlay, shown.lodUnit], [item.partition, item.overlay, item.lodUnit]) || !before) {
        target.setViewCoreOverlay(item.key, item.partition, item.overlay);
        if (item.streamed) target.setViewLodUnit(item.key, item.lodUnit);
      }
      this.views.set(item.key, item);
    }
    for (const item of plan.splats) {
      if (this.splats.get(item.key) === item.filePath) continue;
      this.splats.set(item.key, item.filePath);
      try {
        await target.loadSplat(item.filePath, item.key, undefined, item.placementKey);
      } catch (cause) {
        // Kept as shown, so that the same file is not read again at every sync.
        error(`Failed to load splat ${item.key}:`, cause);
      }
    }
    if (!same(this.cameras, plan.cameras)) {
      this.cameras = plan.cameras;
      target.setCameraPoses(plan.cameras);
    }
    if (!this.framed && (this.views.size > 0 || target.getLoadedSplatKeys().length > 0)) {
      this.framed = target.frameOverview();
    }
    if (failed) hooks.onFallback();
  }
}
