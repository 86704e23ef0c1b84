// Helpers every kernel of the trainer shares. Include after #version.
//
// Where a kernel must evaluate an expression in a fixed order (a + b + c as
// (a + b) + c, no fused multiply-add), it declares the results `precise`.
//
// Tensors are reached through their device addresses, so a tensor may be
// longer than the device's largest storage binding. The launch binds one
// table at binding 32 holding, per tensor argument k, the address of its
// first element (.xy, low word first) and its length in elements (.z). A
// kernel declares tensor k as
//   layout(buffer_reference, std430, buffer_reference_align = 4) buffer Block { float data[]; };
//   #define name Block(tensor_table[k].xy).data
//   #define name_length tensor_table[k].z
// and then uses `name[i]` as it would a bound array. Indices stay below
// 2^31 (the device refuses longer tensors).
#ifndef PLATFORM_TENSOR_KERNEL_GLSL
#define PLATFORM_TENSOR_KERNEL_GLSL

#extension GL_EXT_buffer_reference : require
#extension GL_EXT_buffer_reference_uvec2 : require

layout(std430, binding = 32) readonly buffer TensorTable { uvec4 tensor_table[]; };

// The workgroup size is specialised when the kernel is compiled for a launch.
layout(local_size_x_id = 0, local_size_y_id = 1, local_size_z_id = 2) in;

// Index of this workgroup over a grid spread over up to three dimensions.
uint linear_workgroup_index() {
  return gl_WorkGroupID.x + gl_WorkGroupID.y * gl_NumWorkGroups.x +
         gl_WorkGroupID.z * gl_NumWorkGroups.x * gl_NumWorkGroups.y;
}

uint workgroup_invocations() { return gl_WorkGroupSize.x * gl_WorkGroupSize.y * gl_WorkGroupSize.z; }

// Index of this invocation over the whole dispatch.
uint linear_global_index() {
  return linear_workgroup_index() * workgroup_invocations() + gl_LocalInvocationIndex;
}

// Finite and NaN tests on the exponent bits, which hold whatever the
// compiler assumes about special values.
bool is_finite_bits(uint bits) { return (bits & 0x7F800000u) != 0x7F800000u; }
bool is_finite_f32(float x) { return is_finite_bits(floatBitsToUint(x)); }
bool is_nan_bits(uint bits) { return (bits & 0x7FFFFFFFu) > 0x7F800000u; }
bool is_nan_f32(float x) { return is_nan_bits(floatBitsToUint(x)); }

// Bound-checked element access of a tensor: a read outside the tensor gives
// 0, a write outside it is dropped.
#define LOAD_CHECKED(array, index) \
  ((index) < array##_length ? (array)[(index)] : 0)
#define STORE_CHECKED(array, index, value) \
  if ((index) < array##_length) (array)[(index)] = (value)

#endif
