/*
 * Turns the text of a dataset's option file into a run configuration and folds it into the one
 * from the command line. Text is split into tokens, stripped of the options a dataset may not set,
 * and handed to ParseProcessArgs. Merging first goes the other way: both records become tokens
 * again and are parsed as one list, so a merged result meets the same checks as typed arguments.
 * No state is kept between calls.
 */
#include "crates/marrel-process/args_file.h"

#include <algorithm>

#include "crates/marrel-error/text.h"
#include "crates/marrel-process/option_map.h"
#include "platform/log/log.h"

namespace marrel::process::args_file {
namespace {

constexpr const char* kTarget = "marrel_process::args_file";

bool IsUnicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

// The device and the model folder belong to the command line. So do the
// export folder and name: a dataset may come from anywhere, and its option
// file must not choose where the trainer writes.
bool IsCommandLineOnly(std::string_view key) {
  return key == "--gpu" || key == "--model" || key == "--export-path" || key == "--export-name";
}

}  // namespace

std::vector<std::string> SplitArgs(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  // DecodeUtf8 moves i past the character it reads, so the loop has no step of its own, and start
  // to i spans that character's bytes.
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    const char32_t c = DecodeUtf8(text, i);
    if (IsUnicodeSpace(c)) {
      // After the first space of a run current is empty, so no empty token is stored. The clear
      // puts the moved-from string back into a known state.
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(start, i - start));
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::vector<std::string> DropCliOnlyArgs(const std::vector<std::string>& args) {
  std::vector<std::string> kept;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const size_t eq = arg.find('=');
    const std::string key = arg.substr(0, eq);
    if (!IsCommandLineOnly(key)) {
      kept.push_back(arg);
      continue;
    }
    platform::log::Warn(kTarget,
                        "Ignoring {} in args.txt: it can only be given on the command line", key);
    // Skips a value given as its own token: of "--gpu 1 --seed 7" only "--seed 7" stays. A value
    // such as "-1" goes too, since only "--" marks the next option.
    if (eq == std::string::npos && i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) ++i;
  }
  return kept;
}

std::expected<TrainStreamConfig, std::string> ParseArgsText(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"marrel"};
  argv.insert(argv.end(), args.begin(), args.end());
  return ParseProcessArgs(argv);
}

std::optional<TrainStreamConfig> ConfigFromArgsText(std::string_view text) {
  const std::vector<std::string> args = DropCliOnlyArgs(SplitArgs(text));
  // Tested after the drop, so a file that is blank or names only command-line options gives no
  // record, instead of a record of plain defaults.
  if (args.empty()) return std::nullopt;
  auto config = ParseArgsText(args);
  if (!config) {
    platform::log::Warn(kTarget, "Ignoring args.txt, it failed to parse: {}", config.error());
    return std::nullopt;
  }
  platform::log::Info(kTarget, "Loaded settings from args.txt");
  return std::move(*config);
}

std::optional<TrainStreamConfig> LoadArgsFile(const vfs::MarrelVfs& vfs) {
  const auto files = vfs.Files();
  // Searching the listing first keeps a dataset without the file silent; the warnings below are
  // for a file that is listed but can't be used.
  const bool listed = std::any_of(files.begin(), files.end(),
                                  [](const auto& path) { return path.filename() == "args.txt"; });
  if (!listed) return std::nullopt;
  auto reader = vfs.OpenFile("args.txt");
  if (!reader) {
    platform::log::Warn(kTarget, "Failed to open args: {}", reader.error().message());
    return std::nullopt;
  }
  auto text = vfs::ReadAll(**reader);
  if (!text) {
    platform::log::Warn(kTarget, "Failed to read args: {}", text.error().message());
    return std::nullopt;
  }
  if (auto problem = vfs::Utf8Problem(*text)) {
    platform::log::Warn(kTarget, "Failed to read args: {}", "stream did not contain valid UTF-8");
    return std::nullopt;
  }
  return ConfigFromArgsText(*text);
}

std::vector<std::vector<std::string>> ConfigToArgs(const TrainStreamConfig& config) {
  const OptionMap values = ConfigToOptionMap(config);
  // Only differences from these are written, so an option typed at its default value looks the
  // same as one not given.
  const OptionMap defaults = ConfigToOptionMap(TrainStreamConfig::DefaultConfig());
  std::vector<std::vector<std::string>> out;
  for (const auto& [key, value] : values) {
    if (value.is_null()) continue;
    auto d = defaults.find(key);
    if (d != defaults.end() && ConfigValueEq(value, d->second)) continue;
    const std::string flag = "--" + key;
    // A true flag stands alone; false needs its word, as leaving the flag out would bring back a
    // default of true.
    if (value.is_boolean()) {
      out.push_back(value.get<bool>() ? std::vector<std::string>{flag}
                                      : std::vector<std::string>{flag, "false"});
    } else if (value.is_string()) {
      // Joined by "=": a path with blanks, or one that begins with dashes,
      // stays one value.
      out.push_back({flag + "=" + value.get<std::string>()});
    } else if (value.is_array()) {
      std::vector<std::string> tokens = {flag};
      for (const auto& element : value)
        tokens.push_back(element.is_string() ? element.get<std::string>() : element.dump());
      out.push_back(std::move(tokens));
    } else {
      out.push_back({flag, value.dump()});
    }
  }
  return out;
}

TrainStreamConfig MergeConfigs(const TrainStreamConfig& file_config,
                               const TrainStreamConfig& command_line) {
  std::vector<std::string> args;
  for (const auto* config : {&file_config, &command_line}) {
    // An option away from its default in both records is written twice even when the two values
    // are equal.
    for (auto& tokens : ConfigToArgs(*config)) {
      for (auto& token : tokens) args.push_back(std::move(token));
    }
  }
  auto merged = ParseArgsText(args);
  if (!merged) {
    platform::log::Warn(kTarget, "Failed to parse merged config: {}", merged.error());
    return command_line;
  }
  return std::move(*merged);
}

}  // namespace marrel::process::args_file
