// The trainer's log on standard error: its filter, line format and set-up.
//
// The filter text comes from VELMORA_LOG (default
// "warn,marrel_cli=info,velmora=info"): comma-separated directives, each a
// level alone, a target alone (all levels), or target=level, optionally
// followed by "/" and a regular expression that messages must match. The
// longest target that prefixes a record's target decides; a record passes
// when its level is at least as severe as that directive's. Bad parts are
// reported on standard error as "warning: {}, ignoring it" and skipped.
//
// A line: "[2025-06-01T08:30:12Z INFO  marrel_cli] message", further message
// lines indented by four spaces. VELMORA_LOG_STYLE "always" colours the level
// and dims the brackets, "never" does not, anything else colours only when
// standard error is a terminal.
#pragma once

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.h"

namespace marrel::cli {

inline constexpr const char* kDefaultLogFilter = "warn,marrel_cli=info,velmora=info";

struct LogDirective {
  std::optional<std::string> target;
  platform::log::Level level;
};

struct LogFilter {
  // Sorted by target length, shortest (no target) first.
  std::vector<LogDirective> directives;
  std::optional<std::regex> message_filter;

  bool Passes(platform::log::Level level, std::string_view target,
              std::string_view message) const;
  // The most verbose level any directive lets pass.
  platform::log::Level MaxLevel() const;
};

// Parses filter text; each fault's text goes to `warnings`.
LogFilter ParseLogFilter(std::string_view text, std::vector<std::string>* warnings);

// One record as a line (ending in "\n") at `now` (UTC, whole seconds).
std::string FormatLogLine(const platform::log::Record& record,
                          std::chrono::system_clock::time_point now, bool colour);

// Whether to colour: "always", "never", or automatic (`is_terminal`).
bool UseColour(const char* style, bool is_terminal);

// Installs the trainer's logger from the environment. A second call is the
// internal fault "Builder::init should not be called after logger
// initialized".
void InitLogger();

}  // namespace marrel::cli
