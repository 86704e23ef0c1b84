import type { CSSProperties } from "react";
import { palette, withAlpha } from "../theme/palette";

// A square grid of 48 px cells (24 px when dense) filling its parent.
export function gridBackgroundStyle(dense = false): CSSProperties {
  const cell = dense ? 24 : 48;
  const line = withAlpha(palette.textHi, 0.05);
  return {
    backgroundImage: `linear-gradient(${line} 1px, transparent 1px), linear-gradient(90deg, ${line} 1px, transparent 1px)`,
    backgroundSize: `${cell}px ${cell}px`,
  };
}

export function GridBackground({ dense = false, style }: { dense?: boolean; style?: CSSProperties }) {
  return <div aria-hidden style={{ position: "absolute", inset: 0, pointerEvents: "none", ...gridBackgroundStyle(dense), ...style }} />;
}
