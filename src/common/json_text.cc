/*
 * Builds JSON text by appending to one string, while a stack of open containers decides where
 * commas and line breaks go. Scalars and container openings first pass through BeginValue, which
 * separates array elements; Key does the same for object members, so a member's value adds nothing
 * in front of itself. A value tree is printed by walking it through those same calls, so both
 * routes give the same text. Numbers and strings are formatted by free functions that know nothing
 * of the stack. The UTF-8 check and repair stand apart: the printer calls neither.
 */
#include "src/common/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace corvane::common {
namespace {

// Appends the decimal digits of an integer.
template <typename Integer>
void AppendInteger(std::string& out, Integer value) {
  // The longest 64-bit values, -9223372036854775808 and 18446744073709551615, take 20 characters,
  // so the conversion cannot run out of room and its error code is not looked at.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  out.append(buffer, result.ptr);
}

}  // namespace

// `depth` is the number of containers open around the new line; a member of the outermost object
// gets depth 1 and two blanks.
void JsonPrinter::NewLine(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

// Runs before the value's own text and, for a container, before that container is pushed, because
// it looks at the enclosing one. In [1,2] the first element only sets `filled`; the second finds
// it set and writes the comma.
void JsonPrinter::BeginValue() {
  if (open_.empty() || open_.back().object) return;  // a member's value follows its key
  Open& array = open_.back();
  if (array.filled) out_.push_back(',');
  array.filled = true;
  if (layout_ == JsonLayout::kIndented) NewLine(open_.size());
}

// Needs an open container, since back() on an empty stack is undefined. The entry is popped before
// the line break, so the bracket lines up with the line that opened it, and an empty container
// stays "[]" or "{}" in both layouts.
void JsonPrinter::Close(char bracket) {
  const bool filled = open_.back().filled;
  open_.pop_back();
  if (filled && layout_ == JsonLayout::kIndented) NewLine(open_.size());
  out_.push_back(bracket);
}

void JsonPrinter::Null() {
  BeginValue();
  out_ += "null";
}

void JsonPrinter::Bool(bool value) {
  BeginValue();
  out_ += value ? "true" : "false";
}

void JsonPrinter::Integer(std::int64_t value) {
  BeginValue();
  AppendInteger(out_, value);
}

void JsonPrinter::Unsigned(std::uint64_t value) {
  BeginValue();
  AppendInteger(out_, value);
}

void JsonPrinter::Number(double value) {
  BeginValue();
  AppendNumber(out_, value, exponent_);
}

void JsonPrinter::String(std::string_view text) {
  BeginValue();
  AppendJsonString(out_, text);
}

void JsonPrinter::BeginObject() {
  BeginValue();
  out_.push_back('{');
  open_.push_back({.object = true, .filled = false});
}

// The innermost open container must be an object; this is not checked. Marking it filled here is
// what lets BeginValue skip members altogether.
void JsonPrinter::Key(std::string_view key) {
  Open& object = open_.back();
  if (object.filled) out_.push_back(',');
  object.filled = true;
  const bool indented = layout_ == JsonLayout::kIndented;
  if (indented) NewLine(open_.size());
  AppendJsonString(out_, key);
  out_ += indented ? ": " : ":";
}

void JsonPrinter::EndObject() { Close('}'); }

void JsonPrinter::BeginArray() {
  BeginValue();
  out_.push_back('[');
  open_.push_back({.object = false, .filled = false});
}

void JsonPrinter::EndArray() { Close(']'); }

// Recurses once per nesting level, so the depth of the tree is also the depth of the call stack.
// Both tree types share one value_t, so the same case labels serve the two instantiations.
template <typename Json>
void JsonPrinter::PrintTree(const Json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      Null();
      return;
    case nlohmann::json::value_t::boolean:
      Bool(value.template get<bool>());
      return;
    case nlohmann::json::value_t::number_integer:
      Integer(value.template get<std::int64_t>());
      return;
    // Kept apart from the signed case so that values above the int64 maximum, such as
    // 18446744073709551615, keep their digits.
    case nlohmann::json::value_t::number_unsigned:
      Unsigned(value.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      Number(value.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      String(value.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::binary:
      // Value trees of this program never hold binary data; write the bytes
      // as an array of numbers on one line, as the library would.
      BeginValue();
      // Written by hand rather than through BeginArray, so no container is pushed and the indented
      // layout adds no line breaks between the bytes.
      out_.push_back('[');
      for (size_t i = 0; i < value.get_binary().size(); ++i) {
        if (i > 0) out_.push_back(',');
        AppendInteger(out_, value.get_binary()[i]);
      }
      out_.push_back(']');
      return;
    case nlohmann::json::value_t::array:
      BeginArray();
      for (const Json& element : value) PrintTree(element);
      EndArray();
      return;
    case nlohmann::json::value_t::object:
      BeginObject();
      for (auto it = value.begin(); it != value.end(); ++it) {
        Key(it.key());
        PrintTree(it.value());
      }
      EndObject();
      return;
  }
}

void JsonPrinter::Value(const nlohmann::ordered_json& value) { PrintTree(value); }
void JsonPrinter::Value(const nlohmann::json& value) { PrintTree(value); }

// A moved-from string has unspecified content, hence the clear. Containers still open are
// forgotten too, while layout and exponent sign stay for the next text.
std::string JsonPrinter::Take() {
  std::string text = std::move(out_);
  out_.clear();
  open_.clear();
  return text;
}

std::string PrintJson(const nlohmann::ordered_json& value, JsonLayout layout) {
  JsonPrinter printer(layout);
  printer.Value(value);
  return printer.Take();
}

std::string PrintJson(const nlohmann::json& value, JsonLayout layout) {
  JsonPrinter printer(layout);
  printer.Value(value);
  return printer.Take();
}

std::string FormatNumber(double value) {
  std::string out;
  AppendNumber(out, value);
  return out;
}

// Splits off the sign, takes digits and exponent from the scientific form and lays them out anew.
// 123456.789 arrives as 1.23456789e+05, which gives the digits 123456789 and the exponent 5.
void AppendNumber(std::string& out, double value, ExponentSign exponent_sign) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The sign bit is tested rather than value < 0, because -0.0 compares equal to zero and would
  // lose its sign.
  if (std::signbit(value)) {
    out.push_back('-');
    value = -value;
  }
  if (value == 0.0) {
    out += "0.0";
    return;
  }

  // The shortest round-trip digits in scientific form: "d.ddde[+-]xx".
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value,
                                    std::chars_format::scientific);
  const char* const e = std::find(buffer, result.ptr, 'e');
  // A double's shortest round-trip form has at most 17 significant digits, so they fit.
  char digits[32];
  size_t count = 0;
  for (const char* c = buffer; c != e; ++c) {
    if (*c != '.') digits[count++] = *c;
  }
  const char* exponent_text = e + 1;
  const bool negative_exponent = *exponent_text == '-';
  // from_chars accepts no leading plus, so the sign is read and skipped by hand.
  if (*exponent_text == '-' || *exponent_text == '+') ++exponent_text;
  int exponent = 0;
  std::from_chars(exponent_text, result.ptr, exponent);
  if (negative_exponent) exponent = -exponent;

  if (exponent >= -5 && exponent <= 15) {
    // Used only from exponent 0 up; for -2 and below the cast would wrap to a huge number, and the
    // first branch does not read it.
    const auto whole = static_cast<size_t>(exponent + 1);  // digits before the point
    // 0.000012 has digits 12 and exponent -5: "0.", four zeros, then 12. In the next branch 100.0
    // has digit 1 and whole 3, so two zeros and ".0" follow. In the last, 123456.789 is cut after
    // six digits.
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out.append(digits, count);
    } else if (count <= whole) {
      out.append(digits, count);
      out.append(whole - count, '0');
      out += ".0";
    } else {
      out.append(digits, whole);
      out.push_back('.');
      out.append(digits + whole, count - whole);
    }
    return;
  }
  out.push_back(digits[0]);
  if (count > 1) {
    out.push_back('.');
    out.append(digits + 1, count - 1);
  }
  // A minus is written whatever `exponent_sign` says. Going through the parsed integer also drops
  // the zero padding of to_chars: 1.5e-07 becomes 1.5e-7.
  out += negative_exponent ? "e-" : exponent_sign == ExponentSign::kPlus ? "e+" : "e";
  AppendInteger(out, exponent < 0 ? -exponent : exponent);
}

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Bytes that need no escape are copied in runs.
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative, fall below 0x20 and be escaped
    // by mistake.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    // `run` marks the first byte not yet copied; two escapes side by side make this an empty
    // append.
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      // Only control characters below 0x20 get here, so the first two hex digits are always 00;
      // 0x1b ends in "1b".
      default:
        out += "\\u00";
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0xF]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

