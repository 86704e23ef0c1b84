#version 450
#extension GL_EXT_fragment_shader_barycentric : require
// The face's vertex indices and the perspective-correct barycentric weights
// of its first two corners.
layout(location = 0) flat in uvec3 face_vertices;
layout(location = 0) out uvec4 out_face_vertices;
layout(location = 1) out vec2 out_barycentric;

void main() {
  out_face_vertices = uvec4(face_vertices, 0u);
  out_barycentric = gl_BaryCoordEXT.xy;
}
