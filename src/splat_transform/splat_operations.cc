/*
 * Defines the JSON layout of the three result records, builds the path of a converted file and
 * holds the process-wide pointer to the active operations. Each RecordFields specialisation pairs
 * JSON keys with members, and the JsonRecord instantiations after them use those tables to read
 * and write the records. The pointer starts out null, so a caller of installed_operations() has to
 * handle null until install_operations() has run.
 */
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
    // Rows are in the order the keys are written, so moving one changes the JSON text.
    // removedGaussians is signed so that growth fits: 1000 in and 1250 out is held as -250.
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

// The header declares these instantiations extern, so the code is emitted here; they have to stay
// below the specialisations they use.
template struct JsonRecord<MergeResult>;
template struct JsonRecord<ConvertResult>;
template struct JsonRecord<CleanResult>;

}  // namespace corvane::common

namespace corvane::splat_transform {
namespace {

// Atomic, so one thread may install while others load. That does not keep the object alive: it has
// to outlive every caller still using the pointer.
std::atomic<SplatOperations*> installed{nullptr};

}  // namespace

std::string output_name(const std::string& output_dir, const std::string& stem,
                        common::SplatOutputFormat format) {
  using F = common::SplatOutputFormat;
  const std::filesystem::path dir(output_dir);
  // Suffixes are appended as text, not swapped in as an extension, so a stem with dots survives:
  // "a.b" becomes "a.b.sog". There is no default case, so a compiler can still warn about an
  // enumerator left out here.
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
