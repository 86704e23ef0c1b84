/*
 * Turns an argument list into typed values, driven by a table of Arg definitions, and builds the
 * matching usage and help text. Parsing takes two passes: the first walks the tokens and collects
 * raw text per id, the second walks the definitions, fills in defaults and runs the parsers. The
 * resulting Matches hands values out by id and compares the requested type with the defined one.
 * Bad input comes back as a ParseError, whereas duplicate ids and mismatched reads go to
 * marrel::Fault. Arguments must be added before parsing.
 */
#include "platform/cli/command.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <set>

#include "crates/marrel-error/error.h"

namespace platform::cli {
namespace {

// The demangled name is allocated with malloc, hence std::free as the deleter. If demangling
// fails, the mangled name is used.
std::string TypeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

ParseError UsageError(std::string message) { return {ParseError::Kind::kUsage, std::move(message)}; }

// Gives one part more than there are commas, so "1,,3" yields an empty middle part and empty text
// yields one empty part. The parts are views into `text`, which must outlive them.
std::vector<std::string_view> SplitCommas(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return parts;
}

}  // namespace

std::string Arg::Display() const {
  if (kind == Kind::kPositional) return value_name;
  if (kind == Kind::kFlag) return "--" + long_name;
  return "--" + long_name + " " + value_name;
}

Arg FlagArg(std::string id) {
  Arg arg;
  arg.id = std::move(id);
  arg.kind = Arg::Kind::kFlag;
  arg.type = &typeid(bool);
  // With a default, an absent flag still reads back as false instead of as missing.
  arg.default_text = "false";
  arg.parser = [](std::string_view text) -> std::expected<std::any, std::string> {
    if (text == "true") return std::any(true);
    if (text == "false") return std::any(false);
    return std::unexpected("possible values are true, false");
  };
  return arg;
}

Arg ChoiceArg(std::string id, std::vector<std::string> choices) {
  Arg arg;
  arg.id = std::move(id);
  arg.kind = Arg::Kind::kValue;
  arg.type = &typeid(size_t);
  // The list is copied here because the parser below keeps its own copy, which stays valid however
  // the Arg is moved.
  arg.possible_values = choices;
  arg.parser = [choices](std::string_view text) -> std::expected<std::any, std::string> {
    for (size_t i = 0; i < choices.size(); ++i)
      if (choices[i] == text) return std::any(i);
    return std::unexpected(
        fmt::format("possible values are {}", fmt::join(choices, ", ")));
  };
  return arg;
}

// For example, id "sh_degree" becomes "--sh-degree SH_DEGREE".
Arg Named(Arg arg, std::string heading, std::string help,
          std::optional<std::string> default_text) {
  arg.long_name = arg.id;
  arg.value_name = arg.id;
  for (char& c : arg.long_name)
    if (c == '_') c = '-';
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : arg.value_name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  arg.heading = std::move(heading);
  arg.help = std::move(help);
  // Without an argument here the builder's own default stays, such as the "false" of a flag.
  if (default_text) arg.default_text = std::move(default_text);
  return arg;
}

std::function<Parsed<uint32_t>(std::string_view)> RangedU32(uint32_t min, uint32_t max) {
  return [min, max](std::string_view text) -> Parsed<uint32_t> {
    auto value = ParseI64(text);
    if (!value) return std::unexpected(value.error());
    // The check runs before narrowing, so 4294967296 is refused instead of wrapping to 0.
    if (*value < min || *value > max)
      return std::unexpected(fmt::format("{} is outside the range {} to {}", *value, min, max));
    return static_cast<uint32_t>(*value);
  };
}

// Parse() passes the display form, such as "--gpu INDEX", while TakeRequired() passes the bare id.
ParseError Matches::MissingArgument(const std::string& name) {
  return {ParseError::Kind::kMissingArgument,
          "the following required argument was not provided: " + name};
}

// The definition is checked before the value, so a wrong id or type faults even when the user left
// the option out.
std::vector<std::any> Matches::TakeAny(const std::string& id, const std::type_info& type) {
  auto defined = types_.find(id);
  if (defined == types_.end()) {
    marrel::Fault(fmt::format("Mismatch between definition and access of `{}`. {}", id,
                              "Unknown argument or group id"));
  }
  if (*defined->second != type) {
    marrel::Fault(fmt::format("Mismatch between definition and access of `{}`. "
                              "Could not downcast to {}, need to downcast to {}",
                              id, TypeName(type), TypeName(*defined->second)));
  }
  auto it = values_.find(id);
  if (it == values_.end()) return {};
  std::vector<std::any> values = std::move(it->second.values);
  // Taking consumes the entry: a second read finds nothing, and Contains() turns false.
  values_.erase(it);
  return values;
}

Command& Command::Add(Arg arg) {
  for (const auto& existing : args_) {
    if (existing.id == arg.id) marrel::Fault("Command " + name_ + ": duplicate id " + arg.id);
  }
  args_.push_back(std::move(arg));
  return *this;
}

Command& Command::Group(std::string name, std::vector<std::string> members) {
  for (const auto& arg : args_) {
    if (arg.id == name) marrel::Fault("Command " + name_ + ": group name taken: " + name);
  }
  (void)members;  // groups constrain nothing
  groups_.push_back(std::move(name));
  return *this;
}

// Positionals are skipped by kind because Named() gives them a long name too. The pointer refers
// into `args_`, so a later Add() may invalidate it.
const Arg* Command::FindLong(std::string_view name) const {
  for (const auto& arg : args_)
    if (arg.kind != Arg::Kind::kPositional && arg.long_name == name) return &arg;
  return nullptr;
}

// The first error ends the parse. Tokens are judged left to right, so "--help" wins only over
// mistakes that come after it, and over missing or invalid values, which the second pass finds.
std::expected<Matches, ParseError> Command::Parse(std::span<const std::string> argv) const {
  // subspan(1) on an empty span is undefined, hence the test.
  const std::span<const std::string> tokens = argv.empty() ? argv : argv.subspan(1);
  if (tokens.empty() && help_on_no_args_) return std::unexpected(ParseError{ParseError::Kind::kHelpOnNoArgs, Help()});

  // Raw value texts per id, in order, and the occurrence count.
  std::map<std::string, std::vector<std::string>> given;
  std::vector<const Arg*> positionals;
  for (const auto& arg : args_)
    if (arg.kind == Arg::Kind::kPositional) positionals.push_back(&arg);
  size_t next_positional = 0;
  bool options_ended = false;

  auto add_positional = [&](const std::string& token) -> std::optional<ParseError> {
    if (next_positional >= positionals.size())
      return UsageError(fmt::format("unexpected argument '{}'", token));
    given[positionals[next_positional++]->id].push_back(token);
    return std::nullopt;
  };

  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    // A lone "-" and an empty token count as positionals; testing for empty first keeps token[0]
    // valid.
    if (options_ended || token == "-" || token.empty() || token[0] != '-') {
      if (auto error = add_positional(token)) return std::unexpected(*error);
      continue;
    }
    if (token == "--") {
      options_ended = true;
      continue;
    }
    if (token == "-h" || token == "--help")
      return std::unexpected(ParseError{ParseError::Kind::kDisplayHelp, Help()});
    // Without a version text these fall through: "-V" becomes an unknown option, and "--version"
    // is looked up like any other long name.
    if ((token == "-V" || token == "--version") && !version_.empty())
      return std::unexpected(ParseError{ParseError::Kind::kDisplayVersion, VersionText()});
    if (token.rfind("--", 0) != 0) return std::unexpected(UsageError(fmt::format("unknown option '{}'", token)));

    // Only the first "=" splits, so "--name=a=b" gives the value "a=b".
    const size_t eq = token.find('=');
    const std::string name = token.substr(0, eq);
    const Arg* arg = FindLong(std::string_view(name).substr(2));
    if (!arg) return std::unexpected(UsageError(fmt::format("unknown option '{}'", name)));
    auto& texts = given[arg->id];
    // Flags have an append count of 0 as well, so repeating one is refused.
    if (!texts.empty() && arg->append_count == 0)
      return std::unexpected(UsageError(fmt::format("option '{}' given more than once", name)));
    if (arg->kind == Arg::Kind::kFlag) {
      if (eq != std::string::npos)
        return std::unexpected(UsageError(fmt::format("option '{}' takes no value", name)));
      texts.push_back("true");
      continue;
    }
    // The first value: joined by "=" or the next token (not an option).
    std::string first;
    // Only a leading "--" stops the next token from being the value, so "--offset -5" works. A
    // value that itself starts with "--" must be joined by "=".
    if (eq != std::string::npos) {
      first = token.substr(eq + 1);
    } else if (i + 1 < tokens.size() && tokens[i + 1].rfind("--", 0) != 0) {
      first = tokens[++i];
    } else {
      return std::unexpected(UsageError(fmt::format("option '{}' needs a value", name)));
    }
    if (arg->append_count == 0) {
      texts.push_back(first);
      continue;
    }
    // An appending option: one comma-separated token, or one value per token.
    std::vector<std::string> values;
    for (auto part : SplitCommas(first)) values.emplace_back(part);
    // With a count of 3, "1,2,3" is complete after the split, while "1 2 3" takes two more tokens
    // here. The joined form "--v=1 2 3" takes none and fails below with one value.
    if (values.size() == 1 && eq == std::string::npos) {
      while (values.size() < arg->append_count && i + 1 < tokens.size() &&
             tokens[i + 1].rfind("--", 0) != 0 && tokens[i + 1].find(',') == std::string::npos)
        values.push_back(tokens[++i]);
    }
    if (values.size() != arg->append_count) {
      return std::unexpected(UsageError(fmt::format(
          "invalid value '{}' for '{}': {} values are needed, got {}", first, arg->Display(),
          arg->append_count, values.size())));
    }
    // Occurrences are flattened into one list; a reader regroups them by the append count.
    texts.insert(texts.end(), values.begin(), values.end());
  }

