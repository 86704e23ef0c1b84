/*
 * Two command handlers sit here: one lists the machine's Vulkan devices as a JSON file, the other
 * turns a panorama model into a model of cube faces. Each declares its options, parses the command
 * line and returns 1 if that fails, before anything is created or read. The GPU list goes from the
 * enumerated devices through one text builder to a temporary file that then replaces the real one.
 * The cube-face handler reads the whole model and leaves rendering and writing to the export
 * function.
 */
#include "sfmkit/exe/util.h"

#include <filesystem>
#include <fstream>
#include <vector>

#include "sfmkit/controllers/option_manager.h"
#include "sfmkit/scene/cubic_sphere_export.h"
#include "sfmkit/scene/reconstruction.h"
#include "sfmkit/util/file.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {

namespace fs = std::filesystem;

// The order of the assignments is the order of the keys in the file, because `ordered_json` keeps
// insertion order.
nlohmann::ordered_json GpuInfoToJson(const VulkanDeviceDescription& device) {
  // Starting from an explicit array makes a device without heaps print `[]`; a default-constructed
  // value would print `null`.
  nlohmann::ordered_json heaps = nlohmann::ordered_json::array();
  for (const VulkanMemoryHeapInfo& heap : device.memory_heaps) {
    nlohmann::ordered_json entry;
    entry["size"] = heap.size;
    entry["flags"] = heap.flags;
    entry["flag_names"] = heap.flag_names;
    entry["is_device_local"] = heap.is_device_local;
    heaps.push_back(std::move(entry));
  }
  nlohmann::ordered_json json;
  json["name"] = device.name;
  json["vendor"] = device.vendor;
  json["vendor_id"] = device.vendor_id;
  json["device_id"] = device.device_id;
  json["device_type"] = device.device_type;
  json["device_type_id"] = static_cast<uint32_t>(device.device_type_id);
  json["driver_version"] = device.driver_version;
  json["api_version"] = device.api_version;
  json["device_uuid"] = device.device_uuid;
  json["driver_uuid"] = device.driver_uuid;
  json["device_luid"] = device.device_luid;
  json["total_vram"] = device.total_vram;
  json["total_accessible_memory"] = device.total_accessible_memory;
  json["memory_heaps"] = std::move(heaps);
  json["compute_queues"] = device.compute_queues;
  json["graphics_queues"] = device.graphics_queues;
  json["transfer_queues"] = device.transfer_queues;
  json["is_apple_silicon"] = device.is_apple_silicon;
  return json;
}

std::string GpuInfoJsonText(const std::vector<VulkanDeviceDescription>& devices) {
  // As with the heaps, an empty device list must give `[]` and not `null`.
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const VulkanDeviceDescription& device : devices) array.push_back(GpuInfoToJson(device));
  // With `ensure_ascii` off, the strings must be valid UTF-8, or `dump` throws.
  return array.dump(2, ' ', /*ensure_ascii=*/false) + "\n";
}

int RunGetGpuInfo(int argc, char** argv) {
  fs::path output_path;
  OptionManager options;
  options.AddRequiredOption("output_path", &output_path);
  if (!options.Parse(argc, argv)) return 1;

  CreateDirIfNotExists(output_path, /*recursive=*/true);
  const std::vector<VulkanDeviceDescription> devices = EnumerateVulkanDevices();
  // The text is complete before a file is opened, so a failure while listing or formatting leaves
  // no partial output.
  const std::string text = GpuInfoJsonText(devices);

  const fs::path json_path = output_path / "gpu_info.json";
  const fs::path tmp_path = MakeTempPath(json_path);
  {
    // The inner scope closes the stream before the file is moved into place.
    std::ofstream json_file(tmp_path, std::ios::trunc);
    THROW_CHECK_FILE_OPEN(json_file, json_path.string());
    json_file << text;
    // Flushing first lets `good()` see a failed write, such as on a full disk; the destructor
    // would swallow that error.
    json_file.flush();
    THROW_CHECK(json_file.good()) << "Could not write " << json_path.string();
  }
  // Reached only after a complete write, so an earlier failure leaves an existing gpu_info.json as
  // it was.
  ReplaceFileAtomically(json_path, tmp_path);
  LOG(INFO) << "Wrote " << devices.size() << " dedicated GPU(s) to " << json_path;
  return 0;
}

// The face list arrives as text and is split into integers: the default names six faces, while "2"
// asks for a single face of each panorama. The source images come from the shared image options,
// not from `input_path`, which holds only the model.
int RunSphereCubicReprojector(int argc, char** argv) {
  fs::path input_path;
  fs::path output_path;
  std::string image_ids = "0,1,2,3,4,5";
  int image_size = 0;
  double field_of_view = 105.0;
  OptionManager options;
  options.AddImageOptions();
  options.AddRequiredOption("input_path", &input_path);
  options.AddRequiredOption("output_path", &output_path);
  options.AddDefaultOption("image_ids", &image_ids);
  options.AddDefaultOption("image_size", &image_size);
  options.AddDefaultOption("field_of_view", &field_of_view);
  // A command line that does not parse leaves the paths unset; stop there.
  if (!options.Parse(argc, argv)) return 1;

  CreateDirIfNotExists(output_path);
  Reconstruction reconstruction;
  reconstruction.Read(input_path.string());
  WriteCubicSphereReconstruction(reconstruction, output_path.string(),
                                 options.image_path->string(), CSVToVector<int>(image_ids),
                                 image_size, field_of_view);
  return 0;
}

}  // namespace sfmkit
