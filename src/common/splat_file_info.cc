/*
 * Binds the keys of the splat tool's info answer to the members of SplatFileInfo and instantiates
 * its JSON record code here, once.
 */
#include "src/common/splat_file_info.h"

#include "src/common/json_fields.h"

namespace corvane::common {

using namespace fields;

template <>
struct RecordFields<SplatFileInfo> {
  static constexpr std::string_view kName = "SplatFileInfo";
  static const auto& Rows() {
    using R = SplatFileInfo;
    // The row order is also the element order of the array form, so moving a row changes what such
    // input means.
    static const auto rows = std::tuple{
        Required<Text>("input", &R::input),       Required<Text>("format", &R::format),
        Required<Bool>("gaussian", &R::gaussian), Required<U64>("numGaussians", &R::num_gaussians),
        Required<U32>("numLods", &R::num_lods),   Required<List<U64>>("lodCounts", &R::lod_counts),
        Required<U8>("shBands", &R::sh_bands),    Required<List<Text>>("layers", &R::layers),
    };
    return rows;
  }
};

template struct JsonRecord<SplatFileInfo>;

}  // namespace corvane::common
