#include "src/densify/cloud_index.h"

namespace corvane::densify {

std::expected<CloudIndexSummary, std::string> build_cloud_index(
    const std::filesystem::path&, const std::optional<std::array<double, 3>>&,
    const common::AppHandleRef&, const CloudIndexProgress&) {
  return std::unexpected(std::string(kCloudIndexUnavailable));
}

}  // namespace corvane::densify
