// Writes one zip archive with minizip, file by file, to a path on disk.
//
// The archive file is created anew (an existing file is truncated, a link in
// its place is refused) and sits behind a 1 MiB write buffer. Every entry
// is a regular file made on Unix with the permissions 0o100644, stamped with
// a UTC MS-DOS time (1980-01-01 00:00 for a moment the format cannot hold);
// names that are not plain ASCII carry the UTF-8 flag (general purpose bit
// 11), so that unpackers do not read them as code page 437.
//
// The file is a temporary one: Finish writes the central directory, flushes
// the buffer, forces the content to disk, closes the file and renames it to
// its final path (replacing a file there), so the final path shows the whole
// archive or nothing. A writer that fails or is dropped before Finish has
// succeeded removes its file.
//
// Failures name their source: `kSystem` for a failed system call (the
// system's error text), `kLibrary` for a refusal of the zip library.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace corvane::common {

struct ZipWriteError {
  enum class Source { kSystem, kLibrary };
  Source source = Source::kLibrary;
  std::string text;
  int system_error = 0;  // the errno value of a `kSystem` failure
};

template <typename T = void>
using ZipResult = std::expected<T, ZipWriteError>;

// How one entry is stored.
struct ZipEntryOptions {
  bool deflate = true;  // false: stored without compression
  int level = 6;        // Deflate level (ignored when stored)
  std::chrono::system_clock::time_point modified;
  bool zip64 = false;  // ZIP64 extra fields from the start
};

// The size from which an entry must be started with ZIP64 fields: a little
// below 4 GiB, as Deflate may make a stored-looking file larger.
inline constexpr std::uint64_t kZip64EntrySize = 15ull * 268435456ull;  // 4026531840

class ZipWriter {
 public:
  // Starts the archive in the file `path`; a failure removes it.
  static ZipResult<ZipWriter> Create(const std::filesystem::path& path);

  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ~ZipWriter();

  ZipResult<> StartEntry(const std::string& name, const ZipEntryOptions& options);
  // Appends to the entry started last; any size.
  ZipResult<> Write(const char* data, std::size_t size);
  ZipResult<> CloseEntry();
  // Central directory, flush, sync, close, rename to `final_path`; the
  // writer is done afterwards.
  ZipResult<> Finish(const std::filesystem::path& final_path);

  struct State;

 private:
  explicit ZipWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A whole entry of bytes.
ZipResult<> write_zip_entry(ZipWriter& writer, const std::string& name, std::string_view content,
                            const ZipEntryOptions& options);

}  // namespace corvane::common
