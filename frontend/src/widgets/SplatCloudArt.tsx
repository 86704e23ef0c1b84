import { useId, useMemo, type CSSProperties } from "react";
import { splatCircles } from "./splatCloud";

export function SplatCloudArt({
  seed = 1,
  density = 140,
  size = 420,
  style,
}: {
  seed?: number;
  density?: number;
  size?: number;
  style?: CSSProperties;
}) {
  const circles = useMemo(() => splatCircles(seed, density, size), [seed, density, size]);
  const id = useId().replace(/:/g, "");
  return (
    <svg width={size} height={size} viewBox={`0 0 ${size} ${size}`} aria-hidden style={style} data-testid="splat-cloud">
      <defs>
        <filter id={`${id}-blur`} x="-50%" y="-50%" width="200%" height="200%">
          <feGaussianBlur stdDeviation={10} />
        </filter>
        <radialGradient id={`${id}-core`}>
          <stop offset="0%" stopColor="#FFFFFF" stopOpacity={0.8} />
          <stop offset="100%" stopColor="#FFFFFF" stopOpacity={0} />
        </radialGradient>
      </defs>
      <g filter={`url(#${id}-blur)`}>
        {circles.map((c, i) => (
          <circle key={i} cx={c.cx} cy={c.cy} r={c.r} fill={c.color} opacity={c.opacity} />
        ))}
      </g>
      {circles
        .filter((c) => c.core)
        .map((c, i) => (
          <circle key={`core-${i}`} cx={c.cx} cy={c.cy} r={c.r * 0.3} fill={`url(#${id}-core)`} />
        ))}
    </svg>
  );
}
