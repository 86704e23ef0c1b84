// The remarks of the processing report and its translatable texts. Every
// section builder appends its notes to the one list of the build, so the
// notes keep the order of the build's steps.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/common/json_record.h"

namespace corvane::exports::report::model {

enum class NoteSeverity : std::uint8_t { kInfo, kCaution };

// The section that shows a note; its names are the section names of
// "sectionsOmitted" too.
enum class ReportScope : std::uint8_t {
  kOverview,
  kCameras,
  kPositions,
  kMatches,
  kOverlap,
  kGeolocation,
  kGcp,
  kDsm,
  kDtm,
  kOrtho,
  kEnvironment,
};

// A translation key with the texts of its placeholders (written in byte
// order of their names).
struct KeyWithParams : common::JsonRecord<KeyWithParams> {
  std::string key;
  std::map<std::string, std::string> params;

  bool operator==(const KeyWithParams&) const = default;
};

struct ReportNote : common::JsonRecord<ReportNote> {
  std::string code;  // translation key of the text
  NoteSeverity severity = NoteSeverity::kInfo;
  ReportScope scope = ReportScope::kOverview;
  std::map<std::string, std::string> params;

  bool operator==(const ReportNote&) const = default;
};

using NoteList = std::vector<ReportNote>;

ReportNote caution_note(std::string code, ReportScope scope);
ReportNote note(std::string code, NoteSeverity severity, ReportScope scope);
ReportNote note_with_params(std::string code, NoteSeverity severity, ReportScope scope,
                            std::vector<std::pair<std::string, std::string>> params);

}  // namespace corvane::exports::report::model

namespace corvane::common {

template <>
struct EnumNames<exports::report::model::NoteSeverity> {
  static constexpr std::array<std::string_view, 2> kNames = {"info", "caution"};
};
template <>
struct EnumNames<exports::report::model::ReportScope> {
  static constexpr std::array<std::string_view, 11> kNames = {
      "overview", "cameras", "positions", "matches", "overlap",    "geolocation",
      "gcp",      "dsm",     "dtm",       "ortho",   "environment"};
};

extern template struct JsonRecord<exports::report::model::KeyWithParams>;
extern template struct JsonRecord<exports::report::model::ReportNote>;

}  // namespace corvane::common
