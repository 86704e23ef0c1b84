// Helpers every kernel of the trainer shares. Include after #version.
#ifndef PLATFORM_TENSOR_KERNEL_GLSL
#define PLATFORM_TENSOR_KERNEL_GLSL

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

#endif
