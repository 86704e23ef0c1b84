/*
 * Tests and rewrites paths, reads text files as trimmed lines, and puts finished output in the
 * place of old output. Writers fill a temporary file or folder first and must finish it before the
 * swap, which is done by renaming. The guards on output paths remove nothing, so they have to run
 * before any call that replaces or deletes. Swaps of single files and whole folders normalise the
 * target first, because a trailing separator would otherwise turn a sibling name into one inside
 * the folder.
 */
#include "sfmkit/util/file.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {

namespace fs = std::filesystem;

namespace {

// Status of the path with symbolic links followed; a path that does not
// exist gives file_type::not_found, any other failure throws.
fs::file_status StatusOrNotFound(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec) {
    // ENOTDIR arises when a parent is not a folder, as in "a.txt/b". Other errors, such as a
    // denied permission, must not read as "absent", because callers decide from the answer whether
    // they may create or replace something.
    if (ec.value() == ENOENT || ec.value() == ENOTDIR) {
      return fs::file_status(fs::file_type::not_found);
    }
    throw fs::filesystem_error("status", path, ec);
  }
  return status;
}

// Creates a fresh directory named `prefix` + ".XXXXXX" with a unique suffix.
fs::path MakeUniqueDir(const std::string& prefix) {
  std::string name = prefix + ".XXXXXX";
  // mkdtemp writes the chosen suffix over the six X characters, so it needs the string's own
  // mutable buffer, and the name returned below is the final one.
  if (::mkdtemp(name.data()) == nullptr) {
    throw fs::filesystem_error("mkdtemp", fs::path(name),
                               std::error_code(errno, std::generic_category()));
  }
  return fs::path(name);
}

}  // namespace

bool ExistsFile(const fs::path& path) { return fs::is_regular_file(StatusOrNotFound(path)); }

bool ExistsDir(const fs::path& path) { return fs::is_directory(StatusOrNotFound(path)); }

bool HasFileExtension(const std::string& file_name, const std::string& ext) {
  THROW_CHECK(!ext.empty());
  THROW_CHECK_EQ(ext.at(0), '.');
  std::string ext_lower = ext;
  StringToLower(&ext_lower);
  return fs::path(file_name).extension().string() == ext_lower;
}

void SplitFileExtension(const std::string& path, std::string* root, std::string* ext) {
  const std::vector<std::string> parts = SplitString(path, ".");
  THROW_CHECK_GT(parts.size(), 0);
  if (parts.size() == 1) {
    *root = parts[0];
    *ext = "";
  } else {
    *root = "";
    // Rejoins all parts but the last: "a.b.c" builds "a.b.", and cutting the final dot leaves
    // "a.b", with ".c" as the extension.
    for (size_t i = 0; i < parts.size() - 1; ++i) {
      *root += parts[i] + ".";
    }
    *root = root->substr(0, root->length() - 1);
    if (parts.back().empty()) {
      *ext = "";
    } else {
      *ext = "." + parts.back();
    }
  }
}

void CreateDirIfNotExists(const fs::path& path, const bool recursive) {
  if (ExistsDir(path)) {
    return;
  }
  if (recursive) {
    // The result is false when nothing was created. An existing folder has already returned above,
    // so false here is an error.
    THROW_CHECK(std::filesystem::create_directories(path));
  } else {
    THROW_CHECK(std::filesystem::create_directory(path));
  }
}

fs::path NormalizePath(const fs::path& path) {
  fs::path normalized = path.lexically_normal();
  // For example "a/./b/../c/" becomes "a/c/" and then "a/c". An empty path has no parent either
  // and stays empty.
  if (!normalized.has_filename() && normalized.has_parent_path()) {
    // A trailing separator leaves an empty last element; drop it. The parent
    // of a bare root is the root itself, so "/" stays.
    normalized = normalized.parent_path();
  }
  return normalized;
}

fs::path MakeTempPath(const fs::path& path) {
  fs::path tmp_path = NormalizePath(path);
  // Appends to the text of the last element instead of adding an element: "out/" gives "out.tmp",
  // a sibling of "out". Without the normalisation it would give "out/.tmp", inside the folder.
  tmp_path += ".tmp";
  return tmp_path;
}

void CheckNotExistingDir(const fs::path& path) {
  if (ExistsDir(path)) {
    throw fs::filesystem_error("Refusing to replace a directory with a file", path,
                               std::make_error_code(std::errc::is_a_directory));
  }
}

