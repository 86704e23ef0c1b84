// The two long back-end runs the point-cloud screen starts: building the
// octree index of clouds too large to hold, and classifying the ground of
// the dense clouds. Each runs its clouds one after the other and reports
// its state through `onState`; the screen applies progress events to that
// state only while the run is busy.
import type { FrontendErrorMessage } from "../../i18n/errorText";
import { rejectionText } from "../../platform/bridge";

/** The error text of a point-cloud run that stopped because its job was cancelled. */
export const CANCELLED_MARKER = "__pointcloud_index_cancelled__";

export interface Text {
  key: string;
  values?: Record<string, unknown>;
}

export interface IndexBuildState {
  busy: boolean;
  chunkName: string | null;
  stage: Text | null;
  percent: number | null;
  detail: Text | null;
  error: string | null;
}

export const IDLE_INDEX_BUILD: IndexBuildState = { busy: false, chunkName: null, stage: null, percent: null, detail: null, error: null };

export interface IndexBuildTarget {
  chunkName: string;
  plyPath: string;
  enuOrigin: [number, number, number] | null;
}

export interface RunDeps {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
}

/**
 * Builds the index of every target in turn. "built" when all were built (the
 * state is then idle again), "cancelled" when the job was cancelled (idle,
 * no error), "failed" with the error in the state.
 */
export async function buildIndexes(
  targets: readonly IndexBuildTarget[],
  deps: RunDeps & { onState(state: IndexBuildState): void },
): Promise<"built" | "cancelled" | "failed"> {
  for (const target of targets) {
    deps.onState({ ...IDLE_INDEX_BUILD, busy: true, chunkName: target.chunkName, stage: { key: "pointcloud:index.stageStarting" } });
    try {
      await deps.invoke("pointcloud_index_build", { plyPath: target.plyPath, enuOrigin: target.enuOrigin });
    } catch (error) {
      const message = rejectionText(error);
      if (message === CANCELLED_MARKER) {
        deps.onState(IDLE_INDEX_BUILD);
        return "cancelled";
      }
      deps.onState({ ...IDLE_INDEX_BUILD, chunkName: target.chunkName, error: message });
      return "failed";
    }
  }
  deps.onState(IDLE_INDEX_BUILD);
  return "built";
}

export interface ClassifierState {
  busy: boolean;
  chunkName: string | null;
  current: number;
  total: number;
  phase: "classify" | "streams" | null;
  percent: number | null;
}

export const IDLE_CLASSIFIER: ClassifierState = { busy: false, chunkName: null, current: 0, total: 0, phase: null, percent: null };

export const CLASSIFY_MESSAGE_KEY = "BUSY_CLASSIFYING_POINTCLOUD_KEY";

export interface ClassifyDeps extends RunDeps {
  /** The project-wide busy lock. */
  isBusy(): boolean;
  lock(): void;
  unlock(): void;
  /** The persistent message of the run, and its removal. */
  showMessage(key: string, text: string): void;
  removeMessage(key: string): void;
  /** A persistent error notification. */
  notifyError(failure: { record: FrontendErrorMessage } | { message: string }): void;
  onState(state: ClassifierState): void;
}

/** The back end's user-facing error record in a rejection, or null. */
export function errorRecordOf(reason: unknown): FrontendErrorMessage | null {
  let value = reason;
  if (typeof value === "string") {
    try {
      value = JSON.parse(value);
    } catch {
      return null;
    }
  }
  if (typeof value !== "object" || value === null) return null;
  const record = value as Partial<FrontendErrorMessage>;
  if (typeof record.errorCode !== "string" || typeof record.userFriendlyMessage !== "string") return null;
  return {
    isFatal: Boolean(record.isFatal),
    isWarning: Boolean(record.isWarning),
    userFriendlyMessage: record.userFriendlyMessage,
    userFriendlyContext: typeof record.userFriendlyContext === "string" ? record.userFriendlyContext : "",
    errorCode: record.errorCode,
    params: typeof record.params === "object" && record.params !== null ? record.params : {},
    contextCode: typeof record.contextCode === "string" ? record.contextCode : null,
  };
}

/**
 * Classifies the ground of every cloud in turn under the project-wide busy
 * lock; refused (null) while the project is busy. Answers how many clouds
 * were classified. The lock and the message are released at the end, on
 * failure and on cancellation alike.
 */
export async function classifyGround(
  clouds: readonly { chunkName: string; plyPath: string }[],
  runningText: string,
  deps: ClassifyDeps,
): Promise<number | null> {
  if (deps.isBusy() || clouds.length === 0) return null;
  deps.lock();
  deps.showMessage(CLASSIFY_MESSAGE_KEY, runningText);
  let classified = 0;
  try {
    for (const [i, cloud] of clouds.entries()) {
      deps.onState({ busy: true, chunkName: cloud.chunkName, current: i + 1, total: clouds.length, phase: null, percent: null });
      await deps.invoke("pointcloud_classify_ground", { plyPath: cloud.plyPath });
      classified += 1;
    }
  } catch (error) {
    const message = rejectionText(error);
    if (message !== CANCELLED_MARKER) {
      const record = errorRecordOf(error);
      if (!record) console.error("[PointCloud] Ground classification failed:", error);
      deps.notifyError(record ? { record } : { message });
    }
  } finally {
    deps.onState(IDLE_CLASSIFIER);
    deps.removeMessage(CLASSIFY_MESSAGE_KEY);
    deps.unlock();
  }
  return classified;
}
