// Shared helpers of the mesh refinement passes.

// The world point seen at pixel p of a view of the given size at clip depth d.
vec3 UnprojectPixel(mat4 inv_mvp, ivec2 p, vec2 size, float d) {
  vec2 ndc = (vec2(p) + 0.5) / size * 2.0 - 1.0;
  vec4 w = inv_mvp * vec4(ndc, d, 1.0);
  return w.xyz / w.w;
}
