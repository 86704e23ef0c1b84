#version 450
// The layer's test kernel: values[i] = values[i] * scale + OFFSET for the
// first `count` values, with OFFSET a specialisation constant.
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(constant_id = 0) const uint OFFSET = 0;

layout(push_constant) uniform Params {
  uint count;
  float scale;
} params;

layout(std430, binding = 0) buffer Values { float values[]; };

void main() {
  const uint i = gl_GlobalInvocationID.x;
  if (i >= params.count) return;
  values[i] = values[i] * params.scale + float(OFFSET);
}
