// The number formats of measurement readouts: lengths, areas and volumes
// with their unit, coordinates, latitudes and longitudes, slopes and counts.
import { formats, MISSING } from "../../i18n/formats";

/** The measurement frame: ENU metres on a georeferenced screen, model units without scale otherwise. */
export type MeasureFrame = "enu" | "sfm";

export const UNITS: Record<MeasureFrame, { length: string; area: string; volume: string }> = {
  enu: { length: "m", area: "m²", volume: "m³" },
  sfm: { length: "u", area: "u²", volume: "u³" },
};

const withUnit = (text: string, unit: string) => (text === MISSING ? MISSING : `${text} ${unit}`);
const finite = (value: number) => typeof value === "number" && Number.isFinite(value);

// One decimal from 1000 on, else `small` decimals, with digit grouping.
function magnitude(value: number, small: number): string {
  if (!finite(value)) return MISSING;
  return Math.abs(value) >= 1000 ? formats.fixed(value, 1) : formats.fixed(value, small);
}

export const measureFormats = {
  length: (value: number, frame: MeasureFrame) => withUnit(magnitude(value, 3), UNITS[frame].length),
  area: (value: number, frame: MeasureFrame) => withUnit(magnitude(value, 2), UNITS[frame].area),
  volume: (value: number, frame: MeasureFrame) => withUnit(magnitude(value, 2), UNITS[frame].volume),
  coordinate: (value: number, frame: MeasureFrame) => withUnit(formats.fixedUngrouped(value, 3), UNITS[frame].length),
  degrees: (value: number) => formats.fixedUngrouped(value, 7),
  slope: (value: number) => {
    const text = formats.fixed(value, 1);
    return text === MISSING ? MISSING : `${text}°`;
  },
  count: (value: number) => formats.integer(value),
};
