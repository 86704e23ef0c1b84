// Field table of the solved camera intrinsics.
#include "src/common/json_fields.h"
#include "src/common/project_chunk.h"

namespace corvane::common {

using namespace fields;

template <>
struct RecordFields<CameraIntrinsics> {
  static constexpr std::string_view kName = "CameraIntrinsics";
  static const auto& Rows() {
    using R = CameraIntrinsics;
    static const auto rows = std::tuple{
        Required<U32>("cameraId", &R::camera_id),
        Required<Enum<CameraModel>>("model", &R::model),
        Required<U32>("width", &R::width),
        Required<U32>("height", &R::height),
        Required<List<F64>>("params", &R::params),
    };
    return rows;
  }
};

template struct JsonRecord<CameraIntrinsics>;

}  // namespace corvane::common
