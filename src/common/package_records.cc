/*
 * Lists the JSON keys of a linked image, a required name and a size that may be missing or null,
 * and instantiates its operations once.
 */
#include "src/common/package_records.h"

#include "src/common/json_fields.h"

namespace corvane::common {

using namespace fields;

template <>
struct RecordFields<LinkedImage> {
  static constexpr std::string_view kName = "LinkedImage";
  static const auto& Rows() {
    using R = LinkedImage;
    static const auto rows = std::tuple{
        Required<Text>("name", &R::name),
        Defaulted<Optional<U64>>("size", &R::size),
    };
    return rows;
  }
};

template struct JsonRecord<LinkedImage>;

}  // namespace corvane::common
