// The records of the report's raster sections (surface model, terrain
// model, orthophoto): the map figure's frame and the raster's display
// texts. The raster pass fills them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "src/common/json_record.h"

namespace corvane::exports::report::model {

struct RasterFrame : common::JsonRecord<RasterFrame> {
  std::string path;  // the figure image as the template opens it
  std::uint32_t width_pixels = 0;
  std::uint32_t height_pixels = 0;
  std::string pixel_dimensions;
  double width_meters = 0.0;
  double height_meters = 0.0;
  std::string width_label;
  std::string height_label;
  std::array<double, 4> extent{};

  bool operator==(const RasterFrame&) const = default;
};

struct RasterSection : common::JsonRecord<RasterSection> {
  RasterFrame frame;
  std::optional<std::string> pixel_dimensions;
  std::optional<std::string> gsd;
  std::optional<std::string> requested_gsd;
  std::optional<std::string> crs;
  std::optional<std::string> elevation_range;
  std::optional<double> elevation_min;  // written as null when not finite
  std::optional<double> elevation_max;
  std::optional<std::string> file_size;
  std::optional<std::string> generation_time;
  std::optional<std::string> source_key;

  bool operator==(const RasterSection&) const = default;
};

}  // namespace corvane::exports::report::model

namespace corvane::common {
extern template struct JsonRecord<exports::report::model::RasterFrame>;
extern template struct JsonRecord<exports::report::model::RasterSection>;
}  // namespace corvane::common
