// The trainer's reader of the engine's sparse model files: cameras, images
// and points3D, in the binary (little-endian) or the text form.
//
// Each reader consumes one byte stream to its end or to its first error and
// returns the records in file order, checking neither id uniqueness nor
// references between files. Binary counts are only loop bounds, never
// reserved, so a corrupt count ends in "unexpected end of file" rather than
// a huge allocation. Values stored as 64-bit floats but kept as 32-bit ones
// round to the nearest float; text tokens parse straight to 32 bits.
//
// Text files are read line by line (LF ends a line, one CR before it is
// dropped; a line that is not UTF-8 is an invalid-data error). Tokens are
// runs of characters other than space, tab, LF, FF and CR; a line whose first
// character is '#' is a comment. The cameras reader also skips lines without
// tokens, the images reader empty lines, the points reader nothing else.
// Error messages (all invalid data unless noted):
//   cameras: "cameras.txt line {}: expected at least 4 fields (id, model,
//     width, height), got {}", "cameras.txt line {}: {inner}", "cameras.txt
//     line {}: unknown camera model \"{}\"", "cameras.txt line {} (camera id
//     {}): {inner}", "... got {} params, expected {} for model \"{}\"";
//     binary "camera id {}: unknown camera model id {}" (after the sizes);
//   images: "Invalid line: expected 10 elements (image) or 3*k elements
//     (points), got {}", "Points line found before any image"; binary
//     "image name was not null-terminated (truncated images file?)"
//     (unexpected end of file);
//   points: "Missing element"; at info level the text form logs
//     "Processed {id} points" (target "sfmkit_reader") for ids divisible by
//     100000.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crates/marrel-error/io_error.h"

namespace marrel::sfmkit_reader {

enum class CameraModel : int32_t {
  kSimplePinhole = 0,
  kPinhole = 1,
  kSimpleRadial = 2,
  kRadial = 3,
  kOpenCv = 4,
  kFullOpenCv = 5,
  kFov = 6,
  kSphereCamera = 7,
  kOpenCvDrone = 8,
  kOpenCvFrame = 9,
  kRadialExtended = 10,
  kFrameBrown = 11,
  kFrameBrownFull = 12,
  kScaramuzza = 13,
};

// One row of the model table: the name of the text form, the parameter
// count, and where fx, fy and cx lie among the parameters (cy follows cx).
struct CameraModelInfo {
  CameraModel model;
  std::string_view name;
  size_t num_params;
  size_t fx_index, fy_index, cx_index;
};

// The row of a model id 0 to 13; none for other ids.
const CameraModelInfo* ModelInfoById(int32_t id);
const CameraModelInfo& ModelInfo(CameraModel model);
// The row of an exact (case-sensitive) model name.
const CameraModelInfo* ModelInfoByName(std::string_view name);

struct Camera {
  int32_t id = 0;
  CameraModel model = CameraModel::kPinhole;
  uint64_t width = 0, height = 0;
  std::vector<double> params;
};

struct Points2D {
  std::vector<std::array<float, 2>> xys;
  std::vector<int64_t> point3d_ids;
};

struct Image {
  int32_t id = 0;
  // World-to-camera rotation as stored, reordered to x, y, z, w.
  std::array<float, 4> rotation{0, 0, 0, 1};
  std::array<float, 3> translation{0, 0, 0};
  int32_t camera_id = 0;
  std::string name;
  std::optional<Points2D> points2d;
};

struct Track {
  std::vector<int32_t> image_ids;
  std::vector<int32_t> point2d_idxs;
};

struct Point3D {
  int64_t id = 0;
  std::array<float, 3> position{0, 0, 0};
  std::array<uint8_t, 3> color{0, 0, 0};
  double error = 0;  // not read from the text form without tracks
  std::optional<Track> track;
};

IoResult<std::vector<Camera>> ReadCameras(ByteReader& stream, bool binary);
IoResult<std::vector<Image>> ReadImages(ByteReader& stream, bool binary, bool with_points2d);
IoResult<std::vector<Point3D>> ReadPoints3d(ByteReader& stream, bool binary, bool with_tracks);

// A camera parameter: a float, or NaN for a token that the float syntax
// refuses but that starts with "nan" after at most one '-' (any case, as in
// -nan(ind)); otherwise "could not parse float \"{}\"".
IoResult<double> ParseParam(std::string_view token);

}  // namespace marrel::sfmkit_reader
