// The work-buffer modifier that hides the splats of tile cores inside a
// streamed view: each splat's world centre is taken back into the view's
// own frame, projected on the partition's plane axes and given alpha 0
// when it falls inside a core (lower bounds inclusive, upper exclusive, an
// open side at ±1e30). The values are written into the shader code, which
// is rebuilt when the cores or the view's placement change.
import type { CoreBounds } from "./scenePlan";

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
export function hiddenCoresModifier(inverseWorld: ArrayLike<number>, axes: number[][], cores: CoreBounds[]): ModifierCode {
  const m = Array.from(inverseWorld, f).join(", ");
  const bounds = cores.map((c) => [c.u[0] ?? -OPEN, c.u[1] ?? OPEN, c.v[0] ?? -OPEN, c.v[1] ?? OPEN].map(f));
  const a = axes.map((axis) => axis.map(f).join(", "));
  const glslTests = bounds.map(([u0, u1, v0, v1]) => `u >= ${u0} && u < ${u1} && v >= ${v0} && v < ${v1}`).join(" || ");
  const glsl = `
void modifySplatCenter(inout vec3 center) {}
void modifySplatRotationScale(vec3 originalCenter, vec3 modifiedCenter, inout vec4 rotation, inout vec3 scale) {}
void modifySplatColor(vec3 center, inout vec4 color) {
    vec3 local = (mat4(${m}) * vec4(center, 1.0)).xyz;
    float u = dot(local, vec3(${a[0]}));
    float v = dot(local, vec3(${a[1]}));
    if (${glslTests}) { color.a = 0.0; }
}
`;
  const wgsl = `
fn modifySplatCenter(center: ptr<function, vec3f>) {}
fn modifySplatRotationScale(originalCenter: vec3f, modifiedCenter: vec3f, rotation: ptr<function, vec4f>, scale: ptr<function, vec3f>) {}
fn modifySplatColor(center: vec3f, color: ptr<function, vec4f>) {
    let local = (mat4x4f(${m}) * vec4f(center, 1.0)).xyz;
    let u = dot(local, vec3f(${a[0]}));
    let v = dot(local, vec3f(${a[1]}));
    if (${glslTests}) { (*color).a = 0.0; }
}
`;
  return { glsl, wgsl };
}
