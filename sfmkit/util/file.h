// File and path helpers over std::filesystem.
//
// Paths are UTF-8 byte strings. File system failures surface as
// std::filesystem::filesystem_error named after the failing operation;
// violated preconditions are the engine's throwing checks.
//
// Products that later steps read are written under MakeTempPath(final) and
// then put in place with ReplaceFileAtomically(final, tmp).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace sfmkit {

// True when the path exists and is a regular file (symbolic links followed).
// A path that does not exist (ENOENT, ENOTDIR) gives false; any other status
// error throws the "status" filesystem_error.
bool ExistsFile(const std::filesystem::path& path);

// True when the path exists and is a directory (symbolic links followed).
bool ExistsDir(const std::filesystem::path& path);

// True when the extension of `file_name` (std::filesystem's notion: from the
// last "." of the last element; ".ply" alone has none) equals `ext` lower-cased.
// The file name itself is not lower-cased. `ext` must be non-empty and start
// with ".".
bool HasFileExtension(const std::string& file_name, const std::string& ext);

// Splits at the last "." (runs of dots count as one): "model.tar.gz" gives
// "model.tar" and ".gz"; "model" and "model." give "model" and "".
void SplitFileExtension(const std::string& path, std::string* root, std::string* ext);

// Creates the directory (with missing parents when `recursive`) unless it
// already exists as a directory.
void CreateDirIfNotExists(const std::filesystem::path& path, bool recursive = false);

// Lexically normal form without a trailing separator (a root stays).
std::filesystem::path NormalizePath(const std::filesystem::path& path);

// NormalizePath(path) with ".tmp" appended to its last element.
std::filesystem::path MakeTempPath(const std::filesystem::path& path);

// Puts `tmp_path` (a file or directory) in the place of `final_path`.
// A file replaces a file by a single rename, so the final path never goes
// missing. When a directory is involved, whatever exists at the final path is
// removed completely first (failure: "remove_all"), then the temporary is
// renamed (failure: "rename"). A missing temporary removes nothing and fails
// the rename.
void ReplaceFileAtomically(const std::filesystem::path& final_path,
                           const std::filesystem::path& tmp_path);

// True when `path` equals `base` or lies inside it, after making both
// absolute, weakly canonical and normal.
bool IsSameOrInsidePath(const std::filesystem::path& path,
                        const std::filesystem::path& base);

// `path` relative to `base` (lexically), or an empty path when there is none.
std::filesystem::path GetRelativePath(const std::filesystem::path& path,
                                      const std::filesystem::path& base);

// UTF-8 text of the lexically normal form with every "\" replaced by "/".
std::string GetNormalizedPathString(const std::filesystem::path& path);

// The last element of the path, ignoring trailing separators.
std::string GetPathBaseName(const std::filesystem::path& path);

// The file's non-empty lines, trimmed, in file order.
std::vector<std::string> ReadTextFileLines(const std::filesystem::path& path);

// True when the text begins with "http://", "https://" or "file://".
bool IsUri(const std::string& uri);

}  // namespace sfmkit
