// The point-cloud index commands ("pointcloud_index_build",
// "pointcloud_index_status", "pointcloud_index_delete",
// "pointcloud_metadata", "pointcloud_points_at") and the one entry point
// that builds a cloud's index and re-slices its classification into it.
//
// `reslice_classification` builds the index inside the calling thread's
// current job (its cancelled flag is the cancel check, read from any
// thread), then, when the cloud has a ".class" sidecar, cuts its class
// streams into the new index. A failed cut is only logged (the index stays
// usable without streams); a cancel, during the build or the cut, fails
// with exactly `kCancelled`.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/webview/host.h"
#include "src/command/command_args.h"
#include "src/common/app_handle.h"
#include "src/pointcloud/index_build.h"

namespace corvane::pointcloud {

inline constexpr std::string_view kCommandTarget = "corvane_lib::pointcloud::pointcloud_command";

std::expected<index_build::BuildSummary, std::string> reslice_classification(
    const std::filesystem::path& cloud, const std::optional<std::array<double, 3>>& enu_origin,
    const index_build::IndexProgressSink& progress);

void pointcloud_index_build(const common::AppHandleRef& app, ::platform::webview::Call& call,
                            command::DecodedArgs& args);
void pointcloud_index_status(const common::AppHandleRef& app, ::platform::webview::Call& call,
                             command::DecodedArgs& args);
void pointcloud_index_delete(const common::AppHandleRef& app, ::platform::webview::Call& call,
                             command::DecodedArgs& args);
void pointcloud_metadata(const common::AppHandleRef& app, ::platform::webview::Call& call,
                         command::DecodedArgs& args);
void pointcloud_points_at(const common::AppHandleRef& app, ::platform::webview::Call& call,
                          command::DecodedArgs& args);

}  // namespace corvane::pointcloud
