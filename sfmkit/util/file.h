// File and path helpers over std::filesystem.
//
// Paths are UTF-8 byte strings. File system failures surface as
// std::filesystem::filesystem_error named after the failing operation;
// violated preconditions are the engine's throwing checks.
//
// Products that later steps read are written under MakeTempPath(final) and
// then put in place with ReplaceFileAtomically(final, tmp); a folder staged
// whole beside its target goes in with ReplaceDirectoryAtomically.
#pragma once

#include <filesystem>
#include <functional>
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

// Puts the temporary file `tmp_path` in the place of the file `final_path`
// by a single rename, so the final path never goes missing and readers see
// the old or the new file (failure: "rename"). A directory at the final path
// is never removed: it is refused with a filesystem_error (errc::is_a_directory)
// naming the path, and the temporary, which can never be put there, is
// removed. A temporary that is a directory is refused the same way and left
// alone. A missing temporary fails the rename and leaves the old file.
void ReplaceFileAtomically(const std::filesystem::path& final_path,
                           const std::filesystem::path& tmp_path);

// Puts the temporary directory `tmp_path`, a complete folder that its caller
// has written beside the target, in the place of `final_path`: whatever
// exists there is removed completely first (failure: "remove_all"), then the
// temporary is renamed (failure: "rename"). Only staged folder swaps that
// own both folders call this; file writers use ReplaceFileAtomically. A
// temporary that is not a directory removes nothing and fails.
void ReplaceDirectoryAtomically(const std::filesystem::path& final_path,
                                const std::filesystem::path& tmp_path);

// A fresh folder of its own beside `target`, named after the target's ".tmp"
// name with a unique suffix ("<target>.tmp.XXXXXX", made by mkdtemp), so no
// existing folder is ever reused or removed. It is removed with its contents
// when the object goes, unless ReplaceTarget put it in the target's place.
class SiblingStagingDir {
 public:
  explicit SiblingStagingDir(const std::filesystem::path& target);
  ~SiblingStagingDir();
  SiblingStagingDir(const SiblingStagingDir&) = delete;
  SiblingStagingDir& operator=(const SiblingStagingDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Puts the complete staged folder in the target's place. An existing
  // target is first renamed aside to a fresh name of the same form, the
  // staged folder is renamed to the target, and only then is the old one
  // removed; when the second rename fails the old target is put back.
  void ReplaceTarget();

 private:
  std::filesystem::path target_;
  std::filesystem::path path_;
};

// Refuses, before anything is written, to let a command replace an existing
// output folder that it did not make. An absent or empty folder passes. A
// non-empty one must hold the command's `marker` file at its top and nothing
// but what the command writes: every entry below the folder (relative path,
// whether it is a directory) must satisfy `owns`; symbolic links and other
// special files never do. The message names the folder and, when the marker
// is there, the first foreign entry.
void CheckOutputFolderIsOwn(
    const std::filesystem::path& output_path, const std::string& marker,
    const std::function<bool(const std::filesystem::path& relative, bool is_dir)>& owns,
    const std::string& product);

// A hidden folder inside `output_dir` that receives the files of one output
// first, so the output folder gets all of them or none: Commit() renames each
// file into the output folder (replacing files of the same names). The
// folder is removed with whatever is left in it when the object goes, also
// when the writer throws.
class StagingFolder {
 public:
  StagingFolder(const std::filesystem::path& output_dir, const std::string& tag);
  ~StagingFolder();
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  void Commit() const;

 private:
  std::filesystem::path output_dir_;
  std::filesystem::path path_;
};

// Fails with a filesystem_error (errc::is_a_directory) naming the path when
// `path` is an existing directory: a file written there would have to
// replace the directory. Writers call it before they write anything.
void CheckNotExistingDir(const std::filesystem::path& path);

// True when `path` equals `base` or lies inside it, after making both
// absolute, weakly canonical and normal.
bool IsSameOrInsidePath(const std::filesystem::path& path,
                        const std::filesystem::path& base);

// Refuses, before a command removes anything, an input (`what` in the
// message, e.g. "input model") that is the output folder or the folder
// staged beside it or lies inside either, since swapping in the new output
// deletes both: "output_path <output> holds the <what> <input>, which writing
// the <product> would delete", and the same with "The staging directory
// <staging>". An empty `staging` (an output changed in place) skips that half.
void CheckOutputSparesInput(const std::filesystem::path& input_path, const std::string& what,
                            const std::filesystem::path& output_path,
                            const std::filesystem::path& staging, const std::string& product);

// Refuses an existing output path that is not a folder: a command that
// replaces its output folder whole deletes only a folder.
void CheckOutputIsFolderIfPresent(const std::filesystem::path& output_path,
                                  const std::string& product);

// `path` relative to `base` (lexically), or an empty path when there is none.
std::filesystem::path GetRelativePath(const std::filesystem::path& path,
                                      const std::filesystem::path& base);

// UTF-8 text of the lexically normal form with every "\" replaced by "/".
std::string GetNormalizedPathString(const std::filesystem::path& path);

// The last element of the path, ignoring trailing separators.
std::string GetPathBaseName(const std::filesystem::path& path);

// The file's non-empty lines, trimmed, in file order.
std::vector<std::string> ReadTextFileLines(const std::filesystem::path& path);

// The same lines with their 1-based line numbers in the file, for messages
// that point at a line.
struct NumberedLine {
  size_t number = 0;
  std::string text;
};
std::vector<NumberedLine> ReadNumberedTextFileLines(const std::filesystem::path& path);

// True when the text begins with "http://", "https://" or "file://".
bool IsUri(const std::string& uri);

}  // namespace sfmkit
