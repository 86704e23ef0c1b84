/*
 * Builds the trainer's logger: it parses the filter text, decides which records pass, formats them
 * and writes them to standard error. InitLogger ties this together by reading the environment,
 * installing a TrainerLogger that owns the parsed filter, and setting the global maximum level
 * from it. ParseLogFilter leaves the directives sorted by target length, and Passes relies on that
 * order. Each record then goes through Passes, FormatLogLine and one locked write.
 */
#include "apps/marrel-cli/logger.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "crates/marrel-error/error.h"

namespace marrel::cli {
namespace {

using platform::log::Level;

// Ignores case. An empty result is not always an error: ParseLogFilter then takes a lone word as a
// target.
std::optional<Level> LevelFromName(std::string_view text) {
  std::string lower(text);
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "off") return Level::kOff;
  if (lower == "error") return Level::kError;
  if (lower == "warn") return Level::kWarn;
  if (lower == "info") return Level::kInfo;
  if (lower == "debug") return Level::kDebug;
  if (lower == "trace") return Level::kTrace;
  return std::nullopt;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Returns at least one part and keeps empty ones: "velmora=" split at '=' gives "velmora" and "".
// The parts point into text, which must outlive them.
std::vector<std::string_view> Split(std::string_view text, char at) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t hit = text.find(at, start);
    // When nothing is found, hit - start is still a huge count, which substr cuts to the rest of
    // the text.
    parts.push_back(text.substr(start, hit - start));
    if (hit == std::string_view::npos) return parts;
    start = hit + 1;
  }
}

class TrainerLogger : public platform::log::Logger {
 public:
  TrainerLogger(LogFilter filter, bool colour) : filter_(std::move(filter)), colour_(colour) {}
  void Log(const platform::log::Record& record) override {
    if (!filter_.Passes(record.level, record.target, record.message)) return;
    const std::string line = FormatLogLine(record, std::chrono::system_clock::now(), colour_);
    // Guards only the write, so lines from several threads don't mix; filtering and formatting
    // need no shared mutable state.
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }

 private:
  LogFilter filter_;
  bool colour_;
  std::mutex mutex_;
};

}  // namespace

bool LogFilter::Passes(Level level, std::string_view target, std::string_view message) const {
  // Longest matching target decides: walk from the longest.
  for (auto it = directives.rbegin(); it != directives.rend(); ++it) {
    // A plain prefix test: marrel_cli matches marrel_cli::sub, but would match marrel_client too.
    // A directive without a target matches every record.
    if (it->target && target.substr(0, it->target->size()) != *it->target) continue;
    // Larger values are more verbose. The first match is final, so with "info,velmora=off" an
    // error from velmora is dropped and never falls back to info.
    if (static_cast<int>(level) > static_cast<int>(it->level)) return false;
    if (message_filter) {
      return std::regex_search(message.begin(), message.end(), *message_filter);
    }
    return true;
  }
  return false;
}

Level LogFilter::MaxLevel() const {
  Level max = Level::kOff;
  for (const auto& d : directives)
    if (static_cast<int>(d.level) > static_cast<int>(max)) max = d.level;
  return max;
}