void ReplaceFileAtomically(const fs::path& final_path, const fs::path& tmp_path) {
  const fs::path normalized_final = NormalizePath(final_path);
  // A file over a file (or over a symbolic link) is one rename, which the
  // file system performs atomically: readers see the old or the new product.
  // A directory is never removed to make room for a file: the user may have
  // named it by mistake, and its contents are not ours.
  if (fs::is_directory(fs::symlink_status(tmp_path))) {
    throw fs::filesystem_error("Refusing to put a directory in place of a file", tmp_path,
                               std::make_error_code(std::errc::is_a_directory));
  }
  try {
    // This test follows links, so a link to a folder is refused too, while a link to a file is
    // replaced itself and its destination stays untouched.
    CheckNotExistingDir(normalized_final);
  } catch (const fs::filesystem_error&) {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from hiding the refusal, which is rethrown.
    fs::remove(tmp_path, ec);
    throw;
  }
  fs::rename(tmp_path, normalized_final);
}

StagingFolder::StagingFolder(const fs::path& output_dir, const std::string& tag)
    : output_dir_(output_dir),
      path_(output_dir / ("." + tag + "_staging_" + std::to_string(::getpid()))) {
  // Clears what an earlier process with the same id may have left. Two live objects in one process
  // therefore need different tags or output folders, or the second would delete the first one's
  // files. The output folder must already exist, since create_directory makes no parents.
  fs::remove_all(path_);
  fs::create_directory(path_);
}

StagingFolder::~StagingFolder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void StagingFolder::Commit() const {
  for (const auto& entry : fs::directory_iterator(path_)) {
    // Only top-level entries are visited; a subfolder moves as a whole under its own name.
    fs::rename(entry.path(), output_dir_ / entry.path().filename());
  }
}

SiblingStagingDir::SiblingStagingDir(const fs::path& target)
    : target_(NormalizePath(target)), path_(MakeUniqueDir(MakeTempPath(target).string())) {}

SiblingStagingDir::~SiblingStagingDir() {
  // An empty path marks a folder that ReplaceTarget has already moved, leaving nothing to clean
  // up.
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void SiblingStagingDir::ReplaceTarget() {
  THROW_CHECK(!path_.empty()) << "The staged folder " << target_ << " was already put in place";
  // Looks at the link itself, so a dangling link counts as an existing target.
  if (!fs::exists(fs::symlink_status(target_))) {
    fs::rename(path_, target_);
    path_.clear();
    return;
  }
  // Renaming a directory over an empty one replaces it, so the old output
  // moves into a fresh empty folder and stays whole until the new one is in.
  const fs::path old_output = MakeUniqueDir(MakeTempPath(target_).string() + ".old");
  try {
    // Only a directory can be renamed over a directory, so a target that is a file or a link fails
    // here and stays where it was.
    fs::rename(target_, old_output);
  } catch (...) {
    std::error_code ignored;
    // The aside folder is still empty at this point, so a plain remove is enough and could not
    // delete any content.
    fs::remove(old_output, ignored);
    throw;
  }
  try {
    fs::rename(path_, target_);
  } catch (...) {
    std::error_code ignored;
    // Restores the old output on a best-effort basis. The staged path stays set, so the destructor
    // still removes the staged folder.
    fs::rename(old_output, target_, ignored);
    throw;
  }
  // Cleared before the old output is deleted: if that deletion throws, the new folder is already
  // in place and the object must count as done.
  path_.clear();
  fs::remove_all(old_output);
}

void CheckOutputFolderIsOwn(const fs::path& output_path, const std::string& marker,
                            const std::function<bool(const fs::path&, bool)>& owns,
                            const std::string& product) {
  const fs::path target = NormalizePath(output_path);
  if (!ExistsDir(target) || fs::is_empty(target)) return;
  if (!fs::is_regular_file(fs::symlink_status(target / marker))) {
    THROW_ERROR() << "output_path " << output_path << " is not empty and holds no " << marker
                  << "; refusing to replace a folder that is not an earlier " << product
                  << " output";
  }
  // The walk also reaches the marker and every subfolder, so `owns` has to accept those as well.
  // For "out/a/b.bin" under "out" it is asked about "a/b.bin" with is_dir false.
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(target)) {
    const fs::file_status status = entry.symlink_status();
    const bool is_dir = fs::is_directory(status);
    const fs::path relative = entry.path().lexically_relative(target);
    if (!(is_dir || fs::is_regular_file(status)) || !owns(relative, is_dir)) {
      THROW_ERROR() << "output_path " << output_path << " holds " << relative
                    << ", which the " << product << " does not write; refusing to replace it";
    }
  }
}

