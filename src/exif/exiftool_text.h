// Small text and unit helpers shared by the image and video metadata
// readers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/exif/exiftool_processor.h"

namespace corvane::exif {

// ASCII white space removed at both ends.
std::string_view trim(std::string_view text);
// A whole decimal number ("1.5", "+2", "-3e4", "inf"); none otherwise.
std::optional<double> parse_number(std::string_view text);
// The pieces between separators (one piece for a text without one).
std::vector<std::string_view> split(std::string_view text, char separator);
bool equals_ignoring_case(std::string_view a, std::string_view b);
std::string lower_ascii(std::string_view text);
std::string upper_ascii(std::string_view text);

// The first key of `keys` that `tag_number_list` reads.
std::optional<std::vector<double>> first_number_list(const ImageMetadata& record,
                                                     std::initializer_list<std::string_view> keys);

// The focal-plane length of the resolution unit in millimetres: 25.4 (2,
// inch), 10 (3, cm), 1 (4, mm), 0.001 (5, µm); none for other units.
std::optional<double> focal_plane_unit_mm(double unit);

// What the EXIF tags give of a focal length (millimetres, 0 or less for
// none) in pixels, in order: a focal-plane resolution with a unit of 2 to 5,
// then the 35 mm equivalent (focal35 x width / 36), then the sensor-width
// table for the make and model; with the pixel pitch in millimetres where
// it is known.
struct ExifFocal {
  std::optional<double> focal_mm;
  std::optional<double> focal_px;
  std::optional<double> pitch_mm;
};
ExifFocal focal_from_exif(std::optional<double> focal_mm, std::optional<double> focal_35,
                          const ImageMetadata& record, double width);

// A float converted with saturation, as a cast to an unsigned 32-bit or a
// signed 32-bit integer (NaN gives 0).
std::uint32_t saturate_u32(double value);
std::int32_t saturate_i32(double value);

}  // namespace corvane::exif
