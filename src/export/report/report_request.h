// What a report build is asked for: the report options of an export
// (`common::ExportReportOptions`, read from the front end's request) and
// the one rule that turns a requested language into a report language.
#pragma once

#include <string>
#include <string_view>

namespace corvane::exports::report {

inline constexpr std::string_view kReportRequestTarget =
    "corvane_lib::export::report::report_request";

// One of "en", "de", "es", "ja", "ko", "zh-Hans", "zh-Hant" for a language
// tag such as "de_AT" or "zh-Hant-CN": the parts between "-" and "_" are
// compared in lower case; Chinese goes by its script part, then by the
// regions TW, HK and MO, else simplified; any other language is English,
// with one warning in the log.
std::string resolve_language(std::string_view requested);

}  // namespace corvane::exports::report
