import { splatCircles } from "./splatCloud";

// The first five circles (centre, radius, colour, opacity) of two pictures.
const firstFive = [
  {
    seed: 1, density: 140, size: 420,
    circles: [
      [207.8808, 207.8249, 23.8234, "#FBBF24", 0.7342],
      [183.9489, 341.6005, 29.6223, "#7DD3FC", 0.7474],
      [99.9818, 241.7601, 12.168, "#7DD3FC", 0.3738],
      [274.6988, 304.5523, 10.0211, "#7DD3FC", 0.6336],
      [196.7531, 267.7916, 9.2819, "#7DD3FC", 0.5452],
    ],
  },
  {
    seed: 7, density: 220, size: 640,
    circles: [
      [360.9908, 323.02, 37.3072, "#F0ABFC", 0.5107],
      [180.065, 414.4307, 15.1978, "#F0ABFC", 0.6149],
      [316.1501, 398.3349, 30.9227, "#7DD3FC", 0.3486],
      [237.6145, 410.018, 24.0422, "#7DD3FC", 0.739],
      [324.0737, 582.8513, 13.7238, "#7DD3FC", 0.3273],
    ],
  },
] as const;

describe("splat-cloud art", () => {
  it.each(firstFive)("seed $seed, density $density, size $size", ({ seed, density, size, circles }) => {
    const drawn = splatCircles(seed, density, size);
    expect(drawn).toHaveLength(density);
    drawn.slice(0, 5).forEach((circle, i) => {
      const [cx, cy, r, color, opacity] = circles[i];
      expect(circle.cx).toBeCloseTo(cx, 3);
      expect(circle.cy).toBeCloseTo(cy, 3);
      expect(circle.r).toBeCloseTo(r, 3);
      expect(circle.color).toBe(color);
      expect(circle.opacity).toBeCloseTo(opacity, 3);
    });
    // Only the first 30 carry a white core; the same arguments give the same picture.
    expect(drawn.map((c) => c.core).lastIndexOf(true)).toBe(29);
    expect(splatCircles(seed, density, size)).toEqual(drawn);
  });

  it("defaults to seed 1, density 140, size 420", () => {
    expect(splatCircles()).toEqual(splatCircles(1, 140, 420));
  });
});