LogFilter ParseLogFilter(std::string_view text, std::vector<std::string>* warnings) {
  LogFilter filter;
  const std::vector<std::string_view> halves = Split(text, '/');
  // A second '/' discards the whole text, valid directives included, so the error-level fallback
  // below applies.
  if (halves.size() > 2) {
    warnings->push_back(fmt::format("invalid logging spec '{}' (too many '/'s)", text));
  } else {
    for (std::string_view raw : Split(halves[0], ',')) {
      const std::string_view directive = Trim(raw);
      if (directive.empty()) continue;
      const std::vector<std::string_view> parts = Split(directive, '=');
      if (parts.size() > 2) {
        warnings->push_back(fmt::format("invalid logging spec '{}'", directive));
        continue;
      }
      // A lone word is a level if it names one, as in "warn"; otherwise it is a target with all
      // levels on, as in "marrel_cli".
      if (parts.size() == 1) {
        if (auto level = LevelFromName(parts[0])) {
          filter.directives.push_back({std::nullopt, *level});
        } else {
          filter.directives.push_back({std::string(parts[0]), Level::kTrace});
        }
        continue;
      }
      if (parts[1].empty()) {
        filter.directives.push_back({std::string(parts[0]), Level::kTrace});
      } else if (auto level = LevelFromName(parts[1])) {
        filter.directives.push_back({std::string(parts[0]), *level});
      } else {
        warnings->push_back(fmt::format("invalid logging spec '{}'", parts[1]));
      }
    }
    // A bad regular expression only adds a warning; message_filter stays empty and the directives
    // still apply.
    if (halves.size() == 2) {
      try {
        filter.message_filter.emplace(std::string(halves[1]));
      } catch (const std::regex_error& e) {
        warnings->push_back(fmt::format("invalid regex filter - {}", e.what()));
      }
    }
  }
  if (filter.directives.empty()) filter.directives.push_back({std::nullopt, Level::kError});
  // Passes walks this from the back, so the longest target is tried first. The sort is stable, so
  // among equal targets the later one wins: "x=info,x=debug" gives debug.
  std::stable_sort(filter.directives.begin(), filter.directives.end(),
                   [](const LogDirective& a, const LogDirective& b) {
                     return (a.target ? a.target->size() : 0) < (b.target ? b.target->size() : 0);
                   });
  return filter;
}

std::string FormatLogLine(const platform::log::Record& record,
                          std::chrono::system_clock::time_point now, bool colour) {
  const std::string time =
      fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", std::chrono::floor<std::chrono::seconds>(now));
  // Padded before the colour codes go in, since their bytes would otherwise count towards the
  // width of five.
  std::string level = fmt::format("{:<5}", platform::log::LevelName(record.level));
  std::string open = "[", close = "]";
  if (colour) {
    const char* code = "";
    switch (record.level) {
      case Level::kError: code = "31"; break;
      case Level::kWarn: code = "33"; break;
      case Level::kInfo: code = "32"; break;
      case Level::kDebug: code = "34"; break;
      default: code = "36"; break;
    }
    level = fmt::format("\x1b[{}m{}\x1b[0m", code, level);
    open = "\x1b[2m[\x1b[0m";
    close = "\x1b[2m]\x1b[0m";
  }
  std::string message;
  for (char c : record.message) {
    message += c;
    if (c == '\n') message += "    ";
  }
  return fmt::format("{}{} {} {}{} {}\n", open, time, level, record.target, close, message);
}

// The style is compared exactly, so "ALWAYS" or a null pointer leaves the choice to is_terminal.
bool UseColour(const char* style, bool is_terminal) {
  if (style && std::string_view(style) == "never") return false;
  if (style && std::string_view(style) == "always") return true;
  return is_terminal;
}

void InitLogger() {
  const char* filter_text = std::getenv("VELMORA_LOG");
  std::vector<std::string> warnings;
  // Only an unset variable selects the default; one set to an empty string gives errors only.
  LogFilter filter = ParseLogFilter(filter_text ? filter_text : kDefaultLogFilter, &warnings);
  for (const auto& w : warnings) std::fprintf(stderr, "warning: %s, ignoring it\n", w.c_str());
  const bool colour = UseColour(std::getenv("VELMORA_LOG_STYLE"), isatty(STDERR_FILENO) == 1);
  // Must be read before filter is moved into the logger.
  const platform::log::Level max = filter.MaxLevel();
  if (!platform::log::SetLogger(std::make_shared<TrainerLogger>(std::move(filter), colour))) {
    Fault("Builder::init should not be called after logger initialized");
  }
  platform::log::SetMaxLevel(max);
}

}  // namespace marrel::cli
