// Physical sensor widths of digital cameras, keyed by make and model.
//
// Used to turn an EXIF focal length in millimetres into pixels when the
// photograph names neither a 35 mm equivalent nor a usable focal-plane
// resolution. Besides a few fixed rows, the table is generated at build time
// from the lensfun camera database.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sfmkit {

// Make key (lower case, no spaces) to its rows in list order: model key
// (lower case, no spaces or hyphens) and sensor width in millimetres.
using CameraSpecs = std::vector<std::pair<std::string, float>>;
using CameraSpecTable = std::unordered_map<std::string, CameraSpecs>;

// The process-wide table, filled during static initialisation.
const CameraSpecTable& GetCameraSpecTable();

// Sensor width in millimetres for the EXIF make and model. Both texts are
// cleaned (spaces and hyphens removed, lower-cased) and the make is removed
// from the model; makes and models then match as substrings either way. True
// only for an unambiguous answer: an exact model match reached before a
// second partial match of its make, or exactly one partial match overall.
bool LookUpSensorWidth(const std::string& make, const std::string& model,
                       double* sensor_width);

namespace internal {

// One generated row of the table.
struct CameraSpecRow {
  const char* make;
  const char* model;
  float sensor_width_mm;
};
extern const CameraSpecRow kCameraSpecRows[];
extern const size_t kNumCameraSpecRows;
extern const char* const kCameraSpecMakes[];
extern const size_t kNumCameraSpecMakes;

}  // namespace internal
}  // namespace sfmkit