  Matches matches;
  for (const auto& arg : args_) {
    // Recorded even for absent arguments, so that TakeAny() can tell "not given" from "not
    // defined".
    matches.types_[arg.id] = arg.type;
    auto it = given.find(arg.id);
    std::vector<std::string> texts;
    if (it != given.end()) {
      texts = it->second;
    } else if (arg.default_text) {
      // A default is split at commas like input, but its number of values is not checked.
      if (arg.append_count > 0) {
        for (auto part : SplitCommas(*arg.default_text)) texts.emplace_back(part);
      } else {
        texts.push_back(*arg.default_text);
      }
    } else if (arg.required) {
      // Reached only without a default, so a default makes `required` ineffective here.
      return std::unexpected(Matches::MissingArgument(arg.Display()));
    } else {
      continue;
    }
    Matches::Entry entry{arg.type, {}};
    for (const auto& text : texts) {
      // Parsers run in definition order, which decides which of several invalid values is
      // reported.
      auto value = arg.parser(text);
      if (!value) {
        return std::unexpected(UsageError(
            fmt::format("invalid value '{}' for '{}': {}", text, arg.Display(), value.error())));
      }
      entry.values.push_back(std::move(*value));
    }
    matches.values_[arg.id] = std::move(entry);
  }
  // The void type matches no readable value type, so reading a group by its name faults as a type
  // mismatch.
  for (const auto& group : groups_) matches.types_[group] = &typeid(void);
  return matches;
}

