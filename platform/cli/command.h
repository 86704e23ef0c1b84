// A small command-line parser for the trainer.
//
// A Command holds argument definitions, each read back by its id:
//   - positional arguments (value name shown in usage and help);
//   - value options "--long-name VALUE" or "--long-name=VALUE";
//   - flags "--long-name" (no value; present means true).
// Long options only, plus the built-ins -h/--help and -V/--version. Each
// option may be given at most once, unless it appends: such an option takes
// a fixed number of values per occurrence (as one comma-separated token or as
// that many tokens) and each occurrence appends them. "--" ends the options.
// Defaults are stored as text and parsed like input.
//
// Values are typed: an argument's parser turns text into one value of its
// type, and reading it back with another type is a defect of the definitions,
// an internal fault "Mismatch between definition and access of `{id}`. {why}".
//
// Parse() returns the matches or a ParseError; Render() gives the error text
// with the usage, which callers print after "error: ".
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "platform/cli/values.h"

namespace platform::cli {

// Turns one value text into a value, or gives the reason it is refused.
using ValueParser = std::function<std::expected<std::any, std::string>(std::string_view)>;

struct Arg {
  enum class Kind { kPositional, kValue, kFlag };

  std::string id;
  Kind kind = Kind::kValue;
  std::string long_name;   // without the dashes; empty for positionals
  std::string value_name;  // e.g. "PATH", "SH_DEGREE"
  std::string help;
  std::string heading;  // empty: the default section
  bool required = false;
  std::optional<std::string> default_text;
  std::vector<std::string> possible_values;  // shown in help
  ValueParser parser;
  const std::type_info* type = nullptr;  // the type `parser` produces
  // Values per occurrence for an appending option; 0: a single-use option.
  uint32_t append_count = 0;

  // Display form in messages: "--gpu INDEX", "--invert-masks", "PATH".
  std::string Display() const;
};

// Builders for the common kinds. `parse` returns T or a reason.
template <typename T>
Arg ValueArg(std::string id, std::function<Parsed<T>(std::string_view)> parse) {
  Arg arg;
  arg.id = std::move(id);
  arg.kind = Arg::Kind::kValue;
  arg.type = &typeid(T);
  arg.parser = [parse = std::move(parse)](std::string_view text)
      -> std::expected<std::any, std::string> {
    auto value = parse(text);
    if (!value) return std::unexpected(value.error());
    return std::any(std::move(*value));
  };
  return arg;
}
Arg FlagArg(std::string id);
// A value that must be one of `choices`; its value is the choice's index.
Arg ChoiceArg(std::string id, std::vector<std::string> choices);

// Gives `arg` the conventional names of the trainer's options: long name the
// id with "_" turned into "-", value name the id in upper case; and its help
// heading, help text and default text.
Arg Named(Arg arg, std::string heading, std::string help,
          std::optional<std::string> default_text = std::nullopt);

// An integer read as signed 64-bit text that must lie in [min, max]; the
// reason otherwise is "{v} is outside the range {min} to {max}".
std::function<Parsed<uint32_t>(std::string_view)> RangedU32(uint32_t min, uint32_t max);

struct ParseError {
  enum class Kind {
    kDisplayHelp,     // help requested
    kDisplayVersion,  // version requested
    kHelpOnNoArgs,    // no argument at all: show the help as an error
    kUsage,           // any other usage error
    kMissingArgument,
  };
  Kind kind;
  std::string message;  // the help or version text for the display kinds
};

class Matches {
 public:
  // Takes the single value of `id` (nullopt when absent). Faults when T is
  // not the definition's type or when `id` is not defined.
  template <typename T>
  std::optional<T> Take(const std::string& id) {
    auto values = TakeAny(id, typeid(T));
    if (values.empty()) return std::nullopt;
    return std::any_cast<T>(std::move(values.front()));
  }
  // Takes every value of an appending option, in order.
  template <typename T>
  std::vector<T> TakeAll(const std::string& id) {
    std::vector<T> out;
    for (auto& v : TakeAny(id, typeid(T))) out.push_back(std::any_cast<T>(std::move(v)));
    return out;
  }
  // Takes a value that must be present; otherwise the missing-argument error
  // "the following required argument was not provided: {id}".
  template <typename T>
  std::expected<T, ParseError> TakeRequired(const std::string& id) {
    auto value = Take<T>(id);
    if (!value) return std::unexpected(MissingArgument(id));
    return std::move(*value);
  }
  bool Contains(const std::string& id) const { return values_.count(id) != 0; }

  static ParseError MissingArgument(const std::string& name);

 private:
  friend class Command;
  std::vector<std::any> TakeAny(const std::string& id, const std::type_info& type);
  struct Entry {
    const std::type_info* type;
    std::vector<std::any> values;
  };
  std::map<std::string, const std::type_info*> types_;
  std::map<std::string, Entry> values_;
};

// Reads a record's fields from matches in order, keeping the first error:
//   FieldReader r(matches); r.Required(c.a, "a"); r.Optional(c.b, "b");
//   if (auto e = r.error()) return std::unexpected(*e);
class FieldReader {
 public:
  explicit FieldReader(Matches& matches) : matches_(matches) {}
  template <typename T>
  void Required(T& field, const std::string& id) {
    if (error_) return;
    auto value = matches_.TakeRequired<T>(id);
    if (value) {
      field = std::move(*value);
    } else {
      error_ = value.error();
    }
  }
  template <typename T>
  void Optional(std::optional<T>& field, const std::string& id) {
    if (!error_) field = matches_.Take<T>(id);
  }
  template <typename T>
  void All(std::vector<T>& field, const std::string& id) {
    if (!error_) field = matches_.TakeAll<T>(id);
  }
  const std::optional<ParseError>& error() const { return error_; }

 private:
  Matches& matches_;
  std::optional<ParseError> error_;
};

class Command {
 public:
  explicit Command(std::string name) : name_(std::move(name)) {}

  Command& Add(Arg arg);
  // A named group of ids; it constrains nothing, but its name shares the id
  // space with the arguments.
  Command& Group(std::string name, std::vector<std::string> members);
  Command& Version(std::string version) {
    version_ = std::move(version);
    return *this;
  }
  Command& About(std::string about) {
    about_ = std::move(about);
    return *this;
  }
  Command& HelpOnNoArgs(bool on = true) {
    help_on_no_args_ = on;
    return *this;
  }

  const std::string& name() const { return name_; }
  const std::vector<Arg>& args() const { return args_; }

  // `argv[0]` is the program's name and is skipped.
  std::expected<Matches, ParseError> Parse(std::span<const std::string> argv) const;

  // "Usage: NAME [OPTIONS] POSITIONALS..."
  std::string Usage() const;
  std::string Help() const;
  // "{name} {version}"
  std::string VersionText() const { return name_ + " " + version_; }
  // The error message, a blank line and the usage; the help itself for the
  // display kinds.
  std::string Render(const ParseError& error) const;

 private:
  const Arg* FindLong(std::string_view name) const;

  std::string name_;
  std::string version_;
  std::string about_;
  bool help_on_no_args_ = false;
  std::vector<Arg> args_;
  std::vector<std::string> groups_;
};

}  // namespace platform::cli
