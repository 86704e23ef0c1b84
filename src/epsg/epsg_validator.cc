/*
 * Asks gdalsrsinfo about coordinate systems and turns its text into verdicts, names and WKT, and
 * runs gdal_translate. The EPSG lookups find the tools through the application handle, go through
 * `RunSrsInfo`, and accept the output only if `recognised` holds; the prefix tests and `crs_name`
 * then read the WKT. The raster functions take an already resolved tool set instead and start
 * their processes directly. Failures come back as values: error text, an empty optional or a
 * verdict that is not valid.
 */
#include "src/epsg/epsg_validator.h"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "src/common/debug_text.h"
#include "src/common/json_text.h"
#include "src/common/log.h"
#include "src/gdal_tools/gdal_tools.h"
#include "src/process/process_registry.h"

namespace corvane::epsg {
namespace {

namespace pp = ::platform::process;
using gdal_tools::GdalTools;

// One constant serves the existence check, the location in the log and the command itself, so they
// cannot name different tools.
constexpr std::string_view kSrsInfo = "gdalsrsinfo";

// One ended run of gdalsrsinfo, both outputs as text.
struct SrsInfoRun {
  pp::ExitStatus status;
  std::string out;
  std::string err;

  // The exit status is not enough, since the tool can exit with 0 and still print an error or
  // nothing. The prefix test relies on `out` having been trimmed.
  bool recognised() const { return status.success() && !out.empty() && !out.starts_with("ERROR"); }
};

// The error side means that the process gave no output to judge. A run that ended with a failing
// exit code is still a value here, so callers must test `recognised` before they use `out`.
std::expected<SrsInfoRun, process::IoError> RunSrsInfo(const GdalTools& tools, std::string_view srs,
                                                       std::string_view format) {
  pp::Command command = tools.command(kSrsInfo, {"-o", std::string(format), std::string(srs)});
  auto output = process::output(command);
  if (!output) return std::unexpected(output.error());
  return SrsInfoRun{output->status, gdal_tools::tool_output_text(output->stdout_bytes),
                    gdal_tools::tool_output_text(output->stderr_bytes)};
}

std::string_view SkipLeadingBlank(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(" \t\n\r\f\v");
  // Text that is all blank gives an empty view; passing `npos` on to `substr` would throw.
  return begin == std::string_view::npos ? std::string_view() : text.substr(begin);
}

// A plain, case-sensitive prefix comparison after leading blanks. Keywords further inside the text
// do not count, which is what separates a compound system from the parts nested in it.
bool StartsWithAny(std::string_view wkt, std::initializer_list<std::string_view> keywords) {
  const std::string_view rest = SkipLeadingBlank(wkt);
  for (std::string_view keyword : keywords) {
    if (rest.starts_with(keyword)) return true;
  }
  return false;
}

// A compound system with a vertical part starts with its own compound keyword, so it does not pass
// as vertical.
bool IsVerticalWkt(std::string_view wkt) { return StartsWithAny(wkt, {"VERTCRS", "VERT_CS"}); }

}  // namespace

// Callable on an rvalue only, because it moves the strings out of the verdict. The ordered JSON
// type keeps the keys in the order of the assignments below, so reordering them changes the
// output.
std::expected<std::string, std::string> EpsgValidation::to_json_text() && {
  nlohmann::ordered_json value;
  value["valid"] = valid;
  value["epsgCode"] = epsg_code;
  value["message"] = std::move(message);
  value["isProjected"] = is_projected;
  value["name"] = std::move(name);
  // The key is written even without a rejection, with JSON null as its value.
  value["rejection"] = rejection ? nlohmann::ordered_json(std::move(*rejection)) : nullptr;
  return common::PrintJson(value);
}

std::expected<std::string, std::string> run_gdalsrsinfo(const common::AppHandle& app,
                                                        std::string_view srs,
                                                        std::string_view format) {
  auto tools = gdal_tools::locate_gdal_tools(app);
  if (!tools) return std::unexpected(tools.error());
  auto run = RunSrsInfo(*tools, srs, format);
  if (!run) return std::unexpected("Failed to execute gdalsrsinfo: " + run.error().message);
  if (!run->recognised()) {
    return std::unexpected(
        fmt::format("{} is not a recognized coordinate reference system: {}", srs, run->err));
  }
  // `out` is a member of a local object, which a return does not move by itself; without
  // `std::move` the text would be copied.
  return std::move(run->out);
}

bool is_projected_wkt(std::string_view wkt) {
  return StartsWithAny(wkt, {"PROJCRS", "PROJCS", "COMPOUNDCRS", "COMPD_CS"});
}

bool is_compound_wkt(std::string_view wkt) {
  return StartsWithAny(wkt, {"COMPOUNDCRS", "COMPD_CS"});
}

// The keyword list sets the priority, not the position in the text: COMPOUNDCRS["A +
// B",PROJCRS["A"],...] yields "A", because PROJCRS is looked for first. An empty quoted name is
// returned as an empty string, which differs from no name.
std::optional<std::string> crs_name(std::string_view wkt) {
  // Projected keywords must stay ahead of geographic ones: a PROJCRS contains a BASEGEOGCRS, in
  // which a search for GEOGCRS would find the base system's name.
  static constexpr std::array<std::string_view, 8> kKeywords = {
      "PROJCRS", "PROJCS", "GEOGCRS", "GEOGCS", "COMPOUNDCRS", "COMPD_CS", "VERTCRS", "VERT_CS"};
  for (std::string_view keyword : kKeywords) {
    // Only the first occurrence of a keyword is tried; if no complete quoted text follows it, the
    // search goes on with the next keyword.
    const std::size_t at = wkt.find(keyword);
    if (at == std::string_view::npos) continue;
    const std::size_t open = wkt.find('"', at + keyword.size());
    if (open == std::string_view::npos) continue;
    const std::size_t close = wkt.find('"', open + 1);
    if (close == std::string_view::npos) continue;
    return std::string(wkt.substr(open + 1, close - open - 1));
  }
  return std::nullopt;
}

// A failed lookup is an error and not false, so callers can tell an unknown code from a simple
// system.
std::expected<bool, std::string> is_compound_epsg(const common::AppHandle& app,
                                                  std::uint32_t code) {
  auto wkt = run_gdalsrsinfo(app, fmt::format("EPSG:{}", code), "wkt");
  if (!wkt) return std::unexpected(wkt.error());
  return is_compound_wkt(*wkt);
}

std::expected<std::string, std::string> las_crs_wkt(const common::AppHandle& app,
                                                    std::uint32_t horizontal,
                                                    std::optional<std::uint32_t> vertical) {
  // Tests whether a vertical code was given, not its value: a given 0 is still tried as
  // "EPSG:32633+0" and, when refused, leads to the warning and the fallback.
  if (vertical) {
    const std::string compound = fmt::format("EPSG:{}+{}", horizontal, *vertical);
    auto wkt = run_gdalsrsinfo(app, compound, "wkt1");
    if (wkt) return wkt;
    log::Warn(kEpsgValidatorTarget,
              "No compound CRS {} for LAS, writing the horizontal CRS alone: {}", compound,
              wkt.error());
  }
  return run_gdalsrsinfo(app, fmt::format("EPSG:{}", horizontal), "wkt1");
}

EpsgValidation validate_epsg(const common::AppHandle& app, std::uint32_t code,
                             bool require_projected, bool reject_compound, bool require_vertical) {
  log::Info(kEpsgValidatorTarget, "Validating EPSG code: {} (require_projected={})", code,
            require_projected);
  // A new verdict is not valid, so the early returns below need only a message. `valid` is set in
  // one place, after the last check.
  EpsgValidation verdict;
  verdict.epsg_code = code;
  auto tools = gdal_tools::locate_gdal_tools(app);
  if (!tools) {
    log::Error(kEpsgValidatorTarget, "{}", tools.error());
    verdict.message = "Failed to locate GDAL tools. The application may be incompletely installed.";
    return verdict;
  }
  // Checked before the start so that a missing tool gets its own message, distinct from one that
  // is present but fails to run.
  if (!tools->find(kSrsInfo)) {
    log::Error(kEpsgValidatorTarget, "gdalsrsinfo not found at {}", tools->location(kSrsInfo));
    verdict.message = "GDAL tools not found.";
    return verdict;
  }
  auto run = RunSrsInfo(*tools, fmt::format("EPSG:{}", code), "wkt");
  if (!run) {
    log::Error(kEpsgValidatorTarget, "Failed to spawn gdalsrsinfo: {}", run.error().message);
    verdict.message = "Failed to execute GDAL validation.";
    return verdict;
  }
  if (!run->recognised()) {
    // The tool may report its error on standard output and leave standard error empty, so the log
    // falls back to `out`.
    log::Warn(kEpsgValidatorTarget, "EPSG:{} validation failed (gdalsrsinfo exit {}): {}", code,
              run->status.code, run->err.empty() ? run->out : run->err);
    verdict.message = fmt::format("EPSG:{} is not a recognized coordinate reference system.", code);
    return verdict;
  }
  const std::string& wkt = run->out;
  // Name and projection are filled in before the requirements are checked, so a rejected verdict
  // carries them too. A system with no readable name is shown by its code.
  verdict.name = crs_name(wkt).value_or(fmt::format("EPSG:{}", code));
  verdict.is_projected = is_projected_wkt(wkt);
  // The two checks exclude each other: with `require_vertical` set, a compound system is reported
  // as "notVertical", never as "compound".
  if (require_vertical) {
    if (!IsVerticalWkt(wkt)) verdict.rejection = "notVertical";
  } else if (reject_compound && is_compound_wkt(wkt)) {
    verdict.rejection = "compound";
  }
  if (verdict.rejection) {
    verdict.message = fmt::format("EPSG:{} — {} ({})", code, verdict.name, *verdict.rejection);
    log::Info(kEpsgValidatorTarget, "EPSG:{} ({}) rejected: {}", code, verdict.name,
              *verdict.rejection);
    return verdict;
  }
  // This refusal leaves `rejection` empty, so callers must look at `valid` and not take a missing
  // rejection as approval.
  if (require_projected && !verdict.is_projected) {
    verdict.message = fmt::format(
        "EPSG:{} is a geographic (lat/lon) coordinate system. Please choose a projected CRS with "
        "metric units (e.g. UTM).",
        code);
    log::Info(kEpsgValidatorTarget,
              "EPSG:{} ({}) rejected — geographic CRS where projected was required", code,
              verdict.name);
    return verdict;
  }
  verdict.valid = true;
  verdict.message = fmt::format("EPSG:{} — {}", code, verdict.name);
  log::Info(kEpsgValidatorTarget, "EPSG:{} is valid (projected={}, name={})", code,
            verdict.is_projected, verdict.name);
  return verdict;
}

std::optional<std::string> srsinfo_line(const GdalToolSet& tools,
                                        const std::filesystem::path& raster,
                                        std::string_view format) {
  pp::Command command = gdal_tools::tool_command(
      tools.gdalsrsinfo, tools.dir, {"-o", std::string(format), raster.string()});
  auto output = process::output(command);
  // A process that could not run and one that failed look the same to the caller; the reason is
  // neither returned nor logged.
  if (!output || !output->status.success()) return std::nullopt;
  const std::string text = common::ToValidUtf8Lossy(output->stdout_bytes);
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  // Returns a view into its argument, so results stay usable only while `text` lives. Once `begin`
  // is found, a last matching position must exist too, so the length cannot underflow.
  auto trim = [&](std::string_view line, std::string_view set) {
    const std::size_t begin = line.find_first_not_of(set);
    if (begin == std::string_view::npos) return std::string_view();
    return line.substr(begin, line.find_last_not_of(set) - begin + 1);
  };
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Three passes because blanks may stand on both sides of the quotes: "  'EPSG:32632'  \r"
    // loses its outer blanks, then the quotes, then blanks within them. A line of "' '" ends up
    // empty and is skipped.
    const std::string_view meaningful = trim(trim(trim(line, kBlank), "'"), kBlank);
    if (!meaningful.empty()) return std::string(meaningful);
  }
  return std::nullopt;
}

