// The field tables of the engine's progress records and the strict reading
// of a progress line's text.
#include <fmt/format.h>

#include <limits>
#include <vector>

#include "src/common/json_fields.h"
#include "src/quendar/quendar_progress.h"

namespace corvane::common {

namespace {

// Reads through the 64-bit reader and then narrows, keeping two kinds of error apart: a number
// that does not fit is an invalid value, anything that is not an integer is an invalid type.
JsonResult<std::int32_t> ReadI32(const nlohmann::json& value) {
  const auto wide = ReadI64(value);
  if (!wide) {
    // An unsigned integer that the 64-bit reader refused is still an integer, so the error is
    // about its value and not its type.
    if (value.is_number_unsigned()) return std::unexpected(InvalidValue(DescribeJson(value), "i32"));
    return std::unexpected(InvalidType(value, "i32"));
  }
  // Checked before the cast, which would otherwise change the number silently: -2147483648 passes,
  // 2147483648 fails.
  if (*wide < std::numeric_limits<std::int32_t>::min() ||
      *wide > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(InvalidValue(DescribeJson(value), "i32"));
  }
  return static_cast<std::int32_t>(*wide);
}

}  // namespace

using namespace fields;
using I32 = Plain<std::int32_t, ReadI32>;

// Specialises the field table of one record and then instantiates JsonRecord for it, in that
// order, because the instantiation needs the table. It provides the definition promised by the
// header's extern template line, so a new record needs its struct, that line and an entry here.
// The alias R exists for the row arguments, which are expanded inside Rows().
#define CORVANE_PROGRESS_FIELDS(Type, ...)                    \
  template <>                                                 \
  struct RecordFields<quendar::Type> {                        \
    static constexpr std::string_view kName = #Type;          \
    static const auto& Rows() {                               \
      using R = quendar::Type;                                \
      static const auto rows = std::tuple{__VA_ARGS__};       \
      return rows;                                            \
    }                                                         \
  };                                                          \
  template struct JsonRecord<quendar::Type>;

// Takes the JSON key and the member from one token, so the two cannot drift apart; renaming a
// member therefore also changes the key that is read. It works only where R is defined, as in the
// macro above.
#define U32_FIELD(name) Required<U32>(#name, &R::name)

// Rows that are not unsigned 32-bit, the two bundle-adjustment counters and refine_scale, spell
// out key and member separately and have to be kept in step by hand.
CORVANE_PROGRESS_FIELDS(FeatureExtractionProgress, U32_FIELD(current_image),
                        U32_FIELD(total_images), U32_FIELD(features_per_image))
CORVANE_PROGRESS_FIELDS(BundleAdjustmentProgress,
                        Required<I32>("current_ba_iteration", &R::current_ba_iteration),
                        Required<I32>("max_ba_iterations", &R::max_ba_iterations))
CORVANE_PROGRESS_FIELDS(UndistortionProgress, U32_FIELD(current_image_undistorted),
                        U32_FIELD(total_images_to_be_undistorted))
CORVANE_PROGRESS_FIELDS(PatchMatchPhotometricProgress,
                        U32_FIELD(patch_match_image_photometric_done),
                        U32_FIELD(patch_match_image_photometric_total))
CORVANE_PROGRESS_FIELDS(PatchMatchGeometricProgress, U32_FIELD(patch_match_image_geometric_done),
                        U32_FIELD(patch_match_image_geometric_total))
CORVANE_PROGRESS_FIELDS(StereoFusionProgress, U32_FIELD(current_image_fusing),
                        U32_FIELD(total_image_fusing), U32_FIELD(current_image_points_fused))
CORVANE_PROGRESS_FIELDS(DelaunayMeshingProgress, U32_FIELD(meshing_stage),
                        U32_FIELD(current_mesh_image_integration),
                        U32_FIELD(total_mesh_image_integration))
CORVANE_PROGRESS_FIELDS(MeshSimplificationProgress, U32_FIELD(simplification_stage),
                        U32_FIELD(current_simplification_faces),
                        U32_FIELD(total_simplification_faces))
CORVANE_PROGRESS_FIELDS(MeshRefinementProgress, Required<F64>("refine_scale", &R::refine_scale),
                        U32_FIELD(refine_iter), U32_FIELD(refine_iters))
CORVANE_PROGRESS_FIELDS(TextureMappingProgress, U32_FIELD(texturing_stage),
                        U32_FIELD(current_texturing_face), U32_FIELD(total_texturing_faces))
CORVANE_PROGRESS_FIELDS(TexturingImageLoadProgress, U32_FIELD(texturing_image_loaded),
                        U32_FIELD(texturing_image_total))

#undef U32_FIELD
#undef CORVANE_PROGRESS_FIELDS

}  // namespace corvane::common

