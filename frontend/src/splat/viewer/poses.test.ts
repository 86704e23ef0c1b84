import { expect, test } from "vitest";
import type { CameraPose } from "../../viewers/pointcloud/scene";
import { GLYPH_CORNERS, POSE_COLOUR, poseLines } from "./poses";

const pose = (position: [number, number, number], quaternion: [number, number, number, number]): CameraPose => ({ imageName: "a.jpg", position, quaternion, time: null });
const close = (a: number[], b: number[]) => a.forEach((v, i) => expect(v).toBeCloseTo(b[i], 9));
// The apex and the mean of the four rim corners of the first glyph.
const glyph = (positions: number[]) => {
  const points = Array.from({ length: positions.length / 3 }, (_, i) => positions.slice(i * 3, i * 3 + 3));
  const corners = [1, 5, 9, 13].map((i) => points[i]);
  return { apex: points[0], aim: [0, 1, 2].map((a) => corners.reduce((sum, c) => sum + c[a], 0) / 4), points };
};
const s = Math.SQRT1_2;

test.each([
  // The camera looks along its +z; in the file frame that is R^T e_z, in
  // the engine's frame (x, z, -y), then moved by the offset.
  { name: "unturned camera looks along the file's +z, the engine's +y", q: [1, 0, 0, 0], aim: [0, 1.6, 0] },
  { name: "a half turn about x looks along the file's -z", q: [0, 1, 0, 0], aim: [0, -1.6, 0] },
  { name: "a quarter turn about y (world to camera) looks along the file's -x", q: [s, 0, s, 0], aim: [-1.6, 0, 0] },
  { name: "a quarter turn about x (world to camera) looks along the file's +y, the engine's -z", q: [s, s, 0, 0], aim: [0, 0, -1.6] },
  { name: "an unnormalised quaternion counts as its unit", q: [2, 0, 0, 0], aim: [0, 1.6, 0] },
] as const)("$name", ({ q, aim }) => {
  const offset: [number, number, number] = [10, -1, 2];
  const { positions, colours } = poseLines([pose([1, 2, 3], [...q])], 1, offset);
  // Four edges from the centre and four along the rim.
  expect(positions).toHaveLength(8 * 2 * 3);
  expect(colours).toEqual(Array(16).fill([...POSE_COLOUR]).flat());
  const drawn = glyph(positions);
  // The file's (1, 2, 3) is the engine's (1, 3, -2), plus the offset.
  close(drawn.apex, [11, 2, 0]);
  close(drawn.aim, [11 + aim[0], 2 + aim[1], aim[2]]);
  // Every rim corner is as far from the centre as the corner of the glyph.
  const reach = Math.hypot(...GLYPH_CORNERS[0]);
  for (const i of [1, 5, 9, 13]) expect(Math.hypot(...drawn.points[i].map((v, a) => v - drawn.apex[a]))).toBeCloseTo(reach, 9);
});

test("the rim closes and the glyph scales with its size", () => {
  const { positions } = poseLines([pose([0, 0, 0], [1, 0, 0, 0])], 2, [0, 0, 0]);
  const { points } = glyph(positions);
  // Camera (x, y, z) is the file's, the engine's (x, z, -y): the corner
  // (-0.8, -0.6, 1.6) of size 2 is (-1.6, 3.2, 1.2).
  close(points[1], [-1.6, 3.2, 1.2]);
  for (let e = 0; e < 4; e++) {
    close(points[e * 4 + 2], points[e * 4 + 1]);
    close(points[e * 4 + 3], points[((e + 1) % 4) * 4 + 1]);
  }
  expect(poseLines([], 1, [0, 0, 0]).positions).toEqual([]);
});
