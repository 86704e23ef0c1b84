// The measurement model shared by the viewers: the tools and their vertex
// rules, the state of one measurement, and its operations. Every vertex
// snaps to a real point of a cloud and is read back from the source file by
// the back end; read-backs run one after the other, so they land in click
// order, and a generation counter drops answers of a measurement that was
// cleared or restarted meanwhile.
import { createStore, type StoreApi } from "zustand/vanilla";
import type { Vec3 } from "./geodesy";
import type { MeasureFrame } from "./formats";

export type MeasureTool = "point" | "distance" | "height" | "area" | "volume";

export const TOOLS: readonly { tool: MeasureTool; nameKey: string; min: number; max: number; ring: boolean }[] = [
  { tool: "point", nameKey: "measure:tools.point", min: 1, max: 1, ring: false },
  { tool: "distance", nameKey: "measure:tools.distance", min: 2, max: Infinity, ring: false },
  { tool: "height", nameKey: "measure:tools.height", min: 2, max: 2, ring: false },
  { tool: "area", nameKey: "measure:tools.area", min: 3, max: Infinity, ring: true },
  { tool: "volume", nameKey: "measure:tools.volume", min: 3, max: Infinity, ring: true },
];

export const toolRule = (tool: MeasureTool) => TOOLS.find((row) => row.tool === tool)!;

export interface MeasureVertex {
  position: Vec3;
  chunkId: string;
  sourceIndex: number;
  refined: boolean;
}

export type BaseMode = { mode: "bestFitPlane" } | { mode: "lowestPoint" } | { mode: "fixed"; elevation: number };

export interface VolumeResult {
  cut: number;
  fill: number;
  net: number;
  baseElevation: number;
  cells: number;
  filledCells: number;
  voidCells: number;
  pointsInside: number;
  gsd: number;
  method: string;
}

export type VolumeState =
  | { state: "idle" }
  | { state: "running"; percent: number | null; progress: { points: number; totalPoints: number } | null }
  | { state: "done"; result: VolumeResult; chunkName: string }
  | { state: "failed"; message: string };

export type MeasureStatus = { status: "idle" } | { status: "snapping" } | { status: "miss" } | { status: "error"; message: string };

export interface MeasureState {
  activeTool: MeasureTool | null;
  vertices: MeasureVertex[];
  closed: boolean;
  status: MeasureStatus;
  baseMode: BaseMode;
  gsd: number;
  volumeState: VolumeState;
  generation: number;
}

/** A cloud as the measurement sees it: where its points come from and how to fall back. */
export interface MeasureCloud {
  plyPath: string;
  name: string;
  streamed: boolean;
  /** The drawn position of a point of a resident cloud, or null out of range. */
  renderedPosition(sourceIndex: number): Vec3 | null;
}

/** The scene's click pick. */
export interface MeasurePick {
  chunkId: string | null;
  sourceIndex?: number | null;
  index?: number;
}

export interface MeasureDeps {
  cloud(chunkId: string): MeasureCloud | undefined;
  invoke<T>(command: string, args: Record<string, unknown>): Promise<T>;
  frame(): MeasureFrame;
}

const IDLE: MeasureStatus = { status: "idle" };
const VOLUME_IDLE: VolumeState = { state: "idle" };

export const initialMeasureState = (): MeasureState => ({
  activeTool: null,
  vertices: [],
  closed: false,
  status: IDLE,
  baseMode: { mode: "bestFitPlane" },
  gsd: 0.1,
  volumeState: VOLUME_IDLE,
  generation: 0,
});

export const isRing = (s: MeasureState) => s.activeTool !== null && toolRule(s.activeTool).ring;
export const canFinish = (s: MeasureState) =>
  isRing(s) && !s.closed && s.vertices.length >= toolRule(s.activeTool!).min;
export const volumeChunks = (s: MeasureState) => [...new Set(s.vertices.map((v) => v.chunkId))];
export const canRunVolume = (s: MeasureState, frame: MeasureFrame) =>
  frame === "enu" &&
  s.activeTool === "volume" &&
  s.vertices.length >= 3 &&
  volumeChunks(s).length > 0 &&
  s.volumeState.state !== "running";

export interface MeasureOps {
  toggleTool(tool: MeasureTool): void;
  setActiveTool(tool: MeasureTool | null): void;
  handleClick(pick: MeasurePick): Promise<void>;
  undoVertex(): void;
  clear(): void;
  finishRing(): void;
  setBaseMode(mode: BaseMode): void;
  setGsd(gsd: number): void;
  runVolume(): Promise<void>;
  applyVolumeProgress(progress: { points: number; totalPoints: number }): void;
}

export type MeasureStore = StoreApi<MeasureState & MeasureOps>;

