// What the editor's view options do to the engine: the tonemapping
// constant, the ground grid and bounding boxes as line lists, the shader
// chunks that draw splats as rings or as centre dots, and the SH bands a
// splat is drawn with.
import * as pc from "playcanvas";
import type { CameraMode, Tonemapping } from "../editor/viewOptions";
import type { Bound } from "./placement";

export const TONEMAP_CONSTANTS: Record<Tonemapping, number> = {
  linear: pc.TONEMAP_LINEAR,
  neutral: pc.TONEMAP_NEUTRAL,
  aces: pc.TONEMAP_ACES,
  aces2: pc.TONEMAP_ACES2,
  filmic: pc.TONEMAP_FILMIC,
  hejl: pc.TONEMAP_HEJL,
};

// A list of segments as the engine's drawLineArrays takes them: three
// numbers per point, four colour numbers per point.
export interface LineArrays {
  positions: number[];
  colours: number[];
}

const push = (out: LineArrays, from: number[], to: number[], colour: readonly number[]) => {
  out.positions.push(...from, ...to);
  out.colours.push(...colour, ...colour);
};

export const GRID_COLOUR = [0.45, 0.45, 0.45, 1] as const;
export const GRID_AXIS_COLOURS = { x: [0.8, 0.25, 0.25, 1], z: [0.25, 0.4, 0.8, 1] } as const;
export const BOUND_COLOUR = [1, 1, 1, 1] as const;

// The ground grid on the engine's y = 0 plane (y is up): lines every
// `step` from -half to half in x and z, the two through the origin
// coloured as the x and z axes.
export function gridLines(half: number, step: number): LineArrays {
  const out: LineArrays = { positions: [], colours: [] };
  const n = Math.floor(half / step);
  for (let i = -n; i <= n; i++) {
    const t = i * step;
    push(out, [t, 0, -half], [t, 0, half], i === 0 ? GRID_AXIS_COLOURS.z : GRID_COLOUR);
    push(out, [-half, 0, t], [half, 0, t], i === 0 ? GRID_AXIS_COLOURS.x : GRID_COLOUR);
  }
  return out;
}

// The grid's half size: the scene's largest horizontal reach rounded up
// to whole steps, at least 5 units; the step a power of ten near a tenth
// of it.
export function gridSize(bounds: Bound[]): { half: number; step: number } {
  let reach = 5;
  for (const b of bounds) {
    for (const i of [0, 2]) reach = Math.max(reach, Math.abs(b.center[i]) + b.halfExtents[i]);
  }
  const step = 10 ** Math.floor(Math.log10(reach / 5));
  return { half: Math.ceil(reach / step) * step, step };
}

// The twelve edges of each box.
export function boundLines(bounds: Bound[]): LineArrays {
  const out: LineArrays = { positions: [], colours: [] };
  for (const { center, halfExtents } of bounds) {
    const corner = (k: number) => [0, 1, 2].map((i) => center[i] + (k & (1 << i) ? halfExtents[i] : -halfExtents[i]));
    for (let k = 0; k < 8; k++) {
      for (const bit of [1, 2, 4]) if (!(k & bit)) push(out, corner(k), corner(k | bit), BOUND_COLOUR);
    }
  }
  return out;
}

// The engine evaluates as many SH bands as a resource carries; fewer are
// drawn by lowering the shader's band count, never more than the splat has.
export const shBandsDrawn = (wanted: number, carried: number) => Math.max(0, Math.min(3, Math.round(wanted), carried));

// Shader chunks per camera mode (GLSL, for the WebGL device). Rings keeps
// only the outer band of each splat's footprint, opaque; centres shrinks
// every splat to a round dot of `centreWorldSize` and draws it opaque in
// its own colour or the centre colour.
export const RING_INNER = 0.8;
const RINGS_PS = `
void modifySplatColor(vec2 gaussianUV, inout vec4 color) {
  color.a = dot(gaussianUV, gaussianUV) >= ${RING_INNER} && color.a > 0.0 ? 1.0 : 0.0;
}
`;
const CENTRES_PS = `
void modifySplatColor(vec2 gaussianUV, inout vec4 color) {
  color.a = color.a > 0.0 ? 1.0 : 0.0;
}
`;
// The centre dots' vertex work, shared with the streamed views' modifier.
export const CENTRE_UNIFORMS_GLSL = `
uniform float centreWorldSize;
uniform float centreGaussianColour;
uniform vec3 centreColour;
`;
export const CENTRE_SCALE_GLSL = "scale = vec3(centreWorldSize);";
export const CENTRE_COLOUR_GLSL = `
  float shown = color.a > 0.05 ? 1.0 : 0.0;
  color = vec4(mix(centreColour, color.rgb, centreGaussianColour), shown);
`;
const CENTRES_VS = `${CENTRE_UNIFORMS_GLSL}
void modifySplatCenter(inout vec3 center) {
}
void modifySplatRotationScale(vec3 originalCenter, vec3 modifiedCenter, inout vec4 rotation, inout vec3 scale) {
  ${CENTRE_SCALE_GLSL}
}
void modifySplatColor(vec3 center, inout vec4 color) {${CENTRE_COLOUR_GLSL}}
`;

// The splats are drawn as rings or centre dots only while the overlay is
// on; with it off they are drawn as splats whatever the mode.
export const shownMode = (mode: CameraMode, overlay: boolean): CameraMode => (overlay ? mode : "splat");

export function modeChunks(mode: CameraMode): { vs: string | null; ps: string | null } {
  if (mode === "rings") return { vs: null, ps: RINGS_PS };
  if (mode === "centers") return { vs: CENTRES_VS, ps: CENTRES_PS };
  return { vs: null, ps: null };
}

// World units per pixel at a distance from a perspective camera.
export const worldPerPixel = (distance: number, fovDegrees: number, heightPixels: number) =>
  (2 * distance * Math.tan((fovDegrees * Math.PI) / 360)) / Math.max(1, heightPixels);
