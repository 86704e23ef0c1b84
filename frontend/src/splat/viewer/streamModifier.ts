// The work-buffer modifier of a streamed view. The engine draws every
// streamed view with one scene-wide material from a work buffer that it
// fills splat by splat; this per-view code runs while it fills it, so it
// is where a stream
// - hides the splats of tile cores: each splat's world centre is taken
//   back into the view's own frame, projected on the partition's plane
//   axes and given alpha 0 when it falls inside a core (lower bounds
//   inclusive, upper exclusive, an open side at ±1e30); the values are
//   written into the code, which is rebuilt when the cores or the view's
//   placement change;
// - draws fewer SH bands than it carries: the bands above the wanted ones
//   are evaluated again for the same view direction and taken off the
//   colour the engine evaluated;
// - shrinks its splats to centre dots (their size and colour come as the
//   view's parameters, see viewEffects).
import type { CoreBounds } from "./scenePlan";
import { CENTRE_COLOUR_GLSL, CENTRE_SCALE_GLSL, CENTRE_UNIFORMS_GLSL } from "./viewEffects";

const OPEN = 1e30;
const f = (v: number) => {
  const text = String(Math.fround(v));
  return /[.eE]/.test(text) ? text : `${text}.0`;
};

export interface ModifierCode {
  glsl: string;
  wgsl: string;
}

// `inverseWorld` is column-major (16 numbers); `axes` are the plane axes in
// the view's own frame.
export interface HiddenCores {
  inverseWorld: ArrayLike<number>;
  axes: number[][];
  cores: CoreBounds[];
}

// What the view options ask of the stream's drawing: centre dots, and the
// number of SH bands (0 to 3) to draw at most.
export interface StreamLook {
  centres: boolean;
  bands: number;
}
export const FULL_LOOK: StreamLook = { centres: false, bands: 3 };

// SH coefficients of the bands below each band count.
const KEPT_COEFFS = [0, 3, 8, 15];

// The model-frame direction from the camera to a splat, as the engine
// evaluates the harmonics with: the camera's position from the view
// matrix, the world vector turned back by the model's rotation.
const VIEW_DIRECTION_GLSL = `
#if SH_BANDS > 0
vec3 streamViewDirection(vec3 worldCenter) {
    mat3 turn = mat3(matrix_view);
    vec3 eye = -(transpose(turn) * matrix_view[3].xyz);
    vec3 v = worldCenter - eye;
    vec3 t = -model_rotation.xyz;
    return normalize(v + 2.0 * cross(t, cross(t, v) + model_rotation.w * v));
}
#endif
`;

// The modifier, or null when the view is drawn as the engine draws it.
export function streamModifier(hidden: HiddenCores | null, look: StreamLook = FULL_LOOK): ModifierCode | null {
  const bands = Math.max(0, Math.min(3, Math.round(look.bands)));
  const hiding = hidden !== null && hidden.cores.length > 0;
  if (!hiding && !look.centres && bands === 3) return null;
  let glslHide = "";
  let wgslHide = "";
  if (hiding) {
    const m = Array.from(hidden.inverseWorld, f).join(", ");
    const bounds = hidden.cores.map((c) => [c.u[0] ?? -OPEN, c.u[1] ?? OPEN, c.v[0] ?? -OPEN, c.v[1] ?? OPEN].map(f));
    const a = hidden.axes.map((axis) => axis.map(f).join(", "));
    const tests = bounds.map(([u0, u1, v0, v1]) => `u >= ${u0} && u < ${u1} && v >= ${v0} && v < ${v1}`).join(" || ");
    glslHide = `
    vec3 local = (mat4(${m}) * vec4(center, 1.0)).xyz;
    float u = dot(local, vec3(${a[0]}));
    float v = dot(local, vec3(${a[1]}));
    if (${tests}) { color.a = 0.0; }`;
    wgslHide = `
    let local = (mat4x4f(${m}) * vec4f(center, 1.0)).xyz;
    let u = dot(local, vec3f(${a[0]}));
    let v = dot(local, vec3f(${a[1]}));
    if (${tests}) { (*color).a = 0.0; }`;
  }
  const glslBands =
    bands === 3
      ? ""
      : `
    #if SH_BANDS > ${bands}
    vec3 dropped[SH_COEFFS];
    float droppedScale;
    readSHData(dropped, droppedScale);
    for (int i = 0; i < ${KEPT_COEFFS[bands]}; i++) dropped[i] = vec3(0.0);
    color.xyz -= evalSH(dropped, streamViewDirection(center)) * droppedScale;
    #endif`;
  const glsl = `${look.centres ? CENTRE_UNIFORMS_GLSL : ""}${bands === 3 ? "" : VIEW_DIRECTION_GLSL}
void modifySplatCenter(inout vec3 center) {}
void modifySplatRotationScale(vec3 originalCenter, vec3 modifiedCenter, inout vec4 rotation, inout vec3 scale) {${look.centres ? CENTRE_SCALE_GLSL : ""}}
void modifySplatColor(vec3 center, inout vec4 color) {${glslHide}${glslBands}${look.centres ? CENTRE_COLOUR_GLSL : ""}
}
`;
  // The viewer's device is WebGL; on WebGPU only the hidden cores apply.
  const wgsl = `
fn modifySplatCenter(center: ptr<function, vec3f>) {}
fn modifySplatRotationScale(originalCenter: vec3f, modifiedCenter: vec3f, rotation: ptr<function, vec4f>, scale: ptr<function, vec3f>) {}
fn modifySplatColor(center: vec3f, color: ptr<function, vec4f>) {${wgslHide}
}
`;
  return { glsl, wgsl };
}
