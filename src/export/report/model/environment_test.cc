/*
 * Exercises the builder of the environment section with hand-made probe results, chunks and CRS
 * options, and compares the texts it returns. One test fixes a machine and looks at the hardware
 * texts, first with few fields filled and then with a GPU, a disk and a kernel version added. The
 * other runs a table of chunks and checks which setting rows appear, in what order and with which
 * values.
 */
#include "src/export/report/model/environment.h"

#include <gtest/gtest.h>

namespace corvane::exports::report::model {
namespace {

// Keeps the row order, so one comparison covers both which settings are present and how they are
// arranged.
std::vector<std::string> Labels(const EnvironmentSection& section) {
  std::vector<std::string> labels;
  for (const SettingRow& row : section.settings) labels.push_back(row.label_key);
  return labels;
}

TEST(EnvironmentSectionTest, MachineTexts) {
  common::HardwareInfo system;
  system.os_name = "Debian GNU/Linux";
  system.cpu_name = "GenuineIntel";
  system.cpu_cores = 8;
  system.cpu_threads = 16;
  system.cpu_frequency = 3600;
  system.cpu_architecture = "x86_64";
  // Sizes are bytes in powers of 1024: 16 << 30 must read as 16.0 GB, and 1536 << 20 equals 1.5 <<
  // 30, hence 1.5 GB.
  system.total_ram = 16ull << 30;
  system.available_ram = 1536ull << 20;
  system.gpu_probe_failed = true;
  common::HardwareCapability capability;
  // The two tiers differ, so mixing up the hardware and GPU classes would fail the checks below.
  capability.hardware_classification = common::HardwareTier::kMinimum;
  capability.gpu_classification = common::HardwareTier::kSupported;
  NoteList notes;
  EnvironmentSection section = environment_section({}, {}, system, capability, notes);
  EXPECT_EQ(section.hardware.os, "Debian GNU/Linux");  // empty version, no trailing space
  EXPECT_EQ(section.hardware.kernel, std::nullopt);
  EXPECT_EQ(section.hardware.cpu, "GenuineIntel \u2014 8 cores / 16 threads @ 3,600 MHz (x86_64)");
  EXPECT_EQ(section.hardware.memory, "16.0\u00a0GB total, 1.5\u00a0GB available");
  EXPECT_EQ(section.hardware.hardware_tier_key, "hardware.tier.minimum");
  EXPECT_EQ(section.hardware.gpu_tier_key, "hardware.tier.supported");
  EXPECT_TRUE(section.hardware.gpu_probe_failed);
  EXPECT_TRUE(section.hardware.gpus.empty());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].code, "note.hardwareReportMachine");
  EXPECT_EQ(notes[0].scope, ReportScope::kEnvironment);

  common::ConnectedGpu gpu;
  gpu.name = "RTX";
  gpu.vendor = "NVIDIA";
  gpu.total_vram = 8ull << 30;
  gpu.driver_version = "550";
  gpu.api_version = "1.3";
  gpu.supports_cuda = true;
  system.dedicated_connected_gpu.push_back(gpu);
  common::StorageDevice disk;
  disk.name = "/dev/nvme0n1";
  disk.total_space = 2ull << 40;
  disk.available_space = 1ull << 40;
  system.connected_storage_devices.push_back(disk);
  system.kernel_version = "6.1.0";
  // The same note list goes in again and is appended to, so the check for a single note has to
  // come before this call.
  section = environment_section({}, {}, system, capability, notes);
  ASSERT_EQ(section.hardware.gpus.size(), 1u);
  EXPECT_EQ(section.hardware.gpus[0].description,
            "RTX (NVIDIA) \u2014 8.0\u00a0GB VRAM, driver 550, API 1.3");
  EXPECT_TRUE(section.hardware.gpus[0].supports_cuda);
  EXPECT_EQ(section.hardware.storage,
            std::vector<std::string>{"/dev/nvme0n1 \u2014 1.0\u00a0TB free of 2.0\u00a0TB"});
  EXPECT_EQ(section.hardware.kernel, "6.1.0");
}

TEST(EnvironmentSectionTest, SettingsRows) {
  const auto plain = [] { return common::ProjectChunk{}; };
  const struct Case {
    std::string label;
    common::ProjectChunk chunk;
    common::ExportCrsOptions crs;
    std::vector<std::string> labels;
    std::string crs_text;
  } cases[] = {
      {"nothing made", plain(), {}, {"env.deviceType", "env.deviceMake", "env.exportCrs"},
       "WGS84 / ENU"},
      {"dense and splat without iterations, ortho without GSD",
       [&] {
         // The dense flag brings the three densify rows, and the splat flag the degree row. The
         // iteration counts and the GSD keep their defaults, so their rows must stay out although
         // a splat and an orthophoto exist.
         auto c = plain();
         c.georeference_info.is_dense_reconstructed = true;
         c.splat_info.is_geo_splatted = true;
         c.splat_info.sh_degree = 3;
         c.tiling_info.has_orthophoto = true;
         return c;
       }(),
       [] {
         // A specific EPSG choice without a code falls back to the text WGS84 / ENU.
         common::ExportCrsOptions o;
         o.crs = "SPECIFIC_EPSG";
         return o;
       }(),
       {"env.deviceType", "env.deviceMake", "env.densifyQuality", "env.densifyMode",
        "env.densifyRefinement", "env.shDegree", "env.exportCrs"},
       "WGS84 / ENU"},
      {"splat iterations and ortho GSD",
       [&] {
         auto c = plain();
         c.splat_info.is_splatted = true;
         c.splat_info.current_training_iter = 30000;
         c.splat_info.current_enu_training_iter = 7000;
         c.tiling_info.has_orthophoto = true;
         c.tiling_info.orthophoto_gsd = 0.025;
         return c;
       }(),
       [] {
         common::ExportCrsOptions o;
         o.crs = "SPECIFIC_EPSG";
         o.epsg_code = 25832;
         return o;
       }(),
       {"env.deviceType", "env.deviceMake", "env.shDegree", "env.trainingIter",
        "env.geoTrainingIter", "env.orthoGsd", "env.exportCrs"},
       "EPSG:25832"},
  };
  for (const Case& c : cases) {
    NoteList notes;
    const EnvironmentSection section = environment_section(c.chunk, c.crs, {}, {}, notes);
    EXPECT_EQ(Labels(section), c.labels) << c.label;
    // Relies on the export CRS being the last row, as the device type is the first.
    EXPECT_EQ(section.settings.back().value, c.crs_text) << c.label;
    // The device type is given as a translation key, so the literal value must be absent.
    EXPECT_EQ(section.settings.front().value_key, "device.type.rgbDrone") << c.label;
    EXPECT_EQ(section.settings.front().value, std::nullopt) << c.label;
  }
  NoteList notes;
  // Rows count from zero here: index 3 is the training iterations and index 5 the orthophoto GSD,
  // where 0.025 m becomes 2.5 cm per pixel.
  const EnvironmentSection section = environment_section(cases[2].chunk, {}, {}, {}, notes);
  EXPECT_EQ(section.settings[3].value, "30,000");
  EXPECT_EQ(section.settings[5].value, "2.5\u00a0cm/px");
}

}  // namespace
}  // namespace corvane::exports::report::model
