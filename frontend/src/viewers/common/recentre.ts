// Moving the orbit centre: two context-menu clicks on the scene less than
// 400 ms apart make the point under the cursor the orbit target — the
// object picked within 8 pixels (its 3-D coordinate), or else the cursor
// unprojected through the first viewport (a missing z counts as 0). The
// scene's context menu is always suppressed.
import type { DeckGLRef } from "@deck.gl/react";
import { useRef, type MouseEvent, type RefObject } from "react";
import type { Vec3 } from "./geodesy";

export const DOUBLE_CLICK_MS = 400;
export const PICK_RADIUS = 8;

export interface RecentreDeps {
  /** Whether recentring is on now (orbit views only). */
  enabled(): boolean;
  /** The coordinate of the object under (x, y), or null; may throw. */
  pick(x: number, y: number): readonly number[] | null;
  /** (x, y) unprojected through the first viewport, or null. */
  unproject(x: number, y: number): readonly number[] | null;
  onTarget(target: Vec3): void;
}

const asTarget = (p: readonly number[]): Vec3 | null => {
  const target: Vec3 = [p[0], p[1], Number.isFinite(p[2]) ? p[2] : 0];
  return target.every(Number.isFinite) ? target : null;
};

/** A context-menu handler at (x, y) at `time` ms; the second click of a pair recentres. */
export function recentreOnDoubleRightClick(deps: RecentreDeps): (x: number, y: number, time: number) => void {
  let last = -Infinity;
  return (x, y, time) => {
    if (!deps.enabled()) return;
    if (time - last >= DOUBLE_CLICK_MS) {
      last = time;
      return;
    }
    last = -Infinity;
    let picked: readonly number[] | null = null;
    try {
      picked = deps.pick(x, y);
    } catch (error) {
      console.warn("Orbit recentre pick failed:", error);
    }
    const point = picked ?? deps.unproject(x, y);
    const target = point ? asTarget(point) : null;
    if (target) deps.onTarget(target);
  };
}

/** The scene's onContextMenu handler for a DeckGL element inside the handler's element. */
export function useRecentreOnDoubleRightClick(deck: RefObject<DeckGLRef | null>, enabled: boolean, onTarget: (target: Vec3) => void) {
  const current = useRef({ enabled, onTarget });
  current.current = { enabled, onTarget };
  const handler = useRef<ReturnType<typeof recentreOnDoubleRightClick> | null>(null);
  handler.current ??= recentreOnDoubleRightClick({
    enabled: () => current.current.enabled,
    pick: (x, y) => (deck.current?.pickObject({ x, y, radius: PICK_RADIUS, unproject3D: true })?.coordinate as number[] | undefined) ?? null,
    unproject: (x, y) => deck.current?.deck?.getViewports()[0]?.unproject([x, y]) ?? null,
    onTarget: (target) => current.current.onTarget(target),
  });
  return (event: MouseEvent<HTMLElement>) => {
    event.preventDefault();
    const bounds = event.currentTarget.getBoundingClientRect();
    handler.current!(event.clientX - bounds.left, event.clientY - bounds.top, event.timeStamp);
  };
}
