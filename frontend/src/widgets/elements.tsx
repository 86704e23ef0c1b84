// The small elements of the dialogs: caption, badge, corner marks and the
// dialog header.
import type { CSSProperties, ReactNode } from "react";
import { palette, withAlpha } from "../theme/palette";

// Greek letters keep their case inside an upper-case caption.
const GREEK = /([\u0370-\u03FF\u1F00-\u1FFF]+)/;

function keepGreek(children: ReactNode): ReactNode {
  if (typeof children !== "string" || !GREEK.test(children)) return children;
  return children.split(GREEK).map((part, i) =>
    i % 2 === 1 ? (
      <span key={i} className="corv-greek">
        {part}
      </span>
    ) : (
      part
    ),
  );
}

export function Caption({ children, color = palette.textLo, style }: { children: ReactNode; color?: string; style?: CSSProperties }) {
  return (
    <span className="corv-caption" style={{ color, ...style }}>
      {keepGreek(children)}
    </span>
  );
}

export function Badge({ children, color = palette.cyan, dot = false }: { children: ReactNode; color?: string; dot?: boolean }) {
  return (
    <span
      className="mono"
      style={{
        display: "inline-flex",
        alignItems: "center",
        gap: 6,
        fontSize: 10.5,
        textTransform: "uppercase",
        letterSpacing: 1,
        padding: "3px 8px",
        borderRadius: 3,
        color,
        border: `1px solid ${withAlpha(color, 0.31)}`,
        background: withAlpha(color, 0.08),
      }}
    >
      {dot && (
        <span
          aria-hidden
          style={{ width: 5, height: 5, borderRadius: "50%", background: color, animation: "corv-pulse 2s ease-in-out infinite" }}
        />
      )}
      {children}
    </span>
  );
}

// Four L-shaped strokes at the corners of the enclosing box (which must be
// positioned). `inset` moves them outwards when negative.
export function CornerMarks({ size = 14, inset = 0, color = palette.textDim }: { size?: number; inset?: number; color?: string }) {
  const stroke = `1px solid ${color}`;
  const corners: CSSProperties[] = [
    { top: inset, left: inset, borderTop: stroke, borderLeft: stroke },
    { top: inset, right: inset, borderTop: stroke, borderRight: stroke },
    { bottom: inset, left: inset, borderBottom: stroke, borderLeft: stroke },
    { bottom: inset, right: inset, borderBottom: stroke, borderRight: stroke },
  ];
  return (
    <>
      {corners.map((corner, i) => (
        <span key={i} aria-hidden style={{ position: "absolute", width: size, height: size, pointerEvents: "none", ...corner }} />
      ))}
    </>
  );
}

// The marks that dialogs draw around their content.
export function DialogCornerMarks() {
  return <CornerMarks size={8} inset={-6} color={palette.textDim} />;
}

export function DialogHeader({ caption, title }: { caption: ReactNode; title: ReactNode }) {
  return (
    <div style={{ display: "flex", flexDirection: "column", gap: 4 }}>
      <Caption color={palette.cyan}>
        {"/ "}
        {caption}
      </Caption>
      <div style={{ fontSize: 18, fontWeight: 500, color: palette.textHi }}>{title}</div>
    </div>
  );
}
