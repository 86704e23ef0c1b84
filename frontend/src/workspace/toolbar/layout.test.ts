import { afterEach, describe, expect, it } from "vitest";
import { FALLBACK_EASING, FRESH_FIT, fitLabels, forgetEasing, maxToolbarWidth, springEasing, toolbarEasing, type LabelFit } from "./layout";

describe("the action labels", () => {
  it("the maximum width keeps clear of the segment panel", () => {
    expect(maxToolbarWidth(1280, 360)).toBe(1280 - 5 - 16 - 360);
  });

  // Each step: the maximum width and, while labels show, the width they need.
  it.each([
    { name: "fits at once", steps: [[1000, 800]], labels: [true] },
    { name: "dropped on the first measurement", steps: [[700, 800]], labels: [false] },
    {
      name: "dropped when the window narrows, back when the remembered width fits again",
      steps: [[1000, 800], [790, 800], [799, null], [800, null], [1200, 800]],
      labels: [true, false, false, true, true],
    },
    { name: "restored at exactly the needed width", steps: [[600, 800], [800, null]], labels: [false, true] },
  ])("$name", ({ steps, labels }) => {
    let fit: LabelFit = FRESH_FIT;
    const seen: boolean[] = [];
    for (const [max, needed] of steps) {
      fit = fitLabels(fit, max as number, fit.labels ? (needed as number) : null);
      seen.push(fit.labels);
    }
    expect(seen).toEqual(labels);
  });

  it("nothing measured yet changes nothing", () => {
    expect(fitLabels(FRESH_FIT, 100, null)).toBe(FRESH_FIT);
  });
});

describe("the spring easing", () => {
  afterEach(forgetEasing);

  it("49 samples over 576 ms, from 0 to exactly 1", () => {
    const { timing, durationMs } = springEasing();
    expect(durationMs).toBe(576);
    const samples = /^linear\((.*)\)$/.exec(timing)![1].split(", ").map(Number);
    expect(samples).toHaveLength(49);
    expect(samples[0]).toBe(0);
    expect(samples[48]).toBe(1);
    // An underdamped spring overshoots before it settles.
    expect(Math.max(...samples)).toBeGreaterThan(1);
    for (const text of /^linear\((.*)\)$/.exec(timing)![1].split(", ")) expect(text).toMatch(/^-?\d+(\.\d{1,4})?$/);
  });

  it("an overdamped spring settles without overshoot", () => {
    const { timing, durationMs } = springEasing({ stiffness: 100, damping: 40, mass: 1 });
    expect(durationMs).toBe(Math.round(((Math.log(1000) + 2) / 10) * 1000));
    expect(Math.max(...timing.slice(7, -1).split(", ").map(Number))).toBe(1);
  });

  it.each([
    { supported: true, expected: () => springEasing() },
    { supported: false, expected: () => FALLBACK_EASING },
  ])("linear() supported: $supported", ({ supported, expected }) => {
    const asked: string[] = [];
    const supports = (property: string, value: string) => (asked.push(`${property}: ${value}`), supported);
    expect(toolbarEasing(supports)).toEqual(expected());
    toolbarEasing(supports);
    expect(asked).toEqual(["transition-timing-function: linear(0, 1)"]);
  });
});
