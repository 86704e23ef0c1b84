// The matches and tracks section of the processing report: track lengths,
// the image pairs that share at least 20 points, the registered images that
// share points with no other image, and the strongest pairs (at most 4000)
// as edges between the solved camera positions.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/common/project_chunk.h"
#include "src/common/report_camera_records.h"
#include "src/export/report/model/notes.h"
#include "src/export/report/sfmkit/covisibility.h"

namespace corvane::exports::report::model {

using PointTriple = std::array<double, 3>;

inline constexpr std::uint32_t kMinPairPoints = 20;
inline constexpr std::size_t kMaxEdges = 4000;

struct CovisibilityEdge : common::JsonRecord<CovisibilityEdge> {
  PointTriple from{};  // position of the pair's smaller image id
  PointTriple to{};
  std::uint32_t count = 0;
  std::uint8_t bucket = 0;  // 0 below 200, 1 below 400, 2 below 800, 3 below 1200, else 4

  bool operator==(const CovisibilityEdge&) const = default;
};

struct MatchesSection : common::JsonRecord<MatchesSection> {
  std::string observations_display;
  std::string mean_track_length;
  common::QualityClass track_length_class = common::QualityClass::kUnrated;
  std::string pair_count_display;
  std::string median_pair_points;
  std::string mean_pair_points;
  std::uint64_t isolated_images = 0;
  std::string isolated_images_display;
  common::DistributionStats track_length_distribution;
  std::vector<CovisibilityEdge> edges;
  std::string edges_drawn_display;
  bool edge_capped = false;
  std::vector<std::string> bucket_labels;

  bool operator==(const MatchesSection&) const = default;
};

struct ImagePairCount {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  std::uint32_t count = 0;

  bool operator==(const ImagePairCount&) const = default;
};

// The pairs of `table` sharing at least 20 points, most shared points
// first; pairs of equal count by their first, then their second image id,
// so the list is the same on every run.
std::vector<ImagePairCount> sorted_pairs(const sfmkit::CovisibilityTable& table);

// The grade of a mean track length: 6 and above excellent, 4 good, 3
// marginal, above 0 poor; unrated unless finite and above 0.
common::QualityClass track_length_class(double mean_track_length);

// The section of the model in `folder`, or "Failed to read points3D.bin in
// {folder}: {error}". `computed` holds one solved position per registered
// image in images.bin order (none when the positions section failed).
std::expected<MatchesSection, std::string> matches_section(
    const std::filesystem::path& folder, const common::ReconstructionStatistics& statistics,
    const std::optional<std::vector<PointTriple>>& computed, NoteList& notes);

}  // namespace corvane::exports::report::model

namespace corvane::common {
extern template struct JsonRecord<exports::report::model::CovisibilityEdge>;
extern template struct JsonRecord<exports::report::model::MatchesSection>;
}  // namespace corvane::common