std::optional<std::string> raster_srs(const GdalToolSet& tools,
                                      const std::filesystem::path& raster) {
  std::error_code error;
  // The overload with an error code reports a filesystem failure without throwing; such a failure
  // counts as a missing tool.
  if (!std::filesystem::exists(tools.gdalsrsinfo, error) || error) return std::nullopt;
  // gdalsrsinfo answers "EPSG:-1" for a system without a code: only digits
  // after the prefix name a code.
  auto epsg = srsinfo_line(tools, raster, "epsg");
  // The length test is needed because a bare "EPSG:" has no characters after the prefix, so the
  // digit search would find nothing wrong and accept it.
  if (epsg && epsg->size() > 5 && epsg->starts_with("EPSG:") &&
      epsg->find_first_not_of("0123456789", 5) == std::string::npos) {
    return epsg;
  }
  // Reached for an unusable answer and for a failed first run alike, so one call may start the
  // tool twice.
  return srsinfo_line(tools, raster, "proj4");
}

// The arguments are passed on unchanged, and standard output is ignored. A start failure and a
// failing exit code give different texts, the latter with the tool's standard error.
std::expected<void, std::string> run_gdal_translate(const GdalToolSet& tools,
                                                    std::vector<std::string> args) {
  pp::Command command = gdal_tools::tool_command(tools.gdal_translate, tools.dir, std::move(args));
  auto output = process::output(command);
  if (!output) return std::unexpected("Failed to run gdal_translate: " + output.error().message);
  if (!output->status.success()) {
    return std::unexpected(fmt::format("gdal_translate failed with {}: {}",
                                       common::DebugExitCode(output->status.code),
                                       gdal_tools::tool_output_text(output->stderr_bytes)));
  }
  return {};
}

}  // namespace corvane::epsg
