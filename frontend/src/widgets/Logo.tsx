import { useTranslation } from "react-i18next";
import { palette } from "../theme/palette";

// The product mark (a glow and five coloured ellipses) with the two-colour
// word mark and an optional tagline.
export function Logo({ size = 40, tagline }: { size?: number; tagline?: string }) {
  const { t } = useTranslation("widgets");
  const ellipses = [
    { cx: 20, cy: 14, rx: 9, ry: 5, rotate: -20, color: "#7DD3FC" },
    { cx: 27, cy: 21, rx: 8, ry: 4.5, rotate: 35, color: "#F0ABFC" },
    { cx: 14, cy: 24, rx: 8.5, ry: 5, rotate: 60, color: "#34D399" },
    { cx: 22, cy: 28, rx: 7, ry: 4, rotate: -10, color: "#FBBF24" },
    { cx: 19, cy: 20, rx: 5, ry: 3, rotate: 15, color: palette.cyan },
  ];
  return (
    <div style={{ display: "inline-flex", alignItems: "center", gap: size * 0.3 }}>
      <svg width={size} height={size} viewBox="0 0 40 40" aria-hidden>
        <defs>
          <radialGradient id="corv-logo-glow">
            <stop offset="0%" stopColor={palette.cyan} stopOpacity={0.35} />
            <stop offset="100%" stopColor={palette.cyan} stopOpacity={0} />
          </radialGradient>
        </defs>
        <circle cx={20} cy={20} r={19} fill="url(#corv-logo-glow)" />
        {ellipses.map((e, i) => (
          <ellipse key={i} cx={e.cx} cy={e.cy} rx={e.rx} ry={e.ry} fill={e.color} opacity={0.85} transform={`rotate(${e.rotate} ${e.cx} ${e.cy})`} />
        ))}
      </svg>
      <div style={{ display: "flex", flexDirection: "column" }}>
        <span aria-label={t("logo.name")} style={{ fontSize: size * 0.55, fontWeight: 600, letterSpacing: -0.5, lineHeight: 1 }}>
          <span style={{ color: palette.textHi }}>Cor</span>
          <span style={{ color: palette.cyan }}>vane</span>
        </span>
        {tagline && <span className="corv-caption" style={{ marginTop: 4 }}>{tagline}</span>}
      </div>
    </div>
  );
}
