// The product's colours. Every colour is also a document-wide custom
// property "--corv-<name>" (see applyPaletteProperties), so style sheets and
// inline styles share one source.
export const palette = {
  ink0: "#F7F6F2", // page background
  ink1: "#FFFFFF", // panels
  ink2: "#FBFAF6",
  ink3: "#F0EEE8",
  ink4: "#E5E3DB",
  line: "#E5E3DB",
  lineHi: "#D3D0C5",
  textHi: "#0F172A",
  textMid: "#55606E",
  textLo: "#8A8778",
  textDim: "#B8B4A5",
  cyan: "#0EA5E9", // primary
  cyanDeep: "#0369A1", // links
  cyanSoft: "rgba(14, 165, 233, 0.1)",
  magenta: "#C026D3",
  amber: "#D97706", // warning
  green: "#059669", // success
  red: "#DC2626", // error
  gcpOrient: "#0D9488",
  gcpControl: "#DB2777",
  shadow: "0 24px 64px rgba(0, 0, 0, 0.18), inset 0 0 0 1px rgba(0, 0, 0, 0.03)",
} as const;

export type PaletteName = keyof typeof palette;

// "--corv-cyanDeep" style names keep the palette's spelling.
export function paletteProperty(name: PaletteName): string {
  return `--corv-${name}`;
}

export function applyPaletteProperties(element: HTMLElement = document.documentElement): void {
  for (const [name, value] of Object.entries(palette)) {
    element.style.setProperty(paletteProperty(name as PaletteName), value);
  }
}

// `hex` ("#RRGGBB") at `alpha` (0 to 1) as an rgba() colour.
export function withAlpha(hex: string, alpha: number): string {
  const value = Number.parseInt(hex.slice(1), 16);
  return `rgba(${(value >> 16) & 255}, ${(value >> 8) & 255}, ${value & 255}, ${alpha})`;
}
