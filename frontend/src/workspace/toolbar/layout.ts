// The toolbar's layout rules: whether the action labels fit, and the spring
// easing of the busy transition.

// 10 px from the top, 5 px from the right; 16 px kept free beside the
// segment panel; inner padding 8 × 12.
export const TOOLBAR_TOP = 10;
export const TOOLBAR_RIGHT = 5;
export const PANEL_GAP = 16;
export const NEEDED_EXTRA = 24;

export const maxToolbarWidth = (windowWidth: number, panelRight: number) =>
  windowWidth - TOOLBAR_RIGHT - PANEL_GAP - panelRight;

// `needed` is the width with labels, remembered while they are hidden.
export interface LabelFit {
  labels: boolean;
  needed: number | null;
  measured: boolean;
}
export const FRESH_FIT: LabelFit = { labels: true, needed: null, measured: false };

// One measurement. While labels show, `neededWithLabels` is measured anew;
// while they are hidden the remembered width decides when they return.
export function fitLabels(fit: LabelFit, maxWidth: number, neededWithLabels: number | null): LabelFit {
  const needed = fit.labels && neededWithLabels !== null ? neededWithLabels : fit.needed;
  if (needed === null) return fit;
  return { labels: needed <= maxWidth, needed, measured: true };
}

// ---- Spring easing ------------------------------------------------------------

export interface Easing {
  timing: string;
  durationMs: number;
}

export const SPRING = { stiffness: 210, damping: 24, mass: 1 };
export const SPRING_SAMPLES = 49;
export const FALLBACK_EASING: Easing = { timing: "cubic-bezier(0.4, 0, 0.2, 1)", durationMs: 500 };

// The step response of a damped spring sampled into a CSS linear() easing
// over its settle time (within 0.1 % of rest).
export function springEasing({ stiffness, damping, mass } = SPRING): Easing {
  const w0 = Math.sqrt(stiffness / mass);
  const z = damping / (2 * Math.sqrt(stiffness * mass));
  const settle = z < 1 ? Math.log(1000) / (z * w0) : (Math.log(1000) + 2) / w0;
  const wd = w0 * Math.sqrt(Math.max(0, 1 - z * z));
  const x = (t: number) =>
    z < 1
      ? 1 - Math.exp(-z * w0 * t) * (Math.cos(wd * t) + ((z * w0) / wd) * Math.sin(wd * t))
      : 1 - Math.exp(-w0 * t) * (1 + w0 * t);
  const samples = Array.from({ length: SPRING_SAMPLES }, (_, i) =>
    i === SPRING_SAMPLES - 1 ? 1 : Math.round(x((settle * i) / (SPRING_SAMPLES - 1)) * 1e4) / 1e4,
  );
  return { timing: `linear(${samples.join(", ")})`, durationMs: Math.round(settle * 1000) };
}

let chosen: Easing | null = null;

// The spring where the display engine supports linear() easing, else the
// fall-back curve; computed once.
export function toolbarEasing(supports: (property: string, value: string) => boolean = cssSupports): Easing {
  if (chosen === null) {
    chosen = supports("transition-timing-function", "linear(0, 1)") ? springEasing() : FALLBACK_EASING;
  }
  return chosen;
}

function cssSupports(property: string, value: string): boolean {
  return typeof CSS !== "undefined" && typeof CSS.supports === "function" && CSS.supports(property, value);
}

// For tests: the next call chooses afresh.
export function forgetEasing(): void {
  chosen = null;
}
