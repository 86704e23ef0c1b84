/*
 * Builds the matches section from points3D.bin, images.bin and the reconstruction statistics. The
 * covisibility table is reduced by sorted_pairs to one filtered, ordered list, and the median, the
 * mean, the isolated images and the drawn edges are all taken from that list. Edges also need the
 * solved positions, which are joined to the images by index and then to the pairs by image id. The
 * tables at the end tie the members to their JSON names.
 */
#include "src/export/report/model/matches.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "src/common/json_fields.h"
#include "src/common/log.h"
#include "src/common/read_sfmkit_output_binary.h"
#include "src/export/report/format.h"

namespace corvane::exports::report::model {
namespace {

using common::QualityClass;
using format::format_fixed;
using format::format_thousands;

constexpr std::string_view kMatchesTarget = "corvane_lib::export::report::model::matches";

// A limit belongs to the bucket above it: 199 gives 0, 200 gives 1 and 1200 gives 4. The labels
// written by matches_section repeat these limits by hand, so change both together.
std::uint8_t Bucket(std::uint32_t count) {
  if (count < 200) return 0;
  if (count < 400) return 1;
  if (count < 800) return 2;
  if (count < 1200) return 3;
  return 4;
}

}  // namespace

std::vector<ImagePairCount> sorted_pairs(const sfmkit::CovisibilityTable& table) {
  std::vector<ImagePairCount> pairs;
  for (const auto& [key, count] : table) {
    // Weak pairs are dropped here, before any figure is taken, so they count neither in the median
    // and mean nor as a link that keeps an image from being isolated.
    if (count >= kMinPairPoints) {
      pairs.push_back({sfmkit::pair_first(key), sfmkit::pair_second(key), count});
    }
  }
  std::sort(pairs.begin(), pairs.end(), [](const ImagePairCount& a, const ImagePairCount& b) {
    // Ties need the image ids because std::sort does not keep equal elements in order, and the cut
    // at kMaxEdges may fall inside a run of equal counts.
    if (a.count != b.count) return a.count > b.count;
    if (a.first != b.first) return a.first < b.first;
    return a.second < b.second;
  });
  return pairs;
}

QualityClass track_length_class(double m) {
  // Infinity has to be caught here, as it would otherwise pass the first limit and be graded
  // excellent. NaN would fail every comparison and end up as poor.
  if (!std::isfinite(m) || !(m > 0.0)) return QualityClass::kUnrated;
  if (m >= 6.0) return QualityClass::kExcellent;
  if (m >= 4.0) return QualityClass::kGood;
  if (m >= 3.0) return QualityClass::kMarginal;
  return QualityClass::kPoor;
}

std::expected<MatchesSection, std::string> matches_section(
    const std::filesystem::path& folder, const common::ReconstructionStatistics& statistics,
    const std::optional<std::vector<PointTriple>>& computed, NoteList& notes) {
  // This is the only failure that ends the section. It is checked before a note is added, so the
  // caller's list is unchanged on error.
  const auto table = sfmkit::covisibility_pairs(folder / "points3D.bin");
  if (!table) {
    return std::unexpected(
        fmt::format("Failed to read points3D.bin in {}: {}", folder.string(), table.error().message));
  }
  const std::vector<ImagePairCount> pairs = sorted_pairs(*table);

  // Both stay 0 without pairs and are then shown as "0".
  double median = 0.0, mean = 0.0;
  if (!pairs.empty()) {
    std::vector<double> counts;
    double sum = 0.0;
    for (const ImagePairCount& pair : pairs) {
      counts.push_back(pair.count);
      sum += pair.count;
    }
    std::sort(counts.begin(), counts.end());
    // The median is read at a fractional rank. For the counts 20, 200, 300, 1200 the rank is 1.5,
    // low is 1 and high is 2, which gives 200 + 100 * 0.5 = 250. With an odd number of counts low
    // equals high. The list must not be empty, or the unsigned size() - 1 would wrap.
    const double rank = static_cast<double>(counts.size() - 1) / 2.0;
    const auto low = static_cast<std::size_t>(std::floor(rank));
    const auto high = static_cast<std::size_t>(std::ceil(rank));
    median = counts[low] + (counts[high] - counts[low]) * (rank - static_cast<double>(low));
    mean = sum / static_cast<double>(counts.size());
  }
  std::unordered_map<std::uint32_t, std::uint64_t> degree;
  for (const ImagePairCount& pair : pairs) {
    ++degree[pair.first];
    ++degree[pair.second];
  }

  // An unreadable images.bin counts as no registered image.
  std::vector<common::SparseImagePose> images;
  if (auto read = common::read_images_bin(folder / "images.bin")) images = std::move(*read);

  MatchesSection section;
  // Only images listed in images.bin can be isolated. One whose best pair shares 19 points counts
  // as isolated, since that pair was filtered out.
  for (const common::SparseImagePose& image : images) {
    if (!degree.contains(image.image_id)) ++section.isolated_images;
  }
  if (section.isolated_images > 0) {
    notes.push_back(note_with_params("note.isolatedImages", NoteSeverity::kCaution,
                                     ReportScope::kMatches,
                                     {{"count", format_thousands(section.isolated_images)}}));
  }

  if (computed) {
    // Positions carry no image id and are matched by index alone. With different sizes a position
    // could go to the wrong image, so the edges are left out and the rest of the section is still
    // built.
    if (computed->size() != images.size()) {
      log::Debug(kMatchesTarget, "Match graph skipped: {} solved positions for {} images",
                 computed->size(), images.size());
    } else {
      std::unordered_map<std::uint32_t, PointTriple> positions;
      for (std::size_t i = 0; i < images.size(); ++i) positions[images[i].image_id] = (*computed)[i];
      // The pairs are sorted strongest first, so the first kMaxEdges are the strongest.
      for (std::size_t i = 0; i < std::min(pairs.size(), kMaxEdges); ++i) {
        const auto from = positions.find(pairs[i].first);
        const auto to = positions.find(pairs[i].second);
        // A pair naming an image that images.bin does not list has no position. It is skipped
        // without taking a further pair in its place, so fewer edges than the cap can result.
        if (from == positions.end() || to == positions.end()) continue;
        CovisibilityEdge edge;
        edge.from = from->second;
        edge.to = to->second;
        edge.count = pairs[i].count;
        edge.bucket = Bucket(pairs[i].count);
        section.edges.push_back(edge);
      }
    }
  }

  section.observations_display = format_thousands(statistics.num_observations);
  section.mean_track_length = format_fixed(statistics.mean_track_length, 1);
  section.track_length_class = track_length_class(statistics.mean_track_length);
  section.pair_count_display = format_thousands(pairs.size());
  section.median_pair_points = format_fixed(median, 0);
  section.mean_pair_points = format_fixed(mean, 0);
  section.isolated_images_display = format_thousands(section.isolated_images);
  section.track_length_distribution = statistics.track_length_distribution;
  section.edges_drawn_display = format_thousands(section.edges.size());
  // Set when some but not all pairs were drawn, whether through the cap or a missing position.
  // With no edges at all it stays false.
  section.edge_capped = !section.edges.empty() && section.edges.size() < pairs.size();
  for (std::uint64_t label : {200, 400, 800, 1200, 2000}) {
    section.bucket_labels.push_back(format_thousands(label));
  }
  return section;
}

}  // namespace corvane::exports::report::model

