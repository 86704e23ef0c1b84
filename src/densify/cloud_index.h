// The point-cloud octree index that the viewer streams a dense cloud from,
// as the densification command builds it after fusion.
//
// `build_cloud_index` builds the index of one cloud inside the calling
// thread's current job, reporting its progress through the callback; a
// cancel of the job ends it with `kCloudIndexCancelled`. It is the point
// clouds' `reslice_classification`: a classification beside the cloud is
// cut into the new index as well.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/common/app_handle.h"

namespace corvane::densify {

inline constexpr std::string_view kCloudIndexCancelled = "__pointcloud_index_cancelled__";

// One progress report: a scan or a chunk pass (points, total points) or
// node writing (nodes built, groups done, groups total).
struct CloudIndexReport {
  enum class Kind { kScan, kChunk, kNodes };
  Kind kind = Kind::kScan;
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::uint64_t third = 0;
};

struct CloudIndexSummary {
  std::uint64_t node_count = 0;
  std::uint64_t point_count = 0;
};

using CloudIndexProgress = std::function<void(const CloudIndexReport&)>;

using CloudIndexBuilder = std::function<std::expected<CloudIndexSummary, std::string>(
    const std::filesystem::path& cloud, const std::optional<std::array<double, 3>>& enu_origin,
    const common::AppHandleRef& app, const CloudIndexProgress& progress)>;

std::expected<CloudIndexSummary, std::string> build_cloud_index(
    const std::filesystem::path& cloud, const std::optional<std::array<double, 3>>& enu_origin,
    const common::AppHandleRef& app, const CloudIndexProgress& progress);

}  // namespace corvane::densify
