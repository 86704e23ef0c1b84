/*
 * Turns SRT subtitle text into telemetry entries and finds the entry nearest to a time in the
 * video. parse_srt walks the text line by line, takes a readable time line as the start of a block
 * and hands the lines collected under it to parse_srt_block, which reads bracketed fields first
 * and line fields second. Both forms reach the entry's members through a Field value and Slot. The
 * functions share no state.
 */
#include "src/add_chunk/dji_srt_parser.h"

#include <cctype>
#include <cmath>
#include <string>
#include <system_error>
#include <utility>

#include "src/common/number_text.h"
#include "src/common/unicode_space.h"

namespace corvane::add_chunk::dji_srt_parser {
namespace {

namespace fs = std::filesystem;
using common::TrimUnicodeSpace;

// Changes only the bytes A to Z, whatever the locale, so multi-byte UTF-8 characters pass through
// whole.
std::string LowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The longest run of digits, ".", "+" and "-" at the start, as a number.
std::optional<double> LeadingNumber(std::string_view value) {
  // A sign counts at any place in the run, so "1-2" reaches ParseDecimal whole; an exponent does
  // not, so "1e5" is read as 1.
  std::size_t end = 0;
  while (end < value.size() && (std::isdigit(static_cast<unsigned char>(value[end])) ||
                                value[end] == '.' || value[end] == '+' || value[end] == '-')) {
    ++end;
  }
  if (end == 0) return std::nullopt;
  return common::ParseDecimal(value.substr(0, end));
}

// The real fields index the arrays in parse_srt_block and kNone, being last, is their size, so a
// new field belongs before it.
enum Field { kLatitude, kLongitude, kAltitude, kFocal, kNone };

// kNone would end up at focal_len through the default case, so callers must filter it out first.
std::optional<double>& Slot(SrtEntry& entry, Field field) {
  switch (field) {
    case kLatitude: return entry.latitude;
    case kLongitude: return entry.longitude;
    case kAltitude: return entry.altitude;
    default: return entry.focal_len;
  }
}

// Expects a trimmed, lower-cased key and matches it whole, so "rel_alt" gives kNone.
Field BracketField(std::string_view key) {
  if (key == "latitude") return kLatitude;
  if (key == "longitude") return kLongitude;
  if (key == "altitude" || key == "abs_alt") return kAltitude;
  if (key == "focal_len") return kFocal;
  return kNone;
}

// Calls `line` for every line of `text` without its "\n" or "\r\n".
template <typename F>
void ForEachLine(std::string_view text, F&& line) {
  // A line break at the very end yields no extra empty line, as the loop stops once the text is
  // used up.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view piece = text.substr(0, end);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    line(piece);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

std::optional<fs::path> find_sibling_srt(const fs::path& video) {
  for (const char* extension : {"srt", "SRT", "Srt"}) {
    fs::path candidate = video;
    candidate.replace_extension(extension);
    std::error_code error;
    (void)fs::status(candidate, error);
    // A missing path sets the error code too, so the code alone decides; a directory of that name
    // would also be returned.
    if (!error) return candidate;
  }
  return std::nullopt;
}

std::optional<double> parse_srt_time(std::string_view text) {
  std::string dotted(text);
  for (char& c : dotted) {
    if (c == ',') c = '.';
  }
  double parts[3];
  std::string_view rest = dotted;
  for (int i = 0; i < 3; ++i) {
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos && i < 2) return std::nullopt;
    const std::optional<double> value = common::ParseDecimal(rest.substr(0, colon));
    if (!value) return std::nullopt;
    parts[i] = *value;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  // The parts have no upper limit: "00:90:00" gives 5400. A fourth part is ignored.
  return parts[0] * 3600.0 + parts[1] * 60.0 + parts[2];
}

SrtEntry parse_srt_block(std::string_view text, double start) {
  SrtEntry entry;
  entry.start = start;
  // The search resumes just behind the "[" rather than behind the "]", so in "[x [latitude: 5]"
  // the inner bracket is still read.
  for (std::size_t open = text.find('['); open != std::string_view::npos;
       open = text.find('[', open + 1)) {
    const std::size_t close = text.find(']', open + 1);
    if (close == std::string_view::npos) continue;
    const std::string_view field = text.substr(open + 1, close - open - 1);
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    const Field slot = BracketField(LowerAscii(TrimUnicodeSpace(field.substr(0, colon))));
    if (slot == kNone) continue;
    // A later bracket replaces an earlier one even when its value has no leading number, which
    // empties the field again.
    Slot(entry, slot) = LeadingNumber(TrimUnicodeSpace(field.substr(colon + 1)));
  }
  // Line fields only fill what the brackets left empty; the first line of
  // each key wins.
  bool seen[kNone] = {false, false, false, false};
  // Taken after the brackets and before the lines, in the order of Field.
  const bool filled[kNone] = {entry.latitude.has_value(), entry.longitude.has_value(),
                              entry.altitude.has_value(), entry.focal_len.has_value()};
  ForEachLine(text, [&](std::string_view raw) {
    const std::string line = LowerAscii(TrimUnicodeSpace(raw));
    static constexpr std::pair<std::string_view, Field> kPrefixes[] = {
        {"latitude:", kLatitude}, {"longitude:", kLongitude}, {"abs alt:", kAltitude},
        {"focal_len:", kFocal}};
    for (const auto& [prefix, slot] : kPrefixes) {
      if (!std::string_view(line).starts_with(prefix) || filled[slot] || seen[slot]) continue;
      // Marked before the value is read, so a first line without a number still blocks later lines
      // of the same key.
      seen[slot] = true;
      Slot(entry, slot) = LeadingNumber(TrimUnicodeSpace(std::string_view(line).substr(prefix.size())));
    }
  });
  return entry;
}

std::vector<SrtEntry> parse_srt(std::string_view text) {
  std::vector<SrtEntry> entries;
  std::optional<double> open;
  std::string collected;
  ForEachLine(text, [&](std::string_view raw) {
    const std::string_view line = TrimUnicodeSpace(raw);
    const std::size_t arrow = line.find("-->");
    if (arrow != std::string_view::npos) {
      const auto first = parse_srt_time(TrimUnicodeSpace(line.substr(0, arrow)));
      const auto second = parse_srt_time(TrimUnicodeSpace(line.substr(arrow + 3)));
      if (first && second) {
        // The next time line closes the open block. The sequence number line before it has been
        // collected into that block, where it matches no key.
        if (open) entries.push_back(parse_srt_block(collected, *open));
        open = first;
        collected.clear();
        return;
      }
    }
    if (open) {
      collected += line;
      // Keeps the lines apart, since line fields are recognised only at the start of a line.
      collected += '\n';
    }
  });
  if (open) entries.push_back(parse_srt_block(collected, *open));
  return entries;
}

const SrtEntry* nearest_entry(const std::vector<SrtEntry>& entries, double offset) {
  const SrtEntry* best = nullptr;
  for (const SrtEntry& entry : entries) {
    // The strict comparison keeps the first entry on a tie. The pointer goes into the caller's
    // vector and is valid only while that is unchanged.
    if (best == nullptr || std::abs(entry.start - offset) < std::abs(best->start - offset)) {
      best = &entry;
    }
  }
  return best;
}

}  // namespace corvane::add_chunk::dji_srt_parser
