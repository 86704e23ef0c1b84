// Utility commands: cube-face reprojection of panorama models and the list of
// usable GPUs.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "sfmkit/util/vulkan.h"

namespace sfmkit {

// Renders the listed cube faces of every registered panorama and writes the
// perspective model beside them.
int RunSphereCubicReprojector(int argc, char** argv);

// Writes "gpu_info.json" (the usable GPUs) into the folder `output_path`.
int RunGetGpuInfo(int argc, char** argv);

// One GPU object of "gpu_info.json", keys in file order.
nlohmann::ordered_json GpuInfoToJson(const VulkanDeviceDescription& device);

// The whole text of "gpu_info.json" for these devices: the array with an
// indent of 2, characters outside ASCII unescaped, and a final line end.
std::string GpuInfoJsonText(const std::vector<VulkanDeviceDescription>& devices);

}  // namespace sfmkit
