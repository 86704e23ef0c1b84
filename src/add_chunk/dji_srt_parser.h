// DJI telemetry from the subtitle file a drone writes beside each video.
//
// The file is SRT text: blocks of a sequence number line, a time line
// ("00:00:01,000 --> 00:00:02,000") and one or more text lines. The text
// carries the telemetry in two forms, both possibly in one block:
//   - bracketed fields, several per line: "[latitude: 22.543210]
//     [longitude: 113.942101] [abs_alt: 35.550]";
//   - line fields, one per line: "latitude: 22.5".
// Keys compare without regard to ASCII letter case. A bracketed field wins
// over a line field of the same key; among brackets the last one wins,
// among lines the first. Values are read by their leading number
// ("113.942101°" gives 113.942101; "N 22.5" gives nothing).
//
// Nothing here fails: text that is not understood gives fewer entries or
// empty fields. Reading the file is the caller's task.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace corvane::add_chunk::dji_srt_parser {

// One subtitle block.
struct SrtEntry {
  double start = 0.0;  // seconds from the start of the video
  std::optional<double> latitude;   // degrees
  std::optional<double> longitude;  // degrees
  std::optional<double> altitude;   // metres, absolute, as the file gives it
  std::optional<double> focal_len;  // as written

  bool operator==(const SrtEntry&) const = default;
};

// The video path with its extension replaced by "srt", then "SRT", then
// "Srt": the first whose metadata can be read.
std::optional<std::filesystem::path> find_sibling_srt(const std::filesystem::path& video);

// "hh:mm:ss,mmm" (or with a "." before the milliseconds) in seconds; none
// for fewer than three ":"-separated parts or a part that is no number.
std::optional<double> parse_srt_time(std::string_view text);

// The fields of one block's collected text lines.
SrtEntry parse_srt_block(std::string_view text, double start);

// The blocks of a whole file, in file order.
std::vector<SrtEntry> parse_srt(std::string_view text);

// The entry whose start is nearest to `offset` seconds (the earlier one on
// a tie), however far it is; none for no entries.
const SrtEntry* nearest_entry(const std::vector<SrtEntry>& entries, double offset);

}  // namespace corvane::add_chunk::dji_srt_parser
