// The adaptive point budget of a screen: it keeps the smoothed frame time
// near 33 ms by changing the budget at most 10 % per frame, within 250,000
// points and the user's cap, and shares it among the streamed clouds by
// what their last traversals wanted.
export const MIN_BUDGET = 250_000;
const TARGET_FRAME_MS = 33;

export class PointBudget {
  budget: number;
  frame = 0;
  emaFrameMs = TARGET_FRAME_MS;
  lastFrameTime: number | null = null;
  readonly demands = new Map<string, number>();

  constructor(public userCap = 6_000_000) {
    this.budget = Math.min(2_000_000, userCap);
  }

  setUserCap(cap: number) {
    this.userCap = cap;
    this.budget = Math.min(Math.max(this.budget, MIN_BUDGET), cap);
  }

  tick(now: number) {
    this.frame += 1;
    const last = this.lastFrameTime;
    this.lastFrameTime = now;
    if (last === null) return;
    const gap = now - last;
    if (gap <= 0 || gap > 250) return;
    this.emaFrameMs = 0.9 * this.emaFrameMs + 0.1 * gap;
    const factor = Math.min(1.1, Math.max(0.9, TARGET_FRAME_MS / this.emaFrameMs));
    this.budget = Math.min(Math.max(this.budget * factor, MIN_BUDGET), this.userCap);
  }

  reportDemand(chunkId: string, demand: number) {
    this.demands.set(chunkId, demand);
  }

  forget(chunkId: string) {
    this.demands.delete(chunkId);
  }

  shareFor(chunkId: string): number {
    if (this.demands.size === 0) return this.budget;
    const total = [...this.demands.values()].reduce((sum, d) => sum + d, 0);
    const own = this.demands.get(chunkId);
    const share =
      total === 0 || own === undefined ? this.budget / (this.demands.size + 1) : (this.budget * own) / total;
    return Math.max(MIN_BUDGET, share);
  }
}

/** The capacity of each streamed cloud's slab for a point budget setting. */
export function slabCapacityFor(pointBudget: number, streamedClouds: number): number {
  return streamedClouds === 0 ? MIN_BUDGET : Math.max(MIN_BUDGET, Math.ceil(pointBudget / streamedClouds));
}
