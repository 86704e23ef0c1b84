// The splat-transform tool's driver: locates the tool below the resources,
// writes one job file per run into the temporary folder, reads the tool's
// "SPLAT_TRANSFORM:" events and provides the splat operations on top.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/app_handle.h"
#include "src/common/tagged_records.h"
#include "src/process/subprocess_runner.h"
#include "src/splat_transform/splat_operations.h"
#include "src/splat_transform/splat_transform_records.h"
#include "src/splat_transform/splat_transform_runner.h"

namespace corvane::splat_transform {

inline constexpr std::string_view kOperationsLogTarget =
    "corvane_lib::splat_transform::splat_operations";

// "binaries/splat-transform-linux-x86_64/splat-transform" below the
// resources.
std::filesystem::path sidecar_relative_path();

// The tool's path, or a kSidecarNotFound failure.
std::expected<std::string, SplatTransformError> find_sidecar(const common::AppHandleRef& app);

// The handler of one job run's payloads: progress updates for "progress"
// and started stages, logs for "log", the slots for "result", "error" and
// error-level logs.
process::LineAnswer handle_output_line(SidecarRunState& state, std::string_view text);

// The probe's handler: only "result" events count.
process::LineAnswer handle_probe_line(SharedSlot<nlohmann::json>& result, std::string_view text);

// Whether the tool finds a usable GPU.
std::expected<bool, SplatTransformError> probe_gpu(const common::AppHandleRef& app);

// The GPU mode of a clean job: "auto" when an action removes floaters or
// isolates a cluster, else "off".
GpuMode clean_gpu_mode(const std::vector<common::CleanAction>& actions);

// The operations over the real tool; installed at set-up.
SplatOperations& tool_operations();

}  // namespace corvane::splat_transform
