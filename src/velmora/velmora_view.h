// Small file utilities beside the splat view: the ENU origin file that the
// engine writes with a georeferenced model, and PLY header comments.
//
// - "enu_origin.txt": the first line that is neither blank nor a comment
//   (first non-blank character "#") holds "ellipsoid latitude longitude
//   altitude", separated by white space; later fields and lines are not
//   read.
// - A header comment is inserted right after the first "format " line (or
//   after the first line when there is none) with that line's own line
//   ending. A carriage return or line feed inside the comment text is
//   written as a blank, so a comment is always exactly one header line.
// - `copy_splat_ply_with_comment` reads only the header (at most 1 MiB) as
//   lines and streams the body byte for byte. The copy is written whole
//   under a temporary sibling name and renamed onto the destination when
//   complete, so a failure never leaves a partial destination.
// Every failure is one line of text for the caller to wrap.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::velmora {

struct EnuOrigin {
  std::string ellipsoid;
  double latitude = 0.0;
  double longitude = 0.0;
  double altitude = 0.0;
};

// Reads `path`, or the "enu_origin.txt" inside it when it is a folder.
std::expected<EnuOrigin, std::string> read_enu_origin_file(const std::filesystem::path& path);

// `lines` (each with its own line ending) with the comment line inserted.
std::vector<std::string> insert_header_comment(const std::vector<std::string>& lines,
                                               std::string_view comment);

// Copies the PLY `source` to `destination` with the comment in its header.
std::expected<void, std::string> copy_splat_ply_with_comment(
    const std::filesystem::path& source, const std::filesystem::path& destination,
    std::string_view comment);

}  // namespace corvane::velmora