void ReplaceDirectoryAtomically(const fs::path& final_path, const fs::path& tmp_path) {
  const fs::path normalized_final = NormalizePath(final_path);
  // A directory cannot be renamed over a non-empty one, so the old product is
  // removed first. When the staged folder is missing nothing is removed.
  if (!fs::is_directory(fs::symlink_status(tmp_path))) {
    throw fs::filesystem_error("The staged folder is not a directory", tmp_path,
                               std::make_error_code(std::errc::not_a_directory));
  }
  // For a link, remove_all deletes the link and not the folder it points to.
  if (fs::exists(fs::symlink_status(normalized_final))) fs::remove_all(normalized_final);
  fs::rename(tmp_path, normalized_final);
}

bool IsSameOrInsidePath(const fs::path& path, const fs::path& base) {
  // weakly_canonical resolves links in the part that exists and accepts a missing tail, so an
  // output not yet created can be compared.
  const fs::path normalized_path = NormalizePath(fs::weakly_canonical(fs::absolute(path)));
  const fs::path normalized_base = NormalizePath(fs::weakly_canonical(fs::absolute(base)));
  auto path_it = normalized_path.begin();
  for (auto base_it = normalized_base.begin(); base_it != normalized_base.end(); ++base_it) {
    // Compares whole elements, not text: "/data/out2" is not inside "/data/out", though the string
    // is a prefix. A path that ends before the base, such as "/data" against "/data/out", is
    // outside.
    if (path_it == normalized_path.end() || *path_it != *base_it) {
      return false;
    }
    ++path_it;
  }
  return true;
}

void CheckOutputSparesInput(const fs::path& input_path, const std::string& what,
                            const fs::path& output_path, const fs::path& staging,
                            const std::string& product) {
  THROW_CHECK(!IsSameOrInsidePath(input_path, output_path))
      << "output_path " << output_path << " holds the " << what << " " << input_path
      << ", which writing the " << product << " would delete";
  if (staging.empty()) return;
  THROW_CHECK(!IsSameOrInsidePath(input_path, staging))
      << "The staging directory " << staging << " holds the " << what << " " << input_path
      << ", which writing the " << product << " would delete";
}

void CheckOutputIsFolderIfPresent(const fs::path& output_path, const std::string& product) {
  const fs::path target = NormalizePath(output_path);
  // A link to a folder passes because ExistsDir follows it; a dangling link exists but leads to no
  // folder and is refused.
  if (fs::exists(fs::symlink_status(target)) && !ExistsDir(target)) {
    THROW_ERROR() << "output_path " << output_path
                  << " exists and is not a folder; refusing to replace it with the " << product;
  }
}

fs::path GetRelativePath(const fs::path& path, const fs::path& base) {
  return path.lexically_relative(base);
}

std::string GetNormalizedPathString(const fs::path& path) {
  std::string normalized = path.lexically_normal().string();
  std::replace(normalized.begin(), normalized.end(), '\\', '/');
  return normalized;
}

std::string GetPathBaseName(const fs::path& path) {
  std::string normalized = GetNormalizedPathString(path);
  // "a/b/" is cut to "a/b" and yields "b"; a bare root is cut to nothing and yields an empty name.
  while (!normalized.empty() && normalized.back() == '/') {
    normalized.pop_back();
  }
  const size_t pos = normalized.rfind('/');
  return pos == std::string::npos ? normalized : normalized.substr(pos + 1);
}

std::vector<NumberedLine> ReadNumberedTextFileLines(const fs::path& path) {
  // Reading a directory would yield no lines as if it were an empty file;
  // refuse it like a file that cannot be opened.
  std::ifstream file;
  if (!ExistsDir(path)) {
    file.open(path);
  }
  THROW_CHECK_FILE_OPEN(file, path);

  std::vector<NumberedLine> lines;
  std::string line;
  // The number advances on blank lines too, so the lines "a", "" and "b" give numbers 1 and 3.
  for (size_t number = 1; std::getline(file, line); ++number) {
    StringTrim(&line);
    if (line.empty()) {
      continue;
    }
    lines.push_back({number, line});
  }
  return lines;
}

std::vector<std::string> ReadTextFileLines(const fs::path& path) {
  std::vector<std::string> lines;
  for (NumberedLine& line : ReadNumberedTextFileLines(path)) lines.push_back(std::move(line.text));
  return lines;
}

bool IsUri(const std::string& uri) {
  return StringStartsWith(uri, "http://") || StringStartsWith(uri, "https://") ||
         StringStartsWith(uri, "file://");
}

}  // namespace sfmkit
