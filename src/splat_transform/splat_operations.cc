#include "src/splat_transform/splat_operations.h"

#include <atomic>
#include <filesystem>
#include <limits>

#include "src/common/json_fields.h"

namespace corvane::common {

using namespace fields;
using splat_transform::CleanResult;
using splat_transform::ConvertResult;
using splat_transform::MergeResult;
using splat_transform::SplatFileInfo;

namespace {

// A signed whole number within 64 bits.
struct I64 {
  using Value = std::int64_t;
  static JsonResult<Value> Read(const nlohmann::json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned() &&
        v.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(v.get<std::uint64_t>());
    }
    if (v.is_number_unsigned()) {
      return std::unexpected(
          InvalidValue("integer `" + std::to_string(v.get<std::uint64_t>()) + "`", "i64"));
    }
    return std::unexpected(InvalidType(v, "i64"));
  }
  template <typename J>
  static WriteResult Write(const Value& v, J& out) {
    out = v;
    return {};
  }
};

}  // namespace

template <>
struct RecordFields<SplatFileInfo> {
  static constexpr std::string_view kName = "SplatFileInfo";
  static const auto& Rows() {
    using R = SplatFileInfo;
    static const auto rows = std::tuple{
        Required<Path>("input", &R::input),       Required<Text>("format", &R::format),
        Required<Bool>("gaussian", &R::gaussian), Required<U64>("numGaussians", &R::num_gaussians),
        Required<U32>("numLods", &R::num_lods),   Required<List<U64>>("lodCounts", &R::lod_counts),
        Required<U8>("shBands", &R::sh_bands),    Required<List<Text>>("layers", &R::layers),
    };
    return rows;
  }
};

template <>
struct RecordFields<MergeResult> {
  static constexpr std::string_view kName = "MergeResult";
  static const auto& Rows() {
    using R = MergeResult;
    static const auto rows = std::tuple{
        Required<List<Path>>("inputs", &R::inputs),
        Required<Path>("output", &R::output),
        Required<List<U64>>("inputGaussians", &R::input_gaussians),
        Required<U64>("outputGaussians", &R::output_gaussians),
    };
    return rows;
  }
};

template <>
struct RecordFields<ConvertResult> {
  static constexpr std::string_view kName = "ConvertResult";
  static const auto& Rows() {
    using R = ConvertResult;
    static const auto rows = std::tuple{
        Required<Path>("input", &R::input),      Required<Path>("output", &R::output),
        Required<Text>("format", &R::format),    Required<U64>("gaussians", &R::gaussians),
        Required<Bool>("usedGpu", &R::used_gpu),
    };
    return rows;
  }
};

template <>
struct RecordFields<CleanResult> {
  static constexpr std::string_view kName = "CleanResult";
  static const auto& Rows() {
    using R = CleanResult;
    static const auto rows = std::tuple{
        Required<Path>("input", &R::input),
        Required<Path>("output", &R::output),
        Required<U64>("inputGaussians", &R::input_gaussians),
        Required<U64>("outputGaussians", &R::output_gaussians),
        Required<I64>("removedGaussians", &R::removed_gaussians),
        Required<Bool>("usedGpu", &R::used_gpu),
    };
    return rows;
  }
};

template struct JsonRecord<SplatFileInfo>;
template struct JsonRecord<MergeResult>;
template struct JsonRecord<ConvertResult>;
template struct JsonRecord<CleanResult>;

}  // namespace corvane::common

namespace corvane::splat_transform {
namespace {

std::atomic<SplatOperations*> installed{nullptr};

}  // namespace

std::string output_name(const std::string& output_dir, const std::string& stem,
                        common::SplatOutputFormat format) {
  using F = common::SplatOutputFormat;
  const std::filesystem::path dir(output_dir);
  switch (format) {
    case F::kSog:
      return dir / (stem + ".sog");
    case F::kSogUnbundled:
      return dir / (stem + "_sog") / "meta.json";
    case F::kStreamedSog:
      return dir / (stem + "_sog_stream") / "lod-meta.json";
    case F::kCompressedPly:
      return dir / (stem + ".compressed.ply");
    case F::kVoxel:
      return dir / (stem + ".voxel.json");
    case F::kHtml:
      break;
  }
  return dir / (stem + ".html");
}

SplatOperations* installed_operations() { return installed.load(); }

void install_operations(SplatOperations* operations) { installed.store(operations); }

}  // namespace corvane::splat_transform
