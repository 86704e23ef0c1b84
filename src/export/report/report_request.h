// What a report build is asked for: the report options of an export
// (`common::ExportReportOptions`, read from the front end's request) and
// the one rule that turns a requested language into a report language.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "src/common/export_report_records.h"
#include "src/common/export_request_records.h"
#include "src/common/project_chunk.h"

namespace corvane::exports::report {

inline constexpr std::string_view kReportRequestTarget =
    "corvane_lib::export::report::report_request";

// One of "en", "de", "es", "ja", "ko", "zh-Hans", "zh-Hant" for a language
// tag such as "de_AT" or "zh-Hant-CN": the parts between "-" and "_" are
// compared in lower case; Chinese goes by its script part, then by the
// regions TW, HK and MO, else simplified; any other language is English,
// with one warning in the log.
std::string resolve_language(std::string_view requested);

// The input of one report build, filled by the export from its request and
// only read by the build.
struct ReportBuildRequest {
  common::ProjectChunk chunk;  // a copy of the reported segment
  std::string project_name;
  std::filesystem::path destination;  // the export folder
  std::string title;
  std::optional<std::string> subtitle;
  common::ReportBranding branding;
  std::optional<std::filesystem::path> hero_image_path;
  std::string language;  // as requested
  common::ExportCrsOptions export_crs;
  // A section named here with false is not built; an absent name is built.
  std::map<std::string, bool> section_switches;
  bool full_tables = false;
  bool keep_sources = false;

  // Whether the section `name` is to be built.
  bool section_enabled(std::string_view name) const {
    const auto found = section_switches.find(std::string(name));
    return found == section_switches.end() || found->second;
  }
};

}  // namespace corvane::exports::report
