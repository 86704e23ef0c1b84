// The record behind a gpusift_Instance: the device and the modules built on
// it. Only the library and its tests look inside.
#pragma once

#include "gpu_sift/gpu_sift.h"
#include "gpu_sift/gpuenv.h"
#include "gpu_sift/sift_detector.h"
#include "gpu_sift/sift_matcher.h"
#include "gpu_sift/sift_memory.h"

struct gpusift_InstanceRecord {
  gpuenv_Device* device = nullptr;
  SiftMemory* memory = nullptr;
  SiftDetector* detector = nullptr;
  SiftMatcher* matcher = nullptr;
  gpuenv_DebugPresenter* presenter = nullptr;
  gpusift_ErrorCallback on_error = nullptr;
};
