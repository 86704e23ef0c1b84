// Splat PLY files as the application reads and writes them: the trainer's
// exports and the files cleaning and joining make from them.
//
// - `read_splat_ply` checks a header strictly and returns a `SplatHeader`.
//   It accepts exactly the layout that can be filtered row by row without
//   decoding: binary little-endian, `vertex` as the first element, every
//   vertex property a 32-bit float (no lists), no later element with rows,
//   and a body at least vertex count x row size long. It reads the header
//   lines and the file size only, never the body, so it is also the cheap
//   splat counter.
// - `read_positions` reads the body of a file whose header passed through a
//   general PLY row reader and returns the `SplatColumns` cleaning works on.
//   That reader is stricter than the header check in three places: a format
//   line needs its version word, a property line of a later element needs
//   all its words and a known type, and the header must end in exactly
//   "end_header" and one LF (a CR LF header passes `read_splat_ply` and
//   fails here as `Malformed`).
// - `write_filtered_ply` and `concatenate` copy the rows a keep mask selects
//   from one or several inputs with the same columns, as raw bytes in runs
//   of up to 4,096 rows, under the first input's header with a new vertex
//   count. The output is written to a temporary sibling and renamed over
//   the output after the flush: a failure removes the sibling and leaves an
//   earlier output as it was.
//
// No state is shared: every call opens and closes its own files, so calls
// may run at once from any thread. All of them block on file I/O.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/velmora/velmora_clean_stages.h"

namespace corvane::velmora {

// A checked splat PLY header.
struct SplatHeader {
  // Every header line from `ply` through `end_header`, without trailing CR
  // and LF characters, invalid UTF-8 replaced by U+FFFD.
  std::vector<std::string> header_lines;
  // The vertex element's property names in declaration order.
  std::vector<std::string> properties;
  // Index into `header_lines` of the vertex element line.
  std::uint64_t vertex_line = 0;
  std::uint64_t vertex_count = 0;
  // 4 x the number of properties.
  std::uint64_t row_size = 0;
  // The first byte after the `end_header` line.
  std::uint64_t data_offset = 0;

  bool operator==(const SplatHeader&) const = default;
};

// The failure of a reader or writer.
struct SplatPlyError {
  enum class Kind : std::uint8_t {
    kIo,           // `path` and the operating system's error in `message`
    kUnsupported,  // a well-formed PLY of another layout
    kMalformed,    // not a usable PLY
  };
  Kind kind = Kind::kMalformed;
  std::filesystem::path path;
  std::string message;

  static SplatPlyError Io(std::filesystem::path path, std::string error);
  static SplatPlyError Unsupported(std::string message);
  static SplatPlyError Malformed(std::string message);

  // "{path}: {error}", "unsupported splat ply: {}" or "malformed ply: {}".
  std::string text() const;

  bool operator==(const SplatPlyError&) const = default;
};

// One input of a join: a file, its header and its keep mask.
struct SplatInput {
  std::filesystem::path path;
  SplatHeader header;
  KeepMask keep;
};

std::expected<SplatHeader, SplatPlyError> read_splat_ply(const std::filesystem::path& path);

// The columns of the file `header` was read from (`vertex_count` and
// `properties` are used).
std::expected<SplatColumns, SplatPlyError> read_positions(const std::filesystem::path& path,
                                                          const SplatHeader& header);

// Writes the rows of `input` whose mask byte is 1 to `output`; answers the
// number written. `output` must not name `input`.
std::expected<std::uint64_t, SplatPlyError> write_filtered_ply(const std::filesystem::path& input,
                                                               const std::filesystem::path& output,
                                                               const SplatHeader& header,
                                                               std::span<const std::uint8_t> keep);

// Joins the selected rows of `inputs` (same properties in the same order)
// into `output` under the first input's header; answers the rows written.
std::expected<std::uint64_t, SplatPlyError> concatenate(std::span<const SplatInput> inputs,
                                                        const std::filesystem::path& output);

}  // namespace corvane::velmora
