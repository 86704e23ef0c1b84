#version 450
// One invocation per face corner; the mesh comes from storage buffers.
layout(std430, binding = 0) readonly buffer Positions { float positions[]; };
layout(std430, binding = 1) readonly buffer Faces { uint faces[]; };
layout(push_constant) uniform Push {
  mat4 mvp;
} pc;
layout(location = 0) flat out uvec3 face_vertices;

void main() {
  uint f = uint(gl_VertexIndex) / 3u;
  uint corner = uint(gl_VertexIndex) % 3u;
  uint v = faces[3u * f + corner];
  gl_Position = pc.mvp * vec4(positions[3u * v], positions[3u * v + 1u], positions[3u * v + 2u], 1.0);
  face_vertices = uvec3(faces[3u * f], faces[3u * f + 1u], faces[3u * f + 2u]);
}
