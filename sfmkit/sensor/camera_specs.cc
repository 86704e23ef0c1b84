#include "sfmkit/sensor/camera_specs.h"

#include <algorithm>
#include <cctype>

namespace sfmkit {
namespace {

// Make by make in build order: each list is created by key, reserved for
// its rows and filled in list order.
CameraSpecTable BuildCameraSpecTable() {
  CameraSpecTable table;
  size_t row = 0;
  for (size_t m = 0; m < internal::kNumCameraSpecMakes; ++m) {
    const std::string make = internal::kCameraSpecMakes[m];
    size_t end = row;
    while (end < internal::kNumCameraSpecRows && make == internal::kCameraSpecRows[end].make) {
      ++end;
    }
    CameraSpecs& specs = table[make];
    specs.reserve(end - row);
    for (; row < end; ++row) {
      specs.emplace_back(internal::kCameraSpecRows[row].model,
                         internal::kCameraSpecRows[row].sensor_width_mm);
    }
  }
  return table;
}

// Removes spaces, then hyphens, then lower-cases byte by byte.
std::string CleanSpecText(const std::string& text) {
  std::string cleaned;
  cleaned.reserve(text.size());
  for (const char c : text) {
    if (c != ' ' && c != '-') cleaned.push_back(c);
  }
  for (char& c : cleaned) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return cleaned;
}

// True when one text occurs in the other.
bool EitherContains(const std::string& a, const std::string& b) {
  return a.find(b) != std::string::npos || b.find(a) != std::string::npos;
}

// Fills the table before main. The rows are constant data, and lookups go
// through GetCameraSpecTable, so callers running during static
// initialisation of other files still find the table.
[[maybe_unused]] const CameraSpecTable& kCameraSpecTable = GetCameraSpecTable();

}  // namespace

const CameraSpecTable& GetCameraSpecTable() {
  static const CameraSpecTable table = BuildCameraSpecTable();
  return table;
}

bool LookUpSensorWidth(const std::string& make, const std::string& model,
                       double* sensor_width) {
  const std::string cleaned_make = CleanSpecText(make);
  std::string cleaned_model = CleanSpecText(model);
  if (!cleaned_make.empty()) {
    size_t pos = 0;
    while ((pos = cleaned_model.find(cleaned_make, pos)) != std::string::npos) {
      cleaned_model.erase(pos, cleaned_make.size());
    }
  }

  int num_matches = 0;
  for (const auto& [make_key, specs] : GetCameraSpecTable()) {
    if (!EitherContains(make_key, cleaned_make)) continue;
    for (const auto& [model_key, width] : specs) {
      if (!EitherContains(model_key, cleaned_model)) continue;
      *sensor_width = width;
      if (cleaned_model == model_key) return true;
      if (++num_matches > 1) break;
    }
  }
  return num_matches == 1;
}

}  // namespace sfmkit
