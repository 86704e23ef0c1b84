/*
 * Reduces a language tag to one of the report languages: the tag is cut into lower-case parts, the
 * first part picks the language, and for Chinese alone the remaining parts pick the script.
 */
#include "src/export/report/report_request.h"

#include <algorithm>
#include <vector>

#include "src/common/log.h"

namespace corvane::exports::report {
namespace {

// The parts of a tag, lower-cased (ASCII letters only); an empty text is
// one empty part.
std::vector<std::string> TagParts(std::string_view text) {
  // Starting with one part keeps front() valid for an empty tag, which then matches no language.
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == '-' || c == '_') {
      parts.emplace_back();
    } else {
      parts.back() += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return parts;
}

}  // namespace

std::string resolve_language(std::string_view requested) {
  const std::vector<std::string> parts = TagParts(requested);
  const auto has = [&](std::string_view part) {
    return std::find(parts.begin(), parts.end(), part) != parts.end();
  };
  const std::string& language = parts.front();
  if (language == "zh") {
    // Scripts are tested before regions, so "zh-Hans-HK" stays simplified although HK alone means
    // traditional.
    if (has("hant")) return "zh-Hant";
    if (has("hans")) return "zh-Hans";
    if (has("tw") || has("hk") || has("mo")) return "zh-Hant";
    return "zh-Hans";
  }
  for (std::string_view known : {"en", "de", "es", "ja", "ko"}) {
    if (language == known) return language;
  }
  log::Warn(kReportRequestTarget, "Unsupported report language {}, using English", requested);
  return "en";
}

}  // namespace corvane::exports::report
