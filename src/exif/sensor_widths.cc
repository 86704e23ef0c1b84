/*
 * Finds a sensor width by scanning constant rows. The models of all makers share one array, and
 * each maker row marks its slice by first and count, so adding or removing a model row shifts the
 * slices after it.
 */
#include "src/exif/sensor_widths.h"

#include <cstring>

namespace corvane::exif {

std::string normalize_sensor_key(std::string_view text) {
  std::string key;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') {
      key += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      key += c;
    }
  }
  return key;
}

std::span<const SensorMakerRow> sensor_makers() {
  return {internal::kSensorMakerRows, internal::kSensorMakerCount};
}

std::span<const SensorModelRow> sensor_models(const SensorMakerRow& maker) {
  return {internal::kSensorModelRows + maker.first, maker.count};
}

std::optional<double> sensor_width_mm(std::string_view make, std::string_view model) {
  const std::string make_key = normalize_sensor_key(make);
  const std::string model_key = normalize_sensor_key(model);
  if (make_key.empty() || model_key.empty()) return std::nullopt;
  for (const SensorMakerRow& maker : sensor_makers()) {
    if (make_key != maker.key) continue;
    const SensorModelRow* best = nullptr;
    std::size_t best_length = 0;
    for (const SensorModelRow& row : sensor_models(maker)) {
      const std::size_t length = std::strlen(row.key);
      // The strict comparison keeps the earlier row on a tie. For "iphonexs", the key "iphonex"
      // matches with 7 characters, and "iphonexs" beats it with 8.
      if (length > best_length && model_key.find(row.key) != std::string::npos) {
        best = &row;
        best_length = length;
      }
    }
    if (best == nullptr) return std::nullopt;
    return best->width_mm;
  }
  return std::nullopt;
}

}  // namespace corvane::exif
