/*
 * Turns a column file of positions into an index keyed by image name and copies its entries into
 * image records. The load checks the path, the column layout and the default accuracies before it
 * parses the file, then checks every row and converts the points in one batch; the first failure
 * ends it, so a caller gets a complete index or none. Rows, priors and converted points share one
 * position number, which ties a converted point back to its line. Applying a prior marks its entry
 * as matched in the index, so the list of unmatched rows means something only after the images
 * have been applied.
 */
#include "src/add_chunk/image_position_priors.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "src/common/crs_reproject/crs_reproject.h"
#include "src/common/log.h"
#include "src/common/unicode_space.h"
#include "src/common/unicode_text/unicode_text.h"

namespace corvane::add_chunk::image_position_priors {
namespace {

using common::ColumnRole;
using common::ParamValue;

constexpr double kDefaultHorizontal = 5.0;
constexpr double kDefaultVertical = 10.0;

// Leaves `geoid` empty, which is what makes text() and into_frontend_error() use the code and
// message given here.
PositionPriorError Failure(std::string code, std::string message,
                           std::vector<std::pair<std::string, ParamValue>> params = {}) {
  return PositionPriorError{std::move(code), std::move(message), std::move(params), std::nullopt};
}

// A number param: the value, or its text when it is not finite.
ParamValue NumberParam(double value) {
  // fmt writes these as "nan", "inf" or "-inf", so the param still shows what was found.
  if (std::isfinite(value)) return value;
  return fmt::format("{}", value);
}

// The comparison already turns away NaN, zero and negative values; isfinite is needed for positive
// infinity.
bool Usable(double value) { return std::isfinite(value) && value > 0.0; }

// "a.b.jpg" gives "a.b", and a name without a dot is its own stem. Callers pass normalised names,
// so there is no folder part whose dot could be taken for the extension's.
std::string Stem(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// The row's checks and accuracies; the position is converted afterwards.
std::expected<PositionPrior, PositionPriorError> CheckRow(const common::ColumnImportRow& row,
                                                          double default_h, double default_v,
                                                          common::SourcePoint& point) {
  const std::string line = std::to_string(row.line);
  PositionPrior prior;
  // An absent cell and a cell of white space both end up empty here, so one check covers them.
  prior.display_name = std::string(common::TrimUnicodeSpace(row.image_name.value_or("")));
  if (prior.display_name.empty()) {
    return std::unexpected(Failure("517IPP",
                                   fmt::format("Position-prior file line {}: image name is blank.", line),
                                   {{"line", line}}));
  }
  // The members refer straight into `row`, so nothing is copied. The labels follow the column
  // roles: E carries latitude or easting, N longitude or northing.
  const struct {
    const std::optional<double>& value;
    const char* missing_code;
    const char* finite_code;
    const char* what;
  } coordinates[] = {{row.coord_e, "519IPP", "524IPP", "latitude / easting"},
                     {row.coord_n, "520IPP", "525IPP", "longitude / northing"}};
  for (const auto& c : coordinates) {
    if (!c.value) {
      return std::unexpected(Failure(
          c.missing_code, fmt::format("Position-prior file line {}: missing {} value.", line, c.what),
          {{"line", line}}));
    }
    if (!std::isfinite(*c.value)) {
      return std::unexpected(Failure(
          c.finite_code,
          fmt::format("Position-prior file line {}: {} is not a finite number.", line, c.what),
          {{"line", line}}));
    }
  }
  // Altitude is the one coordinate that may be absent; a value that is present must still be
  // finite.
  if (row.coord_h && !std::isfinite(*row.coord_h)) {
    return std::unexpected(Failure(
        "526IPP", fmt::format("Position-prior file line {}: altitude is not a finite number.", line),
        {{"line", line}}));
  }
  const struct {
    const std::optional<double>& value;
    const char* code;
    const char* what;
  } accuracies[] = {{row.std_horizontal, "541IPP", "σ Horizontal"},
                    {row.std_east, "529IPP", "σ East"},
                    {row.std_north, "530IPP", "σ North"},
                    {row.std_up, "531IPP", "σ Up"}};
  // An absent σ passes. One that is present is checked even if it ends up unused, as σ Horizontal
  // is when both east and north are given.
  for (const auto& a : accuracies) {
    if (a.value && !Usable(*a.value)) {
      return std::unexpected(Failure(
          a.code,
          fmt::format("Position-prior file line {}: {} must be a finite number greater than 0 "
                      "(found {}).",
                      line, a.what, *a.value),
          {{"line", line}, {"value", NumberParam(*a.value)}}));
    }
  }
  // East 0.02 and north 0.04 give 0.03; east 0.02 with σ Horizontal 0.06 gives (0.02 + 0.06) / 2 =
  // 0.04; east alone gives 0.02. In the else branch at least one of the three is set, so *north is
  // read only when north has a value.
  if (!row.std_horizontal && !row.std_east && !row.std_north) {
    prior.accuracy_horizontal = default_h;
  } else {
    const std::optional<double> east = row.std_east ? row.std_east : row.std_horizontal;
    const std::optional<double> north = row.std_north ? row.std_north : row.std_horizontal;
    prior.accuracy_horizontal = east && north ? (*east + *north) / 2.0 : east ? *east : *north;
  }
  prior.accuracy_vertical = row.std_up.value_or(default_v);
  // Written only once every check has passed. A missing altitude becomes 0 in the source CRS,
  // before the conversion.
  point = {*row.coord_e, *row.coord_n, row.coord_h.value_or(0.0)};
  return prior;
}

}  // namespace

std::string PositionPriorError::text() const {
  return geoid ? geoid->text() : message;
}

common::FrontendErrorMessage PositionPriorError::into_frontend_error(
    common::ErrorContext context) const {
  // A geoid failure carries its own code and text; this error's own fields are empty then and must
  // not be shown.
  if (geoid) return geoid->into_frontend_error(context);
  auto record = common::FrontendErrorMessage::New(context, true, false, code, message);
  for (const auto& [key, value] : params) {
    // Each call consumes the record and returns the extended one, so the result has to be assigned
    // back.
    record = std::move(record).with_param_value(key, value);
  }
  return record;
}

// Rows and images both go through this function, which is what makes their keys comparable. White
// space goes before the quotes, since a blank outside a quote would hide it from the loops: `
// "D:\fly\IMG_1.JPG" ` becomes `img_1.jpg`.
std::string normalized_name(std::string_view text) {
  text = common::TrimUnicodeSpace(text);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  // Both separators count on every platform, so a log written on Windows also matches elsewhere.
  const std::size_t slash = text.find_last_of("/\\");
  if (slash != std::string_view::npos) text.remove_prefix(slash + 1);
  return common::NormalizedName(text);
}

std::expected<PositionPriorIndex, PositionPriorError> load_position_priors(
    const common::ImagePositionPriorImport& import, const common::AppHandle& app) {
  // Only the error code is used: status() sets it for a path that does not exist as well as for
  // one that cannot be reached.
  std::error_code error;
  (void)std::filesystem::status(import.file_path, error);
  if (error) {
    return std::unexpected(Failure(
        "509IPP",
        fmt::format("The selected position-prior file could not be found: {}", import.file_path),
        {{"path", import.file_path}}));
  }
  const auto& roles = import.config.column_roles;
  auto has = [&](ColumnRole role) { return std::find(roles.begin(), roles.end(), role) != roles.end(); };
  // Collected before failing, so one message names all the missing columns.
  std::vector<std::string> missing;
  if (!has(ColumnRole::kImageName)) missing.push_back("Image name");
  if (!has(ColumnRole::kCoordE)) missing.push_back("Latitude / Easting");
  if (!has(ColumnRole::kCoordN)) missing.push_back("Longitude / Northing");
  if (!missing.empty()) {
    const std::string columns = fmt::format("{}", fmt::join(missing, ", "));
    return std::unexpected(Failure(
        "510IPP", fmt::format("The position-prior layout is missing required column(s): {}.", columns),
        {{"columns", columns}}));
  }
  if (!has(ColumnRole::kCoordH)) {
    log::Warn(kPositionPriorsTarget,
              "Position-prior file maps no altitude column — every prior is imported at 0 m.");
  }
  const struct {
    std::optional<double> value;
    double fallback;
    const char* code;
    const char* what;
  } defaults[] = {{import.default_std_horizontal_meters, kDefaultHorizontal, "512IPP", "horizontal"},
                  {import.default_std_vertical_meters, kDefaultVertical, "513IPP", "vertical"}};
  // Checked before the file is read, so a bad default is refused even when every row brings its
  // own accuracies.
  for (const auto& d : defaults) {
    if (d.value && !Usable(*d.value)) {
      return std::unexpected(Failure(
          d.code,
          fmt::format("The default {} accuracy must be a number greater than 0 (found {}).", d.what,
                      *d.value),
          {{"value", NumberParam(*d.value)}}));
    }
  }
  const double default_h = import.default_std_horizontal_meters.value_or(kDefaultHorizontal);
  const double default_v = import.default_std_vertical_meters.value_or(kDefaultVertical);

  auto rows = common::read_column_rows(import.file_path, import.config);
  if (!rows) {
    const std::string detail = rows.error().text();
    return std::unexpected(Failure(
        "515IPP",
        fmt::format("The position-prior file could not be parsed with the configured layout: {}",
                    detail),
        {{"detail", detail}}));
  }
  if (rows->empty()) {
    return std::unexpected(Failure("516IPP",
                                   "The position-prior file contains no data rows (after skipping "
                                   "blank lines and comments starting with '#')."));
  }
  std::vector<PositionPrior> priors;
  // Sized up front because CheckRow writes its point by index; points[i], priors[i] and (*rows)[i]
  // must go on describing the same row.
  std::vector<common::SourcePoint> points(rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    auto prior = CheckRow((*rows)[i], default_h, default_v, points[i]);
    if (!prior) return std::unexpected(std::move(prior.error()));
    priors.push_back(std::move(*prior));
  }

  PositionPriorIndex index;
  // Counts rows, not names: ten rows in which two repeat earlier names give 10 here and 8 entries
  // in by_name.
  index.row_count = rows->size();
  index.crs_label = import.config.source_crs.label;
  auto converted = common::reproject_points(app, points, import.config.source_crs);
  if (!converted) {
    // Passed on with an empty code and message, so the geoid sampler's own report reaches the user
    // instead of the general conversion error.
    if (converted.error().kind == common::CrsReprojectError::Kind::kGeoid) {
      return std::unexpected(PositionPriorError{{}, {}, {}, converted.error().geoid});
    }
    const std::string detail = converted.error().text();
    return std::unexpected(Failure(
        "533IPP",
        fmt::format("Failed to convert the position priors to WGS84 ({}): {}", index.crs_label,
                    detail),
        {{"crs", index.crs_label}, {"detail", detail}}));
  }
  std::size_t at_origin = 0;
  for (std::size_t i = 0; i < priors.size(); ++i) {
    const common::GeodeticPoint& p = (*converted)[i];
    const std::string line = std::to_string((*rows)[i].line);
    // Has to come before the range check: comparisons with NaN are false, so a NaN latitude would
    // get past it.
    if (!std::isfinite(p.latitude) || !std::isfinite(p.longitude) || !std::isfinite(p.height)) {
      return std::unexpected(Failure(
          "534IPP",
          fmt::format("Position-prior file line {}: the coordinate converts to a non-finite WGS84 "
                      "position. Check the source CRS.",
                      line),
          {{"line", line}}));
    }
    if (std::abs(p.latitude) > 90.0 || std::abs(p.longitude) > 180.0) {
      return std::unexpected(Failure(
          "535IPP",
          fmt::format("Position-prior file line {}: the coordinate converts to latitude {:.6f}, "
                      "longitude {:.6f}, which is off the globe. Check the source CRS and the "
                      "column order.",
                      line, p.latitude, p.longitude),
          {{"line", line}, {"latitude", p.latitude}, {"longitude", p.longitude}}));
    }
    // Only counted for the warning below; the row still enters the index.
    if (p.latitude == 0.0 && p.longitude == 0.0 && p.height == 0.0) ++at_origin;
    PositionPrior& prior = priors[i];
    prior.latitude = p.latitude;
    prior.longitude = p.longitude;
    prior.height = p.height;
    const std::string name = normalized_name(prior.display_name);
    // Asked before the assignment below, which would make every name look known.
    const bool known = index.by_name.contains(name);
    if (known && std::find(index.duplicates.begin(), index.duplicates.end(), prior.display_name) ==
                     index.duplicates.end()) {
      index.duplicates.push_back(prior.display_name);
    }
    // Moves the prior out of `priors`, so its display name has to be read before this.
    index.by_name[name] = std::move(prior);
  }
  if (at_origin != 0) {
    log::Warn(kPositionPriorsTarget,
              "{} position prior(s) land on exactly (0, 0, 0) and will be ignored by the "
              "reconstruction's pose-prior file",
              at_origin);
  }
  // Two passes, because a stem is known to be unique only after all names are counted. "img_1.jpg"
  // and "img_1.dng" both count towards "img_1", so neither is reachable by stem. Repeated rows
  // count once, as by_name has already merged them.
  std::map<std::string, std::size_t> stem_counts;
  for (const auto& [name, prior] : index.by_name) ++stem_counts[Stem(name)];
  for (const auto& [name, prior] : index.by_name) {
    if (stem_counts[Stem(name)] == 1) index.by_stem[Stem(name)] = name;
  }
  log::Info(kPositionPriorsTarget,
            "Loaded {} position prior(s) from {} (source CRS: {}, {} duplicate name(s))",
            index.by_name.size(), import.file_path, index.crs_label, index.duplicates.size());
  return index;
}

bool apply_prior(PositionPriorIndex& index, std::string_view image_name,
                 common::ImageExtractedInformation& image) {
  const std::string name = normalized_name(image_name);
  auto found = index.by_name.find(name);
  if (found == index.by_name.end()) {
    // Tried only when the full name has no entry, so an exact match wins. The stem also bridges
    // different extensions: the row "img_1.dng" serves the image "img_1.jpg" if no other row has
    // that stem.
    const auto stem = index.by_stem.find(Stem(name));
    if (stem == index.by_stem.end()) return false;
    found = index.by_name.find(stem->second);
    if (found == index.by_name.end()) return false;
  }
  const PositionPrior& prior = found->second;
  // Replaces any prior the image already had; when no row serves the name, the image is left
  // untouched.
  image.has_geo_prior = true;
  image.prior_lat = prior.latitude;
  image.prior_lon = prior.longitude;
  image.prior_alt = prior.height;
  image.has_geo_prior_accuracy = true;
  image.accuracy_horizontal_meters = prior.accuracy_horizontal;
  image.accuracy_vertical_meters = prior.accuracy_vertical;
  // Stores the row's key and not the image's name, because unmatched_rows looks up row keys. They
  // differ after a match by stem.
  index.matched.insert(found->first);
  return true;
}

std::vector<std::string> unmatched_rows(const PositionPriorIndex& index) {
  std::vector<std::string> names;
  for (const auto& [name, prior] : index.by_name) {
    if (!index.matched.contains(name)) names.push_back(prior.display_name);
  }
  // The map runs in order of normalised names, which is not that of the display names: "a.jpg"
  // comes before "B.jpg" there, but after it in byte order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace corvane::add_chunk::image_position_priors
