// The relative-runtime gauge's arithmetic: v is a runtime relative to the
// reference setting (1). The scale is logarithmic: v = 0.2 reaches the left
// end, v = 5 the right end.
import { palette } from "../theme/palette";

export const GAUGE_MIN = 0.015;
export const GAUGE_MAX = 0.985;

export interface GaugeReading {
  position: number; // 0 (left) to 1 (right)
  barLeft: number; // the bar from the middle to the position
  barWidth: number;
  color: string;
  label: string;
}

const twoDecimals = new Intl.NumberFormat("en-US", { maximumFractionDigits: 2 });
const oneDecimal = new Intl.NumberFormat("en-US", { maximumFractionDigits: 1 });

export function gaugeReading(v: number): GaugeReading {
  if (!Number.isFinite(v) || v <= 0) {
    return { position: 0.5, barLeft: 0.5, barWidth: 0, color: palette.textDim, label: "—" };
  }
  const raw = 0.5 + (0.5 * Math.log(v)) / Math.log(5);
  const position = Math.min(GAUGE_MAX, Math.max(GAUGE_MIN, raw));
  const color = v < 1 ? palette.green : v <= 1.5 ? palette.cyanDeep : v <= 3 ? palette.amber : palette.red;
  const label = `${(v < 1 ? twoDecimals : oneDecimal).format(v)}×`;
  return { position, barLeft: Math.min(0.5, position), barWidth: Math.abs(position - 0.5), color, label };
}
