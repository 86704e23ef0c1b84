import type { Vec3 } from "./geodesy";
import { recentreOnDoubleRightClick } from "./recentre";

describe("recentring the orbit on a double right click", () => {
  const run = (clicks: number[], options: { enabled?: boolean; pick?: () => readonly number[] | null; unproject?: readonly number[] | null } = {}) => {
    const targets: Vec3[] = [];
    const click = recentreOnDoubleRightClick({
      enabled: () => options.enabled ?? true,
      pick: options.pick ?? (() => [1, 2, 3]),
      unproject: () => options.unproject ?? [7, 8],
      onTarget: (target) => targets.push(target),
    });
    for (const time of clicks) click(10, 20, time);
    return targets;
  };

  it.each([
    { name: "one click does nothing", clicks: [0], targets: [] },
    { name: "two clicks 399 ms apart take the picked point", clicks: [0, 399], targets: [[1, 2, 3]] },
    { name: "two clicks 400 ms apart do not", clicks: [0, 400], targets: [] },
    { name: "a third quick click starts a new pair", clicks: [0, 100, 200], targets: [[1, 2, 3]] },
    { name: "a slow click starts the pair that a quick one finishes", clicks: [0, 1000, 1100], targets: [[1, 2, 3]] },
  ])("$name", ({ clicks, targets }) => {
    expect(run(clicks)).toEqual(targets);
  });

  it("unprojects the cursor when nothing is picked, a missing z counting as 0", () => {
    expect(run([0, 10], { pick: () => null })).toEqual([[7, 8, 0]]);
  });

  it("logs a failed pick and falls back to the cursor", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(
      run([0, 10], {
        pick: () => {
          throw new Error("lost context");
        },
      }),
    ).toEqual([[7, 8, 0]]);
    expect(warn).toHaveBeenCalledWith("Orbit recentre pick failed:", expect.any(Error));
    warn.mockRestore();
  });

  it("does nothing when disabled or when nothing can be unprojected", () => {
    expect(run([0, 10], { enabled: false })).toEqual([]);
    expect(run([0, 10], { pick: () => null, unproject: [Number.NaN, 1] })).toEqual([]);
  });
});