std::string Command::Usage() const {
  std::string usage = "Usage: " + name_ + " [OPTIONS]";
  for (const auto& arg : args_) {
    if (arg.kind != Arg::Kind::kPositional) continue;
    usage += arg.required ? " " + arg.value_name : " [" + arg.value_name + "]";
  }
  return usage;
}

std::string Command::Help() const {
  auto entry = [](std::string head, const std::string& help, const Arg* arg) {
    std::string text = "  " + head;
    std::string detail = help;
    auto append = [&](const std::string& part) {
      if (!detail.empty()) detail += " ";
      detail += part;
    };
    if (arg && arg->default_text) append("[default: " + *arg->default_text + "]");
    if (arg && !arg->possible_values.empty())
      append(fmt::format("[possible values: {}]", fmt::join(arg->possible_values, ", ")));
    if (!detail.empty()) text += "\n      " + detail;
    return text + "\n";
  };
  std::string arguments, options;
  // Keeps the headings in order of first use, since the map would sort them by name.
  std::vector<std::string> headings;
  std::map<std::string, std::string> sections;
  for (const auto& arg : args_) {
    if (arg.kind == Arg::Kind::kPositional) {
      arguments += entry(arg.value_name, arg.help, &arg);
      continue;
    }
    std::string head = "--" + arg.long_name;
    if (arg.kind == Arg::Kind::kValue) head += " " + arg.value_name;
    if (arg.heading.empty()) {
      options += entry(head, arg.help, &arg);
    } else {
      // Must come before the next line, whose operator[] creates the section.
      if (!sections.count(arg.heading)) headings.push_back(arg.heading);
      sections[arg.heading] += entry(head, arg.help, &arg);
    }
  }
  options += entry("-h, --help", "Print this help and exit", nullptr);
  if (!version_.empty()) options += entry("-V, --version", "Print the version and exit", nullptr);

  std::string help;
  if (!about_.empty()) help += about_ + "\n\n";
  help += Usage() + "\n";
  if (!arguments.empty()) help += "\nArguments:\n" + arguments;
  help += "\nOptions:\n" + options;
  for (const auto& heading : headings) help += "\n" + heading + ":\n" + sections[heading];
  return help;
}

// Help and version texts are complete as they stand; only real errors get the usage line added.
std::string Command::Render(const ParseError& error) const {
  switch (error.kind) {
    case ParseError::Kind::kDisplayHelp:
    case ParseError::Kind::kDisplayVersion:
    case ParseError::Kind::kHelpOnNoArgs:
      return error.message;
    case ParseError::Kind::kUsage:
    case ParseError::Kind::kMissingArgument:
      break;
  }
  return error.message + "\n\n" + Usage();
}

}  // namespace platform::cli
