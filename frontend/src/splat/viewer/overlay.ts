// The tile rectangles of a streamed view, as line segments in the view's
// own frame: each core at the bottom of the bound's extent along the
// partition's up axis (open sides clamped to the plane extent); a hovered
// tile as a box from the bottom to the top of that extent.
import type { Bound, Vec3 } from "./placement";
import { planeExtent } from "./placement";
import type { OverlayTile, SplatPartition } from "./scenePlan";

export type Rgb = [number, number, number];
export const OVERLAY_COLOURS: Record<"plain" | "open" | "stale" | "hovered", Rgb> = {
  plain: [0.55, 0.55, 0.55],
  open: [0.2, 0.85, 1],
  stale: [1, 0.7, 0.2],
  hovered: [1, 1, 1],
};

export interface OverlayLine {
  from: Vec3;
  to: Vec3;
  colour: Rgb;
}

export function overlayLines(bound: Bound, partition: SplatPartition, tiles: OverlayTile[]): OverlayLine[] {
  const [ua, va] = partition.axes;
  const up = partition.up;
  const extent = planeExtent(bound, [ua, va, up]);
  const heights = planeExtent(bound, [up, up]).u;
  const at = (u: number, v: number, h: number): Vec3 => [0, 1, 2].map((i) => u * ua[i] + v * va[i] + h * up[i]) as Vec3;
  const lines: OverlayLine[] = [];
  for (const tile of tiles) {
    const u0 = tile.core.u[0] ?? extent.u[0];
    const u1 = tile.core.u[1] ?? extent.u[1];
    const v0 = tile.core.v[0] ?? extent.v[0];
    const v1 = tile.core.v[1] ?? extent.v[1];
    const colour = tile.hovered ? OVERLAY_COLOURS.hovered : tile.stale ? OVERLAY_COLOURS.stale : tile.open ? OVERLAY_COLOURS.open : OVERLAY_COLOURS.plain;
    const levels = tile.hovered ? [heights[0], heights[1]] : [heights[0]];
    const ring = (h: number) => [at(u0, v0, h), at(u1, v0, h), at(u1, v1, h), at(u0, v1, h)];
    for (const h of levels) {
      const corners = ring(h);
      corners.forEach((c, i) => lines.push({ from: c, to: corners[(i + 1) % 4], colour }));
    }
    if (tile.hovered) {
      const [low, high] = [ring(heights[0]), ring(heights[1])];
      low.forEach((c, i) => lines.push({ from: c, to: high[i], colour }));
    }
  }
  return lines;
}