export function createMeasureStore(deps: MeasureDeps): MeasureStore {
  // The tail of the read-back chain, and the vertices clicked but not yet
  // read back in the current generation.
  let chain: Promise<void> = Promise.resolve();
  let pending = 0;

  return createStore<MeasureState & MeasureOps>()((set, get) => {
    const restart = (tool: MeasureTool | null) => {
      pending = 0;
      set({ activeTool: tool, vertices: [], closed: false, status: IDLE, volumeState: VOLUME_IDLE, generation: get().generation + 1 });
    };
    const edited = (vertices: MeasureVertex[], closed: boolean) =>
      set({ vertices, closed, status: IDLE, volumeState: VOLUME_IDLE });

    async function readBack(pick: { chunkId: string; sourceIndex: number }, cloud: MeasureCloud, generation: number, replace: boolean) {
      let vertex: MeasureVertex | null = null;
      let failure: string | null = null;
      try {
        const points = await deps.invoke<{ position: Vec3 }[]>("pointcloud_points_at", {
          plyPath: cloud.plyPath,
          sourceIndices: [pick.sourceIndex],
        });
        const position = points?.[0]?.position;
        if (!Array.isArray(position) || position.length !== 3) throw new Error("no point was read back");
        vertex = { ...pick, position: [position[0], position[1], position[2]], refined: true };
      } catch (error) {
        const rendered = cloud.streamed ? null : cloud.renderedPosition(pick.sourceIndex);
        if (rendered) {
          console.warn("Point refinement failed; using the resident position instead:", error);
          vertex = { ...pick, position: rendered, refined: false };
        } else failure = error instanceof Error ? error.message : String(error);
      }
      const state = get();
      if (state.generation !== generation) return;
      pending = Math.max(0, pending - 1);
      const status: MeasureStatus = failure !== null ? { status: "error", message: failure } : pending > 0 ? { status: "snapping" } : IDLE;
      if (!vertex) return set({ status });
      set({ vertices: replace ? [vertex] : [...state.vertices, vertex], status, volumeState: VOLUME_IDLE });
    }

    return {
      ...initialMeasureState(),

      toggleTool: (tool) => get().setActiveTool(get().activeTool === tool ? null : tool),
      setActiveTool: (tool) => {
        if (tool !== get().activeTool) restart(tool);
      },

      handleClick: (pick) => {
        const state = get();
        if (state.activeTool === null || state.closed) return chain;
        const chunkId = pick.chunkId;
        const sourceIndex =
          typeof pick.sourceIndex === "number" ? pick.sourceIndex : typeof pick.index === "number" && pick.index >= 0 ? pick.index : null;
        const cloud = chunkId ? deps.cloud(chunkId) : undefined;
        if (!chunkId || !cloud || sourceIndex === null) {
          set({ status: { status: "miss" } });
          return chain;
        }
        let generation = state.generation;
        const replace = state.vertices.length + pending >= toolRule(state.activeTool).max;
        if (replace) {
          generation += 1;
          pending = 0;
        }
        pending += 1;
        set({ generation, status: { status: "snapping" }, volumeState: VOLUME_IDLE });
        chain = chain.then(() => readBack({ chunkId, sourceIndex }, cloud, generation, replace));
        return chain;
      },

      undoVertex: () => {
        const { vertices } = get();
        if (vertices.length > 0) edited(vertices.slice(0, -1), false);
      },
      clear: () => restart(get().activeTool),
      finishRing: () => {
        if (canFinish(get())) set({ closed: true });
      },
      setBaseMode: (baseMode) => set({ baseMode, volumeState: get().volumeState.state === "running" ? get().volumeState : VOLUME_IDLE }),
      setGsd: (gsd) => set({ gsd, volumeState: get().volumeState.state === "running" ? get().volumeState : VOLUME_IDLE }),

      runVolume: async () => {
        const state = get();
        if (!canRunVolume(state, deps.frame())) return;
        const cloud = deps.cloud(volumeChunks(state)[0]);
        if (!cloud) return set({ volumeState: { state: "failed", message: "The measured cloud is no longer loaded" } });
        const generation = state.generation;
        const vertices = state.vertices;
        set({ volumeState: { state: "running", percent: null, progress: null } });
        let next: VolumeState;
        try {
          const result = await deps.invoke<VolumeResult>("pointcloud_measure_volume", {
            plyPath: cloud.plyPath,
            polygon: vertices.map((v) => [v.position[0], v.position[1]]),
            baseMode: state.baseMode,
            gsd: state.gsd,
          });
          next = { state: "done", result, chunkName: cloud.name };
        } catch (error) {
          next = { state: "failed", message: error instanceof Error ? error.message : String(error) };
        }
        // A result for vertices that changed meanwhile would be wrong.
        if (get().generation === generation && get().vertices === vertices) set({ volumeState: next });
        else if (get().volumeState.state === "running") set({ volumeState: VOLUME_IDLE });
      },
      applyVolumeProgress: ({ points, totalPoints }) => {
        if (get().volumeState.state !== "running") return;
        const percent = totalPoints > 0 ? Math.round((points / totalPoints) * 100) : null;
        set({ volumeState: { state: "running", percent, progress: { points, totalPoints } } });
      },
    };
  });
}
