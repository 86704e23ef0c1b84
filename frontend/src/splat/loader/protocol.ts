// Messages between the splat loader pool and its workers.
import type { LoadPhase, ParsedSplat } from "./plyReader";

export interface LoadOptions {
  skipReorder?: boolean;
}
export type LoadSource = { kind: "url"; url: string } | { kind: "bytes"; buffer: ArrayBuffer };

export type ToWorker =
  | { type: "load"; id: number; format: "ply"; source: LoadSource; options: LoadOptions }
  | { type: "cancel"; id: number };

export type FromWorker =
  | { type: "progress"; id: number; phase: LoadPhase; loaded: number; total: number }
  | { type: "done"; id: number; data: ParsedSplat }
  | { type: "error"; id: number; message: string }
  | { type: "fallback"; id: number; reason: string };
