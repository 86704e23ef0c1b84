/*
 * Adapts the point clouds' classification reslice to the densification's index builder interface,
 * translating its progress stages and its result.
 */
#include "src/densify/cloud_index.h"

#include "src/pointcloud/pointcloud_command.h"

namespace corvane::densify {

std::expected<CloudIndexSummary, std::string> build_cloud_index(
    const std::filesystem::path& cloud, const std::optional<std::array<double, 3>>& enu_origin,
    const common::AppHandleRef&, const CloudIndexProgress& progress) {
  using Stage = pointcloud::index_build::IndexBuildProgress::Stage;
  auto built = pointcloud::reslice_classification(
      cloud, enu_origin, [&progress](const pointcloud::index_build::IndexBuildProgress& report) {
        // Calling an empty std::function would throw, so a caller may pass no callback.
        if (!progress) return;
        // A stage other than scan and chunk is reported as node writing.
        const CloudIndexReport::Kind kind =
            report.stage == Stage::kScan    ? CloudIndexReport::Kind::kScan
            : report.stage == Stage::kChunk ? CloudIndexReport::Kind::kChunk
                                            : CloudIndexReport::Kind::kNodes;
        progress(CloudIndexReport{kind, report.first, report.second, report.third});
      });
  // The text is passed on unchanged, because the densification compares it with
  // kCloudIndexCancelled.
  if (!built) return std::unexpected(built.error());
  return CloudIndexSummary{built->node_count, built->point_count};
}

}  // namespace corvane::densify
