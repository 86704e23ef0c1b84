/*
 * Turns the makes, models and ids of cameras into names that can be told apart. Text is read as
 * UTF-8 by one tolerant decoder, which serves both the trimming and the lower-casing.
 * camera_display_name makes one name from a trimmed make and model; camera_labels groups cameras
 * by that name and adds details to groups of more than one until their labels differ.
 */
#include "src/export/report/model/cameras.h"

#include <clocale>
#include <cwctype>
#include <locale.h>

#include <fmt/format.h>

#include <set>

namespace corvane::exports::report::model::cameras {
namespace {

// Decodes one UTF-8 code point at `i` (an invalid byte stands for itself)
// and moves `i` past it.
char32_t NextCodePoint(std::string_view text, std::size_t& i) {
  // The leading one bits of the first byte give the length: 0xC2 starts with 110, so two bytes. A
  // stray continuation byte fits no pattern and counts as one.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
                                     : (lead >> 3) == 0x1E  ? 4 : 1;
  // A sequence cut off by the end of the text is read as its first byte alone, which keeps the
  // loop below inside the text.
  if (i + length > text.size()) length = 1;
  // The mask keeps the payload bits of the first byte. For 0xC2 0xA0 it is 0x7F >> 2 = 0x1F,
  // leaving 2; the loop then makes (2 << 6) | 0x20 = 0xA0.
  char32_t code = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      // Only the first byte is used up, so the bytes after it are decoded afresh by the next
      // calls.
      length = 1;
      code = lead;
      break;
    }
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  i += length;
  return code;
}

// Reverses NextCodePoint for well-formed text. An invalid byte, decoded as itself, comes out as
// two bytes: 0xFF becomes 0xC3 0xBF. ToLower's output is only compared, so this never reaches a
// label.
void AppendUtf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The Unicode White_Space property.
bool IsWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

// One forward pass notes where the first code point that is not white space starts and where the
// last one ends. White space between them stays, and the bytes are copied unchanged, invalid ones
// included.
std::string trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seen = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    if (!IsWhiteSpace(NextCodePoint(text, i))) {
      if (!seen) begin = start;
      seen = true;
      end = i;
    }
  }
  return seen ? std::string(text.substr(begin, end - begin)) : std::string();
}

namespace {

// Lower case by the Unicode case mapping of the C.UTF-8 locale (ASCII only
// where the machine lacks that locale).
std::string ToLower(std::string_view text) {
  // Created once, at the first call, and never freed. A locale object of its own leaves the global
  // locale of the process alone.
  static const locale_t kLocale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char32_t code = NextCodePoint(text, i);
    if (kLocale != locale_t{}) {
      AppendUtf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(code), kLocale)));
    } else {
      AppendUtf8(out, code >= 'A' && code <= 'Z' ? code - 'A' + 'a' : code);
    }
  }
  return out;
}

}  // namespace

std::string camera_display_name(const std::optional<std::string>& make,
                                const std::optional<std::string>& model,
                                std::string_view fallback) {
  const std::string trimmed_make = trim_white_space(make.value_or(""));
  const std::string trimmed_model = trim_white_space(model.value_or(""));
  if (trimmed_make.empty() && trimmed_model.empty()) return trim_white_space(fallback);
  if (trimmed_make.empty()) return trimmed_model;
  if (trimmed_model.empty()) return trimmed_make;
  // The make may stand anywhere in the model: "Acme" with "ACME X1" gives "ACME X1". The empty
  // cases must be handled before this, as an empty make would be found in every model.
  if (ToLower(trimmed_model).find(ToLower(trimmed_make)) != std::string::npos) {
    return trimmed_model;
  }
  return trimmed_make + " " + trimmed_model;
}

std::map<std::uint32_t, std::string> camera_labels(
    const std::vector<common::ChunkCamera>& cameras) {
  // Base labels, and the cameras of each in list order.
  std::vector<std::string> bases;
  // The groups hold positions in the list, not camera ids.
  std::map<std::string, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < cameras.size(); ++i) {
    const common::ChunkCamera& camera = cameras[i];
    std::string base = camera_display_name(camera.camera_make, camera.camera_model_name,
                                           camera.camera_make_model);
    if (base.empty()) base = fmt::format("Camera {}", camera.camera_id);
    groups[base].push_back(i);
    bases.push_back(std::move(base));
  }

  // Details a camera lacks are skipped, so a label can equal the bare name at levels 1 and 2;
  // level 3 always has the size.
  const auto detailed = [&](std::size_t i, int level) {
    const common::ChunkCamera& camera = cameras[i];
    std::vector<std::string> parts;
    if (camera.camera_serial_number) parts.push_back("#" + *camera.camera_serial_number);
    if (level >= 2 && camera.lens_model) parts.push_back(*camera.lens_model);
    if (level >= 3) parts.push_back(fmt::format("{} \u00d7 {}", camera.width, camera.height));
    if (parts.empty()) return bases[i];
    return fmt::format("{} ({})", bases[i], fmt::join(parts, ", "));
  };

  std::map<std::uint32_t, std::string> labels;
  for (const auto& [base, members] : groups) {
    if (members.size() == 1) {
      labels[cameras[members.front()].camera_id] = base;
      continue;
    }
    bool separated = false;
    for (int level = 1; level <= 3 && !separated; ++level) {
      std::set<std::string> seen;
      std::vector<std::string> level_labels;
      for (std::size_t i : members) {
        level_labels.push_back(detailed(i, level));
        seen.insert(level_labels.back());
      }
      // All labels of the group must differ. For serial numbers 1, 1 and 2 the set holds two
      // labels for three cameras, so the whole group moves on to the next level.
      if (seen.size() < members.size()) continue;
      separated = true;
      for (std::size_t k = 0; k < members.size(); ++k) {
        labels[cameras[members[k]].camera_id] = level_labels[k];
      }
    }
    if (separated) continue;
    // These cameras agree in too many details, so the id alone tells them apart. Ids must be
    // unique in the list, and the map keeps one label per id.
    for (std::size_t i : members) {
      labels[cameras[i].camera_id] =
          fmt::format("{} \u00b7 Camera {}", detailed(i, 3), cameras[i].camera_id);
    }
  }
  return labels;
}

}  // namespace corvane::exports::report::model::cameras
