// The dataset file system: one read-only set of files over a folder, a zip
// archive or a single PLY file.
//
// Every file is listed under its path relative to the source, lexically
// cleaned, letter case as found, and looked up by its lookup key: the
// cleaned path in full Unicode lower case, "\" turned into "/", with one
// leading "/". So Sparse\0\Cameras.BIN and ./sparse/x/../0/cameras.bin both
// find sparse/0/cameras.bin. A candidate whose file name has no extension
// (README, .DS_Store) or that lies inside a "__MACOSX" folder is not listed;
// of candidates with one key the last one stays.
//
// Sources (FromSource): a regular file is typed by its first bytes (at most
// 64, read once and replayed): "ply" is a single file listed under its own
// name (or input.ply), "PK" a zip archive, "<!DOCTYPE html>" a status page
// (refused with its text); anything else is refused. Everything else is a
// folder, walked depth first through links; a folder reached twice (same
// device and inode, as in a link cycle) is walked once.
//
// A zip archive is read through its central directory: construction lists
// the entries (an encrypted entry or a method other than stored/deflate
// refuses the archive; an entry whose name is neither flagged UTF-8, nor
// carried by a matching Info-ZIP Unicode path field, nor plain ASCII is
// skipped). Nothing is inflated until a file is opened; each reader has its
// own archive handle, and a CRC-32 mismatch is an invalid-data error at the
// read that reaches the entry's end.
//
// Readers are owned by the caller and may be used on any thread. A single
// PLY source's reader is handed out once: later opens fail with "Streaming
// file has already been read". The file system never changes after
// construction and may be shared between threads.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "crates/marrel-error/error.h"
#include "crates/marrel-error/io_error.h"

namespace marrel::vfs {

// Splits at "/" and "\", drops empty and "." components, lets ".." remove
// the component before it (dropped right after the root, kept at the start
// or after another ".."), joins with "/"; an empty result is ".".
std::filesystem::path LexicalClean(const std::filesystem::path& path);

// Full Unicode lower case (final sigma included), "\" → "/", one leading "/".
std::string LookupKeyFromStr(std::string_view text);
// LookupKeyFromStr of the cleaned path as text (invalid UTF-8 as U+FFFD).
std::string LookupKey(const std::filesystem::path& path);

// The extension of a file name: the text after its last "."; none for a
// name without ".", whose only "." is its first character, or "..".
std::optional<std::string_view> NameExtension(std::string_view name);
// The name up to its last "."; the whole name when it has no extension.
std::string_view NameStem(std::string_view name);

// Full Unicode lower case.
std::string UnicodeLower(std::string_view text);

// None when `bytes` is valid UTF-8, else a description of the first bad
// sequence.
std::optional<std::string> Utf8Problem(std::string_view bytes);

// A reader that hands out `head` first, then the rest of `rest`.
std::unique_ptr<ByteReader> MakeReplayReader(std::vector<uint8_t> head,
                                             std::unique_ptr<ByteReader> rest);

// Reads `reader` to its end.
IoResult<std::string> ReadAll(ByteReader& reader);

class VfsError {
 public:
  enum class Kind { kIo, kStatusPage, kUnknownDataType };

  static VfsError Io(IoError cause) { return VfsError(Kind::kIo, std::move(cause), {}); }
  static VfsError StatusPage(std::string page) {
    return VfsError(Kind::kStatusPage, std::nullopt, std::move(page));
  }
  static VfsError UnknownDataType() { return VfsError(Kind::kUnknownDataType, std::nullopt, {}); }

  Kind kind() const { return kind_; }
  // The I/O error of kIo.
  const std::optional<IoError>& cause() const { return cause_; }
  // "I/O error while constructing MarrelVfs.", "Got a status page instead
  // of content: \n\n " + page, "Unknown data type. Only zip and ply files
  // are supported".
  std::string Text() const;
  // The text with the I/O error as its cause.
  Error ToError() const;

 private:
  VfsError(Kind kind, std::optional<IoError> cause, std::string page)
      : kind_(kind), cause_(std::move(cause)), page_(std::move(page)) {}
  Kind kind_;
  std::optional<IoError> cause_;
  std::string page_;
};

class MarrelVfs {
 public:
  static std::expected<std::shared_ptr<const MarrelVfs>, VfsError> FromSource(
      const std::filesystem::path& source);

  ~MarrelVfs();
  MarrelVfs(const MarrelVfs&) = delete;
  MarrelVfs& operator=(const MarrelVfs&) = delete;

  // The listed file at `path` (relative; for a folder also an absolute path
  // under the root, in any letter case). Not listed: kind not found, "File
  // not found: " + the path as passed.
  IoResult<std::unique_ptr<ByteReader>> OpenFile(const std::filesystem::path& path) const;
  // Whether the path's key is listed (no root-prefix fallback).
  bool Contains(const std::filesystem::path& path) const;
  size_t FileCount() const { return table_.size(); }
  // Listed paths whose extension equals `extension` (full Unicode case
  // folded), in table order.
  std::vector<std::filesystem::path> FilesWithExtension(std::string_view extension) const;
  // Listed paths whose key ends with LookupKeyFromStr(`tail`), in table order.
  std::vector<std::filesystem::path> FilesEndingIn(std::string_view tail) const;
  // Every listed path, in table order.
  std::vector<std::filesystem::path> Files() const;
  // The root of a folder source; none for an archive or a single file.
  std::optional<std::filesystem::path> BasePath() const;

  struct Container;

 private:
  MarrelVfs(std::unique_ptr<Container> container,
            const std::vector<std::filesystem::path>& candidates);

  std::unique_ptr<Container> container_;
  std::unordered_map<std::string, std::filesystem::path> table_;
};

}  // namespace marrel::vfs
