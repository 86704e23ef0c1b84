/*
 * Converts clean steps and reconstruction summary lines between tagged JSON and std::variant. Each
 * alternative has a table of rows pairing a JSON key with a member, and the shared record code
 * works from those tables. On top of that, ReadTagged and WriteTagged handle the tag, using a list
 * of names that stands in the same order as the variant's alternatives. Writing a clean step takes
 * a second pass that removes the unset settings of two filters. Failures are returned as the error
 * side of the result.
 */
#include "src/common/tagged_records.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "src/common/json_fields.h"
#include "src/common/json_tagged.h"
#include "src/common/json_text.h"

namespace corvane::common {

using namespace fields;

template <>
struct RecordFields<Vec3Json> {
  static constexpr std::string_view kName = "Vec3Json";
  static const auto& Rows() {
    using R = Vec3Json;
    static const auto rows = std::tuple{Required<F32>("x", &R::x), Required<F32>("y", &R::y),
                                        Required<F32>("z", &R::z)};
    return rows;
  }
};
template <>
struct RecordFields<FilterNan> : NoFields {
  // Error texts put "struct " before this name, hence the leading "variant": a short filterBox
  // array reports "expected struct variant CleanAction::FilterBox with 2 elements".
  static constexpr std::string_view kName = "variant CleanAction::FilterNan";
};
template <>
struct RecordFields<FilterByValue> {
  static constexpr std::string_view kName = "variant CleanAction::FilterByValue";
  static const auto& Rows() {
    using R = FilterByValue;
    // Row order fixes both the written key order and the places in the array form, where
    // columnName follows the tag.
    static const auto rows = std::tuple{Required<Text>("columnName", &R::column_name),
                                        Required<Enum<CleanComparator>>("comparator", &R::comparator),
                                        Required<F32>("value", &R::value)};
    return rows;
  }
};
template <>
struct RecordFields<FilterBox> {
  static constexpr std::string_view kName = "variant CleanAction::FilterBox";
  static const auto& Rows() {
    using R = FilterBox;
    static const auto rows = std::tuple{Required<Record<Vec3Json>>("min", &R::min),
                                        Required<Record<Vec3Json>>("max", &R::max)};
    return rows;
  }
};
template <>
struct RecordFields<FilterBands> {
  static constexpr std::string_view kName = "variant CleanAction::FilterBands";
  static const auto& Rows() {
    // U8 bounds the input: 0 and 255 are read, while -1 and 256 fail as invalid values.
    static const auto rows = std::tuple{Required<U8>("value", &FilterBands::value)};
    return rows;
  }
};
template <>
struct RecordFields<FilterFloaters> {
  static constexpr std::string_view kName = "variant CleanAction::FilterFloaters";
  static const auto& Rows() {
    using R = FilterFloaters;
    // With Opt a missing key and an explicit null both read as unset.
    static const auto rows = std::tuple{Opt<F32>("voxelResolution", &R::voxel_resolution),
                                        Opt<F32>("opacityCutoff", &R::opacity_cutoff),
                                        Opt<F32>("minContribution", &R::min_contribution)};
    return rows;
  }
};
template <>
struct RecordFields<FilterCluster> {
  static constexpr std::string_view kName = "variant CleanAction::FilterCluster";
  static const auto& Rows() {
    using R = FilterCluster;
    static const auto rows = std::tuple{Opt<F32>("voxelResolution", &R::voxel_resolution),
                                        Opt<Record<Vec3Json>>("seed", &R::seed),
                                        Opt<F32>("opacityCutoff", &R::opacity_cutoff),
                                        Opt<F32>("minContribution", &R::min_contribution)};
    return rows;
  }
};
template <>
struct RecordFields<Decimate> {
  static constexpr std::string_view kName = "variant CleanAction::Decimate";
  static const auto& Rows() {
    using R = Decimate;
    // The rows are independent, so a step with neither setting is read without error.
    static const auto rows =
        std::tuple{Opt<U32>("count", &R::count), Opt<F32>("percent", &R::percent)};
    return rows;
  }
};
template <>
struct RecordFields<HierarchicalStart> {
  static constexpr std::string_view kName = "variant ReconstructionSummary::HierarchicalStart";
  static const auto& Rows() {
    using R = HierarchicalStart;
    static const auto rows = std::tuple{Required<U32>("total_clusters", &R::total_clusters),
                                        Required<U32>("total_images", &R::total_images),
                                        Required<U32>("total_frames", &R::total_frames)};
    return rows;
  }
};
template <>
struct RecordFields<MergeComplete> {
  static constexpr std::string_view kName = "variant ReconstructionSummary::MergeComplete";
  static const auto& Rows() {
    using R = MergeComplete;
    // The key has a capital D and the member a small one; the key must keep its spelling to match
    // the input.
    static const auto rows =
        std::tuple{Required<U32>("total_images_registered", &R::total_images_registered),
                   Required<U64>("total_points3D", &R::total_points3d)};
    return rows;
  }
};

// The header declares these instantiations extern, so a record added there needs its line here or
// the program may fail to link.
template struct JsonRecord<Vec3Json>;
template struct JsonRecord<FilterNan>;
template struct JsonRecord<FilterByValue>;
template struct JsonRecord<FilterBox>;
template struct JsonRecord<FilterBands>;
template struct JsonRecord<FilterFloaters>;
template struct JsonRecord<FilterCluster>;
template struct JsonRecord<Decimate>;
template struct JsonRecord<HierarchicalStart>;
template struct JsonRecord<MergeComplete>;

namespace {

// Name i belongs to alternative i of CleanAction::step, so a new kind must take the same place in
// both lists.
constexpr std::array<std::string_view, 7> kCleanKinds = {
    "filterNaN", "filterByValue", "filterBox", "filterBands", "filterFloaters",
    "filterCluster", "decimate"};
constexpr std::array<std::string_view, 2> kSummaryPhases = {"hierarchical_start",
                                                            "merge_complete"};

// Drops the keys of the settings `step` leaves unset (a set value that is
// not finite stays, as null).
template <typename Step, typename J>
void LeaveOutUnset(const Step& step, J& out) {
  // Visits the rows one by one and tests the optional each one points to; if it is empty, the
  // row's key is erased. An optional holding NaN is not empty, so its null stays. Both arms are
  // cast to void to give the conditional one type. This suits only structs whose fields are all
  // optional: a plain float would be tested for being zero.
  std::apply(
      [&](const auto&... row) {
        ((step.*row.member ? void() : void(out.erase(std::string(row.key)))), ...);
      },
      RecordFields<Step>::Rows());
}

// The floater and cluster filters leave unset settings out; decimate writes
// both of its settings, null when unset.
template <typename J>
WriteResult WriteClean(const CleanAction& action, J& out) {
  // The object must be complete before keys are erased from it; on failure the error goes back
  // before the second pass.
  auto written = WriteTagged(action.step, "kind", kCleanKinds, out);
  if (!written) return written;
  // get_if gives null unless that alternative is held, so at most one branch runs and other kinds
  // keep every key.
  if (const auto* floaters = std::get_if<FilterFloaters>(&action.step)) {
    LeaveOutUnset(*floaters, out);
  } else if (const auto* cluster = std::get_if<FilterCluster>(&action.step)) {
    LeaveOutUnset(*cluster, out);
  }
  return written;
}

}  // namespace

JsonResult<CleanAction> CleanAction::from_json_value(const nlohmann::json& value) {
  auto step = ReadTagged<decltype(CleanAction::step)>(value, "kind", kCleanKinds,
                                                      "internally tagged enum CleanAction");
  if (!step) return std::unexpected(std::move(step.error()));
  return CleanAction{std::move(*step)};
}

// ordered_json keeps insertion order, so the tag stays first; the plain json overload below sorts
// its keys.
WriteResult CleanAction::write_json(nlohmann::ordered_json& out) const {
  return WriteClean(*this, out);
}

WriteResult CleanAction::write_json(nlohmann::json& out) const { return WriteClean(*this, out); }

JsonResult<std::string> CleanAction::to_json() const {
  // An ordered tree is needed for the text to start with "kind".
  nlohmann::ordered_json tree;
  if (auto written = write_json(tree); !written) return std::unexpected(written.error());
  return PrintJson(tree);
}

JsonResult<ReconstructionSummary> ReconstructionSummary::from_json_value(
    const nlohmann::json& value) {
  // Taking the type from the member keeps the reader in step with the variant when alternatives
  // change.
  auto event = ReadTagged<decltype(ReconstructionSummary::event)>(
      value, "phase", kSummaryPhases, "internally tagged enum ReconstructionSummary");
  if (!event) return std::unexpected(std::move(event.error()));
  return ReconstructionSummary{std::move(*event)};
}

}  // namespace corvane::common
