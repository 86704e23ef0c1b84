// JSON text of value trees, printed in this program's own format.
//
// Every JSON text the back end sends to the front end or writes to its files
// goes through these printers, never through the JSON library's own dump:
// the front end and stored projects expect one number format.
//
// Numbers: an integer is written exactly as its digits (also above 2^53); a
// double is written with the shortest digits that read back to the same
// value, in plain notation when 1e-5 <= |x| < 1e16 with ".0" for an integral
// value ("100.0", "0.00001"), otherwise as a mantissa and a signed exponent
// ("1e+16", "1.5e-7", "2.5e+300"); a NaN or an infinity is written as null.
// Strings: quotation mark, reverse solidus and the control characters
// U+0000 to U+001F are escaped (\b \t \n \f \r, the others as \u00xx in lower
// case); every other byte, the solidus and non-ASCII text included, is
// written as it is.
// The report's data file alone writes a positive exponent without its "+"
// ("1e16"), through `ExponentSign::kBare`.
// Objects keep the key order of the tree: declaration order for an
// nlohmann::ordered_json, byte order for an nlohmann::json.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::common {

enum class JsonLayout {
  kCompact,   // no blank or line break anywhere
  kIndented,  // one member or element per line, indented by two blanks
};

// Prints JSON text piece by piece, in the format above, without building a
// value tree first. Values, members and elements are given in order:
//   BeginObject(); Key("a"); Number(1.0); Key("b"); BeginArray(); Null();
//   EndArray(); EndObject();
// Separators and indentation follow from the open containers. The caller
// keeps the calls well nested and gives every member its key.
// How a double's positive exponent is written: "1e+16" or "1e16".
enum class ExponentSign { kPlus, kBare };

class JsonPrinter {
 public:
  explicit JsonPrinter(JsonLayout layout = JsonLayout::kCompact,
                       ExponentSign exponent = ExponentSign::kPlus)
      : layout_(layout), exponent_(exponent) {}

  void Null();
  void Bool(bool value);
  void Integer(std::int64_t value);
  void Unsigned(std::uint64_t value);
  void Number(double value);  // FormatNumber's form
  void String(std::string_view text);
  // A whole value tree.
  void Value(const nlohmann::ordered_json& value);
  void Value(const nlohmann::json& value);

  void BeginObject();
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  void EndArray();

  // The text printed so far; the printer is left empty.
  std::string Take();

 private:
  // Opens a value: the separator and line break of an array element.
  void BeginValue();
  void Close(char bracket);
  void NewLine(std::size_t depth);
  template <typename Json>
  void PrintTree(const Json& value);

  JsonLayout layout_;
  ExponentSign exponent_;
  std::string out_;
  // One entry per open container: whether it is an object, and whether it
  // has a member or element yet.
  struct Open {
    bool object;
    bool filled;
  };
  std::vector<Open> open_;
};

// The text of `value`.
std::string PrintJson(const nlohmann::ordered_json& value, JsonLayout layout = JsonLayout::kCompact);
std::string PrintJson(const nlohmann::json& value, JsonLayout layout = JsonLayout::kCompact);

// The written form of a double ("null" when it is not finite).
std::string FormatNumber(double value);
// Appends FormatNumber(value) to `out`, its positive exponent signed as
// `exponent` says.
void AppendNumber(std::string& out, double value, ExponentSign exponent = ExponentSign::kPlus);

// Appends `text` as a quoted, escaped JSON string.
void AppendJsonString(std::string& out, std::string_view text);

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool IsValidUtf8(std::string_view text);
// The text with every maximal invalid UTF-8 sequence replaced by U+FFFD.
std::string ToValidUtf8Lossy(std::string_view text);

}  // namespace corvane::common
