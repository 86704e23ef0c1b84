// What an EPSG code stands for, asked of GDAL's gdalsrsinfo and read off
// the WKT text it prints.
//
// - `run_gdalsrsinfo` runs the tool once ("-o", the format, the SRS text)
//   in the calling thread's current job (or the ambient job), so a cancel
//   of that job refuses or ends it, and blocks until it has ended. Its
//   output counts when the tool exits with 0 and its standard output,
//   decoded as UTF-8 with invalid bytes replaced and trimmed, is not empty
//   and does not begin with "ERROR".
// - The WKT tests look only at the start of the text: PROJCRS, PROJCS,
//   COMPOUNDCRS and COMPD_CS count as projected (a compound system is
//   projected), COMPOUNDCRS and COMPD_CS as compound. The name is the
//   first quoted text after the first of PROJCRS, PROJCS, GEOGCRS, GEOGCS,
//   COMPOUNDCRS, COMPD_CS, VERTCRS, VERT_CS (tried in this order) that has
//   one, found anywhere in the text.
// - `validate_epsg` always yields a verdict: a failed lookup, a missing
//   tool and a cancel are verdicts with "valid" false.
//
// Nothing is cached and nothing is shared; calls may run in parallel. Log
// target "corvane_lib::export::epsg_validator".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/app_handle.h"

namespace corvane::epsg {

inline constexpr std::string_view kEpsgValidatorTarget = "corvane_lib::export::epsg_validator";

// The verdict on one EPSG code. JSON: {"valid", "epsgCode", "message",
// "isProjected", "name", "rejection" (a text or null)}, in this order.
struct EpsgValidation {
  bool valid = false;
  std::uint32_t epsg_code = 0;
  std::string message;
  bool is_projected = false;
  std::string name;                      // "" when the lookup failed
  std::optional<std::string> rejection;  // "compound" or "notVertical"

  // The compact JSON text, or the writer's failure.
  std::expected<std::string, std::string> to_json_text() &&;
  bool operator==(const EpsgValidation&) const = default;
};

// The trimmed output of gdalsrsinfo for `srs` ("EPSG:4326", "EPSG:32633+5773")
// in `format` ("wkt", "wkt1"), or "Failed to resolve GDAL directory: ...",
// "Failed to execute gdalsrsinfo: <system error>" or "<srs> is not a
// recognized coordinate reference system: <trimmed standard error>".
std::expected<std::string, std::string> run_gdalsrsinfo(const common::AppHandle& app,
                                                        std::string_view srs,
                                                        std::string_view format);

bool is_projected_wkt(std::string_view wkt);
bool is_compound_wkt(std::string_view wkt);
std::optional<std::string> crs_name(std::string_view wkt);

// Whether the code's WKT is compound, or the failure of `run_gdalsrsinfo`.
std::expected<bool, std::string> is_compound_epsg(const common::AppHandle& app, std::uint32_t code);

// The WKT1 that a LAS file declares: the compound system of `horizontal`
// and `vertical` when GDAL can form it (otherwise a warning and the
// horizontal system alone), or the failure of `run_gdalsrsinfo`.
std::expected<std::string, std::string> las_crs_wkt(const common::AppHandle& app,
                                                    std::uint32_t horizontal,
                                                    std::optional<std::uint32_t> vertical);

// The verdict on `code` under the three requirements. They are checked in
// this order: the lookup, then `require_vertical` (when set,
// `reject_compound` is not consulted), then `reject_compound`, then
// `require_projected`.
EpsgValidation validate_epsg(const common::AppHandle& app, std::uint32_t code,
                             bool require_projected, bool reject_compound, bool require_vertical);

// An already resolved set of GDAL tools: the folder whose data environment
// the children get, and the two tools the raster lookups start.
struct GdalToolSet {
  std::filesystem::path dir;
  std::filesystem::path gdal_translate;
  std::filesystem::path gdalsrsinfo;
};

// The first meaningful line that gdalsrsinfo prints for `raster` in
// `format` ("epsg", "proj4"): each line trimmed, single quotes stripped at
// both ends, trimmed again; none when the tool cannot run, exits with
// another code than 0 or prints no such line.
std::optional<std::string> srsinfo_line(const GdalToolSet& tools,
                                        const std::filesystem::path& raster,
                                        std::string_view format);

// The system of `raster`: "EPSG:<code>" when gdalsrsinfo knows its code
// (digits after the prefix; it prints "EPSG:-1" for none), else its PROJ.4
// text; none when gdalsrsinfo is missing (nothing is
// started) or knows neither.
std::optional<std::string> raster_srs(const GdalToolSet& tools,
                                      const std::filesystem::path& raster);

// Runs gdal_translate with `args`: "Failed to run gdal_translate: <error>"
// or "gdal_translate failed with Some(N): <trimmed standard error>".
std::expected<void, std::string> run_gdal_translate(const GdalToolSet& tools,
                                                    std::vector<std::string> args);

}  // namespace corvane::epsg
