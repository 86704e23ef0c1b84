// Reading tag values out of one ExifTool reply record.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <string>

#include "src/common/json_text.h"
#include "src/exif/exiftool_processor.h"
#include "src/exif/exiftool_text.h"
#include "src/exif/sensor_widths.h"

namespace corvane::exif {

// The result points into the caller's text and is valid as long as that text is. The casts matter
// because isspace is undefined for negative char values, which bytes above 127 can be.
std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

// The whole text must be a number: "12.5" gives 12.5, "12mm" and " 12" give nothing, so callers
// trim first. from_chars does not accept a leading plus, so one is removed: "+5" gives 5. In "+-5"
// it stays and the text is refused, since removing it would yield -5.
std::optional<double> parse_number(std::string_view text) {
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Gives one piece more than there are separators: "a,,b" becomes "a", "" and "b", and an empty
// text becomes one empty piece. The pieces point into the caller's text.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Maps the EXIF unit codes to millimetres: inch, centimetre, millimetre and micrometre. The code
// is cut to an integer first, and NaN or a negative value becomes 0, which has no unit.
std::optional<double> focal_plane_unit_mm(double unit) {
  switch (saturate_u32(unit)) {
    case 2: return 25.4;
    case 3: return 10.0;
    case 4: return 1.0;
    case 5: return 0.001;
    default: return std::nullopt;
  }
}

// Tries three sources in turn: the focal plane resolution, the 35 mm equivalent, then the sensor
// width known for make and model. A focal length of 0 or less counts as missing, and fields
// without a source stay empty.
ExifFocal focal_from_exif(std::optional<double> focal_mm, std::optional<double> focal_35,
                          const ImageMetadata& record, double width) {
  ExifFocal out;
  if (focal_mm && *focal_mm > 0.0) out.focal_mm = focal_mm;
  const double equivalent = focal_35.value_or(0.0);  // 0 or less: none
  const auto resolution = first_f64(record, {"ExifIFD:FocalPlaneXResolution",
                                             "EXIF:FocalPlaneXResolution",
                                             "FocalPlaneXResolution"});
  const auto unit = first_f64(record, {"ExifIFD:FocalPlaneResolutionUnit",
                                       "EXIF:FocalPlaneResolutionUnit",
                                       "FocalPlaneResolutionUnit"});
  const auto unit_mm = unit ? focal_plane_unit_mm(*unit) : std::nullopt;
  const auto make = first_string(record, {"IFD0:Make", "EXIF:Make", "Make"});
  const auto model = first_string(record, {"IFD0:Model", "EXIF:Model", "Model"});
  if (out.focal_mm && resolution && *resolution > 0.0 && unit_mm) {
    // The resolution counts pixels per unit. With centimetres and 2000, the pitch is 10 / 2000 =
    // 0.005 mm, and a 10 mm lens gives 2000 pixels.
    out.pitch_mm = *unit_mm / *resolution;
    out.focal_px = *out.focal_mm / *out.pitch_mm;
  } else if (equivalent > 0.0 && width > 0.0) {
    // A 35 mm frame is 36 mm wide. An equivalent of 24 at 6000 pixels gives 24 * 6000 / 36 = 4000
    // pixels; a real focal length of 8 mm then means a pitch of 0.002 mm.
    out.focal_px = equivalent * width / 36.0;
    if (out.focal_mm) out.pitch_mm = *out.focal_mm * 36.0 / (equivalent * width);
  } else if (out.focal_mm && width > 0.0 && make && model) {
    // The quotient is tested and not just the sensor width, because the focal length is divided by
    // it below.
    if (auto sensor = sensor_width_mm(*make, *model); sensor && *sensor / width > 0.0) {
      out.pitch_mm = *sensor / width;
      out.focal_px = *out.focal_mm / *out.pitch_mm;
    }
  }
  return out;
}

// Cuts off the fraction, so 2.9 becomes 2. The negated comparison also catches NaN, and both
// limits are handled before the cast, which is undefined for values out of range.
std::uint32_t saturate_u32(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(value);
}

std::int32_t saturate_i32(double value) {
  // NaN fails both comparisons below and would reach the cast, so it is handled first.
  if (std::isnan(value)) return 0;
  if (value <= -2147483648.0) return INT32_MIN;
  if (value >= 2147483647.0) return INT32_MAX;
  return static_cast<std::int32_t>(value);
}

namespace {

// The pointer leads into the record's tags and must not outlive them.
const nlohmann::json* Find(const ImageMetadata& record, std::string_view key) {
  if (!record.tags.is_object()) return nullptr;
  auto it = record.tags.find(key);
  return it == record.tags.end() ? nullptr : &*it;
}

// A text tag made of digits can arrive as a JSON number, so numbers are turned back into text.
// Booleans, null, lists and objects give nothing.
std::optional<std::string> StringOf(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) return common::FormatNumber(value.get<double>());
  return std::nullopt;
}

}  // namespace

std::optional<std::string> tag_string(const ImageMetadata& record, std::string_view key) {
  const nlohmann::json* value = Find(record, key);
  return value ? StringOf(*value) : std::nullopt;
}

std::optional<double> tag_f64(const ImageMetadata& record, std::string_view key) {
  const nlohmann::json* value = Find(record, key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

// Accepts 5, "1, 2" or [1, "2"]. One bad element rejects the whole list, so positions never shift.
// An empty string gives nothing, but an empty array gives an empty list.
std::optional<std::vector<double>> tag_number_list(const ImageMetadata& record,
                                                   std::string_view key) {
  const nlohmann::json* value = Find(record, key);
  if (value == nullptr) return std::nullopt;
  std::vector<double> numbers;
  if (value->is_number()) {
    numbers.push_back(value->get<double>());
  } else if (value->is_string()) {
    for (std::string_view piece : split(value->get_ref<const std::string&>(), ',')) {
      auto number = parse_number(trim(piece));
      if (!number) return std::nullopt;
      numbers.push_back(*number);
    }
  } else if (value->is_array()) {
    for (const nlohmann::json& element : *value) {
      std::optional<double> number;
      if (element.is_number()) number = element.get<double>();
      if (element.is_string()) number = parse_number(trim(element.get_ref<const std::string&>()));
      if (!number) return std::nullopt;
      numbers.push_back(*number);
    }
  } else {
    return std::nullopt;
  }
  return numbers;
}

std::optional<std::string> tag_any_group(const ImageMetadata& record, std::string_view name) {
  if (!record.tags.is_object()) return std::nullopt;
  // The colon ties the match to the full tag name: "Make" matches "IFD0:Make" but neither
  // "X:LensMake" nor a bare "Make".
  const std::string suffix = ":" + std::string(name);
  // The tags are kept in byte order of their keys.
  for (const auto& [key, value] : record.tags.items()) {
    if (!std::string_view(key).ends_with(suffix)) continue;
    if (auto text = StringOf(value)) {
      std::string_view trimmed = trim(*text);
      // Copied here, because the view points into a text that ends with this block. Blank values
      // are passed over in favour of the next group.
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return std::nullopt;
}

std::optional<std::string> first_string(const ImageMetadata& record,
                                        std::initializer_list<std::string_view> keys) {
  // The order of the keys is their priority. An empty string counts as found and ends the search,
  // unlike in tag_any_group.
  for (std::string_view key : keys) {
    if (auto text = tag_string(record, key)) return text;
  }
  return std::nullopt;
}

std::optional<double> first_f64(const ImageMetadata& record,
                                std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (auto number = tag_f64(record, key)) return number;
  }
  return std::nullopt;
}

std::optional<std::vector<double>> first_number_list(
    const ImageMetadata& record, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (auto numbers = tag_number_list(record, key)) return numbers;
  }
  return std::nullopt;
}

namespace {
// A missing make becomes an empty text, so both checks below answer false. Upper case makes them
// independent of how the camera spells its maker.
std::string MakeText(const ImageMetadata& record) {
  return upper_ascii(first_string(record, {"IFD0:Make", "EXIF:Make", "Make"}).value_or(""));
}
}  // namespace

bool is_dji_make(const ImageMetadata& record) {
  return MakeText(record).find("DJI") != std::string::npos;
}

bool is_autel_make(const ImageMetadata& record) {
  return MakeText(record).find("AUTEL") != std::string::npos;
}

}  // namespace corvane::exif
