/*
 * Maps the conversion options to their JSON keys and builds the tool's job object from the same
 * table, so reading and job output share keys, codecs and order.
 */
#include "src/common/splat_output_options.h"

#include "src/common/json_fields.h"

namespace corvane::common {

using namespace fields;

template <>
struct RecordFields<OutputOptions> {
  static constexpr std::string_view kName = "OutputOptions";
  static const auto& Rows() {
    using R = OutputOptions;
    static const auto rows = std::tuple{
        Opt<U32>("iterations", &R::iterations),
        Opt<Bool>("unbundled", &R::unbundled),
        Opt<AnyJson>("viewerSettingsJson", &R::viewer_settings_json),
        Opt<U32>("lodChunkCount", &R::lod_chunk_count),
        Opt<F32>("lodChunkExtent", &R::lod_chunk_extent),
        Opt<F32>("voxelResolution", &R::voxel_resolution),
        Opt<F32>("opacityCutoff", &R::opacity_cutoff),
        Opt<Bool>("collisionMesh", &R::collision_mesh),
    };
    return rows;
  }
};

template struct JsonRecord<OutputOptions>;

nlohmann::ordered_json OutputOptions::job_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Expands to one lambda call per row, from first to last, and the ordered object keeps that
  // order.
  std::apply(
      [&](const auto&... row) {
        (
            [&] {
              const auto& value = this->*row.member;
              // Tests whether the option is set, not its value: iterations 500 with collisionMesh
              // false gives {"iterations":500,"collisionMesh":false}, while unset options leave no
              // key. The return leaves only this row's lambda.
              if (!value) return;
              nlohmann::ordered_json member;
              (void)std::decay_t<decltype(row)>::Codec::Write(value, member);
              out[std::string(row.key)] = std::move(member);
            }(),
            ...);
      },
      RecordFields<OutputOptions>::Rows());
  return out;
}

}  // namespace corvane::common
