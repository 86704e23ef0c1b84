// GpuSift: SIFT feature detection and matching on one GPU through Vulkan
// compute shaders.
//
// The whole surface is this flat C interface: process-level calls that load
// Vulkan and list GPUs, and instance calls that detect features into numbered
// GPU feature buffers, upload host features into them and match two buffers.
// GPU work runs asynchronously; the calls that read results wait for it.
// Every failing instance call logs its reason and then calls the instance's
// error callback with the error kind; when the callback returns, the call
// returns (counting calls then return 0).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t gpusift_Result;
enum {
  GPUSIFT_SUCCESS = 0,
  GPUSIFT_INVALID_INPUT = 1,
  GPUSIFT_VULKAN_ERROR = 2,
};

typedef uint32_t gpusift_LogLevel;
enum {
  GPUSIFT_LOG_NOTHING = 0,
  GPUSIFT_LOG_ERROR = 1,
  GPUSIFT_LOG_WARNING = 2,
  GPUSIFT_LOG_INFO = 3,
  GPUSIFT_LOG_DEBUG = 4,
};

typedef void (*gpusift_ErrorCallback)(gpusift_Result error_kind);

// The library's default error callback: logs one debug line and returns, so
// that the failed call reports to its caller instead of ending the process.
void gpusift_abortOnError(gpusift_Result error_kind);

typedef struct gpusift_Config {
  uint32_t input_image_max_size;
  uint32_t nb_sift_buffers;
  uint32_t max_nb_sift_per_buffer;
  uint8_t use_input_upsampling;
  uint8_t max_nb_octaves;
  uint8_t nb_scales_per_octave;
  float input_image_blur_level;
  float seed_scale_sigma;
  float dog_intensity_threshold;
  float dog_edge_threshold;
  uint32_t max_nb_orientations;
  uint32_t orientation_sense;
  uint32_t descriptor_normalization;
  uint8_t use_domain_size_pooling;
  float dsp_min_scale;
  float dsp_max_scale;
  uint32_t dsp_nb_scales;
  float dsp_clamp_ratio;
  int32_t gpu_device_idx;
  uint8_t use_hardware_interpolated_blur;
  uint32_t pyramid_precision;
  gpusift_ErrorCallback on_error_callback;
  uint8_t use_debug_window;
  void* debug_window_instance;
  void* debug_window_handle;
} gpusift_Config;

typedef struct gpusift_GpuInfo {
  char gpu_name[256];
} gpusift_GpuInfo;

// One feature; the same 164 bytes in host memory, GPU buffers and shaders.
typedef struct gpusift_Feature {
  float x;  // input-image column, centre of the top-left pixel at 0.5
  float y;
  float x_octave;  // refined position in the octave's own pixel grid
  float y_octave;
  uint32_t scale_index;
  int32_t octave;  // -1 is the upsampled octave
  float sigma;
  float orientation;  // radians in [0, 2 pi], y down
  float response;
  uint32_t descriptor[32];  // 128 bytes in bin order
} gpusift_Feature;

// The two nearest features of buffer B for one feature of buffer A.
typedef struct gpusift_Match {
  uint32_t query_idx;
  uint32_t nn1_idx;
  uint32_t nn2_idx;
  float nn1_dist;
  float nn2_dist;
} gpusift_Match;

typedef struct gpusift_InstanceRecord* gpusift_Instance;

// Process level. gpusift_loadVulkan creates the process-wide Vulkan
// instance; outside Windows it has no window-surface extension, so instances
// cannot open the debug window there.
gpusift_Result gpusift_loadVulkan(void);
void gpusift_unloadVulkan(void);
void gpusift_getAvailableGPUs(uint32_t* count, gpusift_GpuInfo* infos);
void gpusift_getDiscreteGPUIndices(uint32_t* count, uint32_t* indices);
void gpusift_setLogLevel(gpusift_LogLevel level);
gpusift_Config gpusift_getDefaultConfig(void);

// Instance life.
gpusift_Result gpusift_createInstance(gpusift_Instance* instance, const gpusift_Config* config);
void gpusift_destroyInstance(gpusift_Instance* instance);
bool gpusift_isBufferAvailable(gpusift_Instance instance, uint32_t buffer_idx);

// Detection.
void gpusift_detectFeatures(gpusift_Instance instance, const uint8_t* image, uint32_t width,
                            uint32_t height, uint32_t target_buffer_idx);
uint32_t gpusift_getFeaturesNumber(gpusift_Instance instance, uint32_t buffer_idx);
void gpusift_downloadFeatures(gpusift_Instance instance, gpusift_Feature* features,
                              uint32_t buffer_idx);
uint8_t gpusift_getScaleSpaceNbOctaves(gpusift_Instance instance);
void gpusift_getScaleSpaceOctaveResolution(gpusift_Instance instance, uint8_t octave,
                                           uint32_t* width, uint32_t* height);
void gpusift_downloadScaleSpaceImage(gpusift_Instance instance, uint8_t octave, uint8_t scale,
                                     float* pixels);
void gpusift_downloadDoGImage(gpusift_Instance instance, uint8_t octave, uint8_t scale,
                              float* pixels);

// Upload and matching.
void gpusift_uploadFeatures(gpusift_Instance instance, const gpusift_Feature* features,
                            uint32_t count, uint32_t target_buffer_idx);
void gpusift_matchFeatures(gpusift_Instance instance, uint32_t buffer_a, uint32_t buffer_b);
// Matrices are stored column by column (row r, column c at index 3c + r).
void gpusift_matchFeaturesGuided(gpusift_Instance instance, uint32_t buffer_a, uint32_t buffer_b,
                                 const float* epipolar_matrix, const float* homography,
                                 uint32_t mode, float threshold);
void gpusift_matchFeaturesGuidedSphere(gpusift_Instance instance, uint32_t buffer_a,
                                       uint32_t buffer_b, const float* essential_matrix,
                                       float cx_a, float cy_a, float size_a, float cx_b,
                                       float cy_b, float size_b, float angular_threshold,
                                       float max_abs_sin_latitude);
uint32_t gpusift_getMatchesNumber(gpusift_Instance instance);
void gpusift_waitForMatchingCompletion(gpusift_Instance instance);
void gpusift_downloadMatches(gpusift_Instance instance, gpusift_Match* matches);

// Debug window.
void gpusift_presentDebugFrame(gpusift_Instance instance);

#ifdef __cplusplus
}  // extern "C"
static_assert(sizeof(gpusift_Feature) == 164);
static_assert(sizeof(gpusift_Match) == 20);
#endif