namespace corvane::quendar {
namespace {

constexpr std::size_t kMaxDepth = 128;

// Thrown by the parse callback to stop at a refused key or depth.
struct Refused {
  // Becomes the error text of the result unchanged.
  std::string message;
};

}  // namespace

// The checks run during parsing because a finished object no longer shows a repeated key: the
// parser would have kept just one of the values. Empty text and text after the value are refused
// by the parser itself.
common::JsonResult<nlohmann::json> parse_progress_text(std::string_view text) {
  // One set of keys per open object (none for an open array), so a key is
  // compared only with its own object's keys.
  std::vector<std::optional<std::vector<std::string>>> open;
  const nlohmann::json::parser_callback_t check = [&open](int, nlohmann::json::parse_event_t event,
                                                          nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        // Tested before the push, so 128 open containers are allowed and the start of the 129th is
        // refused.
        if (open.size() == kMaxDepth) {
          throw Refused{fmt::format("nesting deeper than {} levels", kMaxDepth)};
        }
        // An object gets an empty key list, an array gets no list at all.
        open.emplace_back(event == Event::object_start
                              ? std::optional<std::vector<std::string>>(std::in_place)
                              : std::nullopt);
        break;
      case Event::object_end:
      case Event::array_end:
        // The parser reports an end only for a container it has started, so there is an entry to
        // remove.
        open.pop_back();
        break;
      case Event::key: {
        // A key is reported only directly inside an object, so the innermost entry holds a list
        // and can be dereferenced below.
        auto& keys = open.back();
        const std::string key = parsed.get<std::string>();
        for (const std::string& seen : *keys) {
          if (seen == key) throw Refused{common::DuplicateField(key)};
        }
        keys->push_back(key);
        break;
      }
      case Event::value:
        break;
    }
    // Returning false would make the parser discard the element; refusal goes through the
    // exception instead, which stops the parse at once.
    return true;
  };
  try {
    return nlohmann::json::parse(text, check);
  } catch (const Refused& refused) {
    return std::unexpected(refused.message);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

common::JsonResult<nlohmann::json> parse_json_value(std::string_view text) {
  try {
    // Parsed without the callback, so the duplicate rule and the 128-level limit do not apply:
    // {"a":1,"a":2} gives an object where a is 2.
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

process::Update tagged_progress_update(std::string_view stage, std::string_view variant,
                                       std::initializer_list<ProgressField> fields) {
  process::Update update;
  // Set before the fields, so a field whose key is also "stage" would replace it.
  update.payload["stage"] = stage;
  update.debug_text = std::string(variant) + " {";
  bool first = true;
  for (const ProgressField& field : fields) {
    update.payload[std::string(field.key)] = field.value;
    update.debug_text += first ? " " : ", ";
    // The value is written as JSON, so strings appear in quotes. With variant V and one field with
    // key doneCount, name done_count and value 3, the payload gains doneCount and the text reads
    // "V { done_count: 3 }". Without fields it is "V { }".
    update.debug_text += std::string(field.name) + ": " + field.value.dump();
    first = false;
  }
  update.debug_text += " }";
  return update;
}

process::Update bundle_adjustment_update(const BundleAdjustmentProgress& record) {
  process::Update update;
  update.payload["currentBaIteration"] = record.current_ba_iteration;
  update.payload["maxBaIterations"] = record.max_ba_iterations;
  // The trace text keeps the snake_case member names while the payload uses camelCase. Doubled
  // braces are how fmt writes a literal brace, so 3 of 50 gives "BundleAdjustmentProgress {
  // current_ba_iteration: 3, max_ba_iterations: 50 }".
  update.debug_text =
      fmt::format("BundleAdjustmentProgress {{ current_ba_iteration: {}, max_ba_iterations: {} }}",
                  record.current_ba_iteration, record.max_ba_iterations);
  return update;
}

}  // namespace corvane::quendar
