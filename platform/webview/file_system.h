// File operations of the front end's file-system plug-in. Every path must
// be absolute; a relative one is refused. Failures are described in words
// ("<path>: <reason>") and change nothing:
// - WriteWhole and CopyWhole write a temporary file beside the target and
//   rename it over the target, so the target is either the old file or the
//   whole new one, and no temporary file is left behind;
// - WritePart writes a file that arrives in parts: each part goes into one
//   temporary file beside the target at its offset, the last part renames
//   it over the target, and a failed part removes the temporary file, so the
//   target stays the old file until the whole new one is there;
// - RemoveRegularFile removes one regular file and refuses anything else
//   (a folder, a link, a device).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform::webview {

struct FileStat {
  std::uint64_t size = 0;
  bool is_file = false;
  bool is_directory = false;
};

struct DirEntry {
  std::string name;
  bool is_file = false;
  bool is_directory = false;
};

// The path itself when it is absolute.
std::expected<std::filesystem::path, std::string> AbsolutePath(std::string_view path);

// Links are followed.
std::expected<bool, std::string> PathExists(const std::filesystem::path& path);
std::expected<FileStat, std::string> StatPath(const std::filesystem::path& path);
// The entries of a folder, by name.
std::expected<std::vector<DirEntry>, std::string> ReadDir(const std::filesystem::path& path);
// With `recursive`, missing parents are made and an existing folder is fine.
std::expected<void, std::string> MakeDir(const std::filesystem::path& path, bool recursive);
std::expected<void, std::string> WriteWhole(const std::filesystem::path& path,
                                            std::string_view bytes);
// One part of a file written in parts: `offset` 0 starts a new temporary
// file (dropping any left from an unfinished write), a later part must
// start where the previous one ended, `last` renames the whole over `path`.
std::expected<void, std::string> WritePart(const std::filesystem::path& path,
                                           std::string_view bytes, std::uint64_t offset,
                                           bool last);
// The temporary file of a write in parts of `target`.
std::filesystem::path PartsTemporary(const std::filesystem::path& target);
// `from` must be a regular file.
std::expected<void, std::string> CopyWhole(const std::filesystem::path& from,
                                           const std::filesystem::path& to);
std::expected<void, std::string> RemoveRegularFile(const std::filesystem::path& path);

}  // namespace platform::webview