namespace corvane::common {

using namespace fields;
using exports::report::model::CovisibilityEdge;
using exports::report::model::MatchesSection;

// Each row ties a JSON name to a member. The tuple is built once, on the first call, and handed
// out by reference.
template <>
struct RecordFields<CovisibilityEdge> {
  static constexpr std::string_view kName = "CovisibilityEdge";
  static const auto& Rows() {
    using R = CovisibilityEdge;
    static const auto rows = std::tuple{
        Required<Array<F64, 3>>("from", &R::from),
        Required<Array<F64, 3>>("to", &R::to),
        Required<U32>("count", &R::count),
        Required<U8>("bucket", &R::bucket),
    };
    return rows;
  }
};

template <>
struct RecordFields<MatchesSection> {
  static constexpr std::string_view kName = "MatchesSection";
  static const auto& Rows() {
    using R = MatchesSection;
    static const auto rows = std::tuple{
        Required<Text>("observationsDisplay", &R::observations_display),
        Required<Text>("meanTrackLength", &R::mean_track_length),
        Required<Enum<QualityClass>>("trackLengthClass", &R::track_length_class),
        Required<Text>("pairCountDisplay", &R::pair_count_display),
        Required<Text>("medianPairPoints", &R::median_pair_points),
        Required<Text>("meanPairPoints", &R::mean_pair_points),
        Required<U64>("isolatedImages", &R::isolated_images),
        Required<Text>("isolatedImagesDisplay", &R::isolated_images_display),
        Required<Record<DistributionStats>>("trackLengthDistribution",
                                            &R::track_length_distribution),
        Required<List<Record<CovisibilityEdge>>>("edges", &R::edges),
        Required<Text>("edgesDrawnDisplay", &R::edges_drawn_display),
        Required<Bool>("edgeCapped", &R::edge_capped),
        Required<List<Text>>("bucketLabels", &R::bucket_labels),
    };
    return rows;
  }
};

// The header declares these instantiations extern, so they have to be made here, after the
// RecordFields specialisations they depend on.
template struct JsonRecord<CovisibilityEdge>;
template struct JsonRecord<MatchesSection>;

}  // namespace corvane::common