// Decodes each sequence to its code point and then judges the number, so one range test covers
// overlong forms, surrogates and too large values.
bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    int length = 0;
    std::uint32_t code = 0;
    if ((lead & 0xE0) == 0xC0) {
      length = 2;
      code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;
    }
    // Must come before the loop, which reads the following bytes without checking the end of the
    // text.
    if (i + static_cast<size_t>(length) > text.size()) return false;
    for (int k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Indexed by sequence length, the first two entries being fillers. C0 AF decodes to 0x2F,
    // which is below 0x80 and therefore overlong.
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += static_cast<size_t>(length);
  }
  return true;
}

std::string ToValidUtf8Lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // The length of the sequence and the range of its second byte, which
    // rules out overlong forms, surrogates and code points past U+10FFFF.
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0, C1, F5 and above, and stray continuation bytes match no branch; `length` stays 0 and the
    // byte is replaced by itself.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    // Counts the bytes accepted so far, the lead included. It is at least 1, so the outer loop
    // always advances, and a byte that does not fit is looked at again as a possible lead.
    size_t valid = 1;
    while (length > 0 && valid < length && i + valid < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + valid]);
      const bool ok = valid == 1 ? next >= low && next <= high : (next & 0xC0) == 0x80;
      if (!ok) break;
      ++valid;
    }
    if (length > 0 && valid == length) {
      out.append(text.substr(i, length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += valid;
  }
  return out;
}

}  // namespace corvane::common
