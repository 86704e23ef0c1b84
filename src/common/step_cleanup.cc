/*
 * Removes the generated files of a chunk before they are made again, and deletes whole chunk or
 * project folders after checking the path. The per-chunk functions build a short list of steps
 * from the chunk's paths; these run in order and stop at the first failure. Every deletion goes
 * through the EntryRemover passed in, while renames and folder creation call the file system
 * directly. A path that does not resolve counts as already gone, so a clean-up can be repeated.
 * GeoReconSetAside instead renames the old outputs and lets the caller drop them with commit or
 * bring them back with restore.
 */
#include "src/common/step_cleanup.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <vector>

#include "src/common/chunk_paths.h"
#include "src/common/log.h"
#include "src/common/uuid.h"

namespace corvane::common {
namespace fs = std::filesystem;
namespace {

// One removal of a clean-up's list.
enum class Rule { kClear, kRemove, kPointCloud };
struct Step {
  Rule rule;
  fs::path path;
};

// Keeps the step lists plain data: Run needs no knowledge of how the three kinds of removal
// differ.
CleanupResult Apply(const Step& step, const EntryRemover& remover) {
  switch (step.rule) {
    case Rule::kClear:
      return clear_folder_contents(step.path, remover);
    case Rule::kRemove:
      return remove_path_if_exists(step.path, remover);
    case Rule::kPointCloud:
      return remove_point_cloud_with_sidecars(step.path, remover);
  }
  return {};
}

// Stops at the first failure and returns its error. Steps already done are not undone, so the
// order of a list decides what is left after an error.
CleanupResult Run(std::initializer_list<Step> steps, const EntryRemover& remover) {
  for (const Step& step : steps) {
    if (CleanupResult done = Apply(step, remover); !done) return done;
  }
  return {};
}

CleanupResult FromCode(std::error_code error) {
  if (error) return std::unexpected(error);
  return {};
}

// True when `path` resolves (following links), as the rules ask before
// they touch anything.
bool Resolves(const fs::path& path) {
  // A status error counts as not there. A dangling link therefore gives false, because following
  // it finds nothing.
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  return !error && fs::exists(status);
}

// Looks at the path itself without following it. When the status can't be read the answer is
// false.
bool IsLink(const fs::path& path) {
  std::error_code error;
  return fs::is_symlink(fs::symlink_status(path, error));
}

fs::path ChunkFolder(const ProjectChunk& chunk) { return fs::path(chunk.chunk_path); }

// ---------------------------------------------------------------------------
// The folder removals of the front end.

struct FolderKind {
  std::string_view command;  // "delete_chunk_files"
  std::string_view what;     // "chunk files"
  bool chunk_folder;         // the name must be a chunk id
};
// The two kinds are guarded differently: a chunk folder by its own name, a project folder by the
// names of what it holds.
constexpr FolderKind kChunkFolder{"delete_chunk_files", "chunk files", true};
constexpr FolderKind kProjectFolder{"delete_project_files", "project files", false};

// The user's home folders: $HOME and the account's entry, resolved.
std::vector<fs::path> HomeFolders() {
  std::vector<fs::path> homes;
  auto add = [&](const char* text) {
    // An unset or empty HOME adds nothing, which is why the account's entry is asked for as well.
    if (text == nullptr || *text == '\0') return;
    std::error_code error;
    // Resolving links here matches what DeletionTarget does to the parent of its target; otherwise
    // a home reached through a link would not compare equal. If resolving fails, the plain
    // normalised text is used.
    fs::path home = fs::weakly_canonical(fs::path(text), error);
    if (error) home = fs::path(text).lexically_normal();
    homes.push_back(std::move(home));
  };
  add(std::getenv("HOME"));
  // getpwuid_r stores the strings of the entry in this buffer, so it must live until pw_dir has
  // been copied into a path.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr) {
    add(found->pw_dir);
  }
  return homes;
}

// True when `folder` is `path` or one of its ancestors (both absolute).
bool HoldsOrIs(const fs::path& folder, const fs::path& path) {
  fs::path a = folder.lexically_normal(), b = path.lexically_normal();
  // A trailing separator leaves an empty last component, which would make /home/user/ differ from
  // /home/user.
  if (!a.has_filename()) a = a.parent_path();
  if (!b.has_filename()) b = b.parent_path();
  // Compares whole components, not characters. For /home and /home/user the first path is used up,
  // so the answer is true; for /home/us and /home/user the last components differ, so it is false.
  auto [end_a, end_b] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return end_a == a.end();
}

// A chunk id in its written form (lower-case, hyphenated), as chunk folders
// are named.
bool IsChunkId(const std::string& name) {
  // Parsing alone is not enough: writing the id back and comparing refuses any spelling that
  // parses but is not the written form.
  const auto id = Uuid::Parse(name);
  return id && id->ToString() == name;
}

// The entry the removal acts on: the path with its folders resolved and its
// last component as given (a link is removed, not followed), or the reason
// the path is refused.
std::expected<fs::path, std::string> DeletionTarget(std::string_view text, const FolderKind& kind) {
  if (text.empty()) return std::unexpected("the path is empty");
  const fs::path path(text);
  if (!path.is_absolute()) return std::unexpected(fmt::format("{} is not an absolute path", text));
  // This must look at the text as given, because lexically_normal below folds such components
  // away. After a link, ".." can also mean another folder to the system than it does in the text.
  for (const fs::path& part : path) {
    if (part == "." || part == "..") {
      return std::unexpected(fmt::format("{} holds a '.' or '..' component", text));
    }
  }
  fs::path clean = path.lexically_normal();
  if (!clean.has_filename()) clean = clean.parent_path();  // a trailing separator
  // The root has no parent to resolve and no name to remove, so it is refused before the path is
  // split.
  if (clean == clean.root_path()) {
    return std::unexpected(fmt::format("{} is the file-system root", text));
  }
  std::error_code error;
  // Only the parent is resolved. If /data/link points to /disk, then /data/link/x becomes /disk/x,
  // while x itself may still be a link and stays one.
  fs::path folder = fs::weakly_canonical(clean.parent_path(), error);
  if (error) folder = clean.parent_path();
  const fs::path target = folder / clean.filename();
  for (const fs::path& home : HomeFolders()) {
    // Refuses the home folder and each folder above it, such as /home for /home/user. A folder
    // below the home passes this check.
    if (HoldsOrIs(target, home)) {
      return std::unexpected(fmt::format("{} is the home folder or holds it", text));
    }
  }
  if (kind.chunk_folder && !IsChunkId(clean.filename().string())) {
    return std::unexpected(fmt::format("{} is not a chunk folder: its name is no chunk id", text));
  }
  return target;
}

// Why the folder `target` is not a project folder, if it is not one. The
// application writes nothing into a project folder but its chunk folders,
// each named by its chunk id, so a folder holding anything else is one the
// user chose for other things too (a project made in the image folder, a
// home or documents folder) and must not go. A link at `target` is removed
// as a link and loses nothing, so it is not looked into.
std::optional<std::string> NotAProjectFolder(const fs::path& target, std::string_view text) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(target, error);
  // Links, plain files and unreadable entries are left to DeleteFolder, which looks at the type
  // again before it removes anything.
  if (error || !fs::is_directory(status)) return std::nullopt;
  fs::directory_iterator entry(target, error);
  // An increment that fails sets the error and ends the loop, so the error is examined after it.
  // An empty folder runs through without a reason and counts as a project folder.
  for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (!IsChunkId(name)) {
      return fmt::format("{} is not a project folder: {} in it is no chunk folder", text, name);
    }
  }
  if (error) return fmt::format("{} can't be listed: {}", text, error.message());
  return std::nullopt;
}

std::expected<void, std::string> DeleteFolder(std::string_view text, const FolderKind& kind,
                                              const EntryRemover& remover) {
  // The log line names the path, while the returned text holds only the kind and the reason.
  auto fail = [&](const std::string& reason) {
    log::Error(kStepCleanupTarget, "Failed to delete {} at {}: {}", kind.what, text, reason);
    return std::unexpected(fmt::format("Failed to delete {}: {}", kind.what, reason));
  };
  const auto target = DeletionTarget(text, kind);
  if (!target) return fail(target.error());
  // A folder that is already gone is a success with a warning, so deleting twice does no harm.
  // This comes after the path checks, so a refused path is an error even when nothing is there.
  if (!Resolves(*target)) {
    log::Warn(kStepCleanupTarget, "{}: path does not exist: {}", kind.command, text);
    return {};
  }
  if (!kind.chunk_folder) {
    if (auto reason = NotAProjectFolder(*target, text)) return fail(*reason);
  }
  std::error_code error;
  // Reads the type without following links: a link loses only its own entry, and a folder goes
  // with its contents. Anything else is reported as not a directory and stays.
  const fs::file_status status = fs::symlink_status(*target, error);
  if (!error) {
    if (fs::is_symlink(status)) {
      error = remover.RemoveEntry(*target);
    } else if (fs::is_directory(status)) {
      error = remover.RemoveTree(*target);
    } else {
      error = std::make_error_code(std::errc::not_a_directory);
    }
  }
  if (error) return fail(error.message());
  return {};
}

}  // namespace

// remove_all deletes links inside the tree without entering them, and a path that is already gone
// is no error.
std::error_code EntryRemover::RemoveTree(const fs::path& path) const {
  std::error_code error;
  fs::remove_all(path, error);
  return error;
}

std::error_code EntryRemover::RemoveEntry(const fs::path& path) const {
  std::error_code error;
  fs::remove(path, error);
  return error;
}

// The one instance outlives the call, which matters to GeoReconSetAside: it keeps its remover
// until commit, restore or its destructor.
const EntryRemover& default_remover() {
  static const EntryRemover remover;
  return remover;
}

CleanupResult remove_path_if_exists(const fs::path& path, const EntryRemover& remover) {
  if (!Resolves(path)) return {};
  std::error_code error;
  // Resolves followed links, but this status does not, so a link to a folder is removed as an
  // entry and the folder behind it keeps its contents.
  const fs::file_status status = fs::symlink_status(path, error);
  if (error) return std::unexpected(error);
  if (fs::is_directory(status)) return FromCode(remover.RemoveTree(path));
  return FromCode(remover.RemoveEntry(path));
}

CleanupResult clear_folder_contents(const fs::path& folder, const EntryRemover& remover) {
  if (!Resolves(folder)) return {};
  // A link in the folder's place is removed itself rather than emptied, so the files it leads to
  // survive. Afterwards nothing is left at that path.
  if (IsLink(folder)) return FromCode(remover.RemoveEntry(folder));
  std::error_code error;
  fs::directory_iterator entry(folder, error);
  if (error) return std::unexpected(error);
  while (entry != fs::directory_iterator()) {
    // The folder itself stays. A failure ends the loop with the entries removed so far gone and
    // the rest in place.
    if (CleanupResult done = remove_path_if_exists(entry->path(), remover); !done) return done;
    entry.increment(error);
    if (error) return std::unexpected(error);
  }
  return {};
}

CleanupResult remove_point_cloud_with_sidecars(const fs::path& cloud, const EntryRemover& remover) {
  // Without a file name the suffixes would form names such as ".pcidx" in the folder, which belong
  // to no cloud.
  if (cloud.has_filename()) {
    const std::string name = cloud.filename().string();
    const fs::path folder = cloud.parent_path();
    // Suffixes are added to the full name, so cloud.ply has cloud.ply.pcidx. The sidecars go
    // first, and if one can't be removed the cloud is still there.
    for (const char* suffix : {".pcidx", ".class", ".class.tmp"}) {
      if (CleanupResult done = remove_path_if_exists(folder / (name + suffix), remover); !done) {
        return done;
      }
    }
  }
  return remove_path_if_exists(cloud, remover);
}

fs::path dense_point_cloud_path(const ProjectChunk& chunk, bool georeferenced) {
  if (georeferenced) return geo_recon_paths(chunk.chunk_path).enu_dense_ply;
  return recon_paths(chunk.chunk_path).dense_recon_ply;
}

CleanupResult remove_geo_recon_outputs(const ProjectChunk& chunk, const EntryRemover& remover) {
  const fs::path folder = ChunkFolder(chunk);
  // Empties the three folders but keeps them, unless one is a link, which is removed.
  return Run({{Rule::kClear, geo_recon_paths(chunk.chunk_path).geo_root},
              {Rule::kClear, folder / "orthophoto"},
              {Rule::kClear, folder / "velmora_enu"}},
             remover);
}

std::expected<GeoReconSetAside, std::error_code> GeoReconSetAside::begin(
    const ProjectChunk& chunk, const EntryRemover& remover) {
  const fs::path folder = ChunkFolder(chunk);
  // Until it is settled this object undoes the renames made so far when it is destroyed, so
  // leaving early never forgets a moved entry.
  GeoReconSetAside set_aside(remover);
  // The flag says whether commit should leave an empty folder under the old name, as for the last
  // two but not for the geo root.
  const std::pair<fs::path, bool> names[] = {{geo_recon_paths(chunk.chunk_path).geo_root, false},
                                             {folder / "orthophoto", true},
                                             {folder / "velmora_enu", true}};
  for (const auto& [path, empty_after] : names) {
    std::error_code code;
    const fs::file_status status = fs::symlink_status(path, code);
    // A name that is absent gets no entry, so neither commit nor restore will touch it.
    if (code || !fs::exists(status)) continue;
    fs::path aside = path;
    aside += ".previous";
    // Clears an aside left by an earlier run, since a folder can't be renamed onto one that holds
    // files.
    if (auto removed = remove_path_if_exists(aside, remover); !removed) {
      set_aside.restore();
      set_aside.settled_ = true;
      return std::unexpected(removed.error());
    }
    fs::rename(path, aside, code);
    if (code) {
      set_aside.restore();
      set_aside.settled_ = true;
      return std::unexpected(code);
    }
    // The status was read before the rename and without following links, so only a real folder is
    // made again empty by commit, not a link or a file.
    set_aside.entries_.push_back({path, std::move(aside), empty_after && fs::is_directory(status)});
  }
  return set_aside;
}

// The source is left empty and settled; otherwise its destructor would move the old outputs back
// while the new object still counts on them. Returning the object from begin depends on this.
GeoReconSetAside::GeoReconSetAside(GeoReconSetAside&& other) noexcept
    : entries_(std::move(other.entries_)), remover_(other.remover_), settled_(other.settled_) {
  other.entries_.clear();
  other.settled_ = true;
}

GeoReconSetAside::~GeoReconSetAside() {
  // Without a commit or restore the old outputs come back. A destructor can't report a failure, so
  // the result of restore is dropped here.
  if (!settled_) restore();
}

CleanupResult GeoReconSetAside::commit() {
  // Set before any removal, so that after a failure halfway the destructor does not try to restore
  // asides that are already gone.
  settled_ = true;
  for (const Entry& entry : entries_) {
    if (auto removed = remove_path_if_exists(entry.aside, *remover_); !removed) return removed;
    if (entry.empty_folder_after) {
      std::error_code code;
      // An existing folder is no error for create_directory, so new outputs already written there
      // are kept.
      fs::create_directory(entry.path, code);
      if (code) return std::unexpected(code);
    }
  }
  return {};
}

CleanupResult GeoReconSetAside::restore() {
  // Set first, so that a restore that fails is not tried again by the destructor.
  settled_ = true;
  for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
    // Whatever was written under the old name since begin is removed, because the rename can't
    // replace a folder that holds files.
    if (auto removed = remove_path_if_exists(entry->path, *remover_); !removed) return removed;
    std::error_code code;
    fs::rename(entry->aside, entry->path, code);
    if (code) return std::unexpected(code);
  }
  entries_.clear();
  return {};
}

CleanupResult remove_splat_outputs(const ProjectChunk& chunk, bool georeferenced,
                                   const EntryRemover& remover) {
  // Empties the chosen folder and keeps it; the outputs of the other frame are not touched.
  return clear_folder_contents(ChunkFolder(chunk) / (georeferenced ? "velmora_enu" : "velmora"),
                               remover);
}

CleanupResult clear_orthophoto_folder(const ProjectChunk& chunk, const EntryRemover& remover) {
  return clear_folder_contents(ChunkFolder(chunk) / "orthophoto", remover);
}

CleanupResult remove_orthophoto_outputs(const ProjectChunk& chunk, const EntryRemover& remover) {
  const fs::path folder = ChunkFolder(chunk) / "orthophoto";
  // Removes five named files and leaves the folder and anything else in it, unlike
  // clear_orthophoto_folder, which empties it.
  return Run({{Rule::kRemove, folder / "orthophoto.tiff"},
              {Rule::kRemove, folder / "orthophoto_cog.tiff"},
              {Rule::kRemove, folder / "orthophoto_image_reference.tiff"},
              {Rule::kRemove, folder / "orthophoto_image_reference.tfw"},
              {Rule::kRemove, folder / "orthophoto_image_reference.prj"}},
             remover);
}

CleanupResult clean_reconstruction_outputs_and_database(const ProjectChunk& chunk,
                                                        const EntryRemover& remover) {
  // The database goes first: if it can't be removed, the reconstruction outputs are still
  // untouched when the error returns.
  if (CleanupResult done = remove_path_if_exists(recon_paths(chunk.chunk_path).database, remover);
      !done) {
    return done;
  }
  return clean_reconstruction_outputs(chunk, remover);
}

CleanupResult clean_reconstruction_outputs(const ProjectChunk& chunk, const EntryRemover& remover) {
  const ReconPaths paths = recon_paths(chunk.chunk_path);
  // The four output folders are emptied but kept, while the two temporary paths are removed
  // altogether. The clouds come last, with their sidecars.
  return Run({{Rule::kClear, paths.sparse},
              {Rule::kClear, paths.dense},
              {Rule::kClear, paths.mesh},
              {Rule::kClear, paths.cube_export},
              {Rule::kRemove, paths.temp_bb},
              {Rule::kRemove, paths.temp_filter},
              {Rule::kPointCloud, paths.sparse_recon_ply},
              {Rule::kPointCloud, paths.dense_recon_ply}},
             remover);
}

CleanupResult remove_temp_folders(const ProjectChunk& chunk, const EntryRemover& remover) {
  const ReconPaths paths = recon_paths(chunk.chunk_path);
  return Run({{Rule::kRemove, paths.temp_bb}, {Rule::kRemove, paths.temp_filter}}, remover);
}

CleanupResult clean_sparse_export(const ProjectChunk& chunk, const EntryRemover& remover) {
  const ReconPaths paths = recon_paths(chunk.chunk_path);
  // Leaves the contents of the sparse folder alone; only the exported cloud and the temporary
  // paths go.
  return Run({{Rule::kPointCloud, paths.sparse_recon_ply},
              {Rule::kRemove, paths.temp_bb},
              {Rule::kRemove, paths.temp_filter}},
             remover);
}

CleanupResult clean_dense_outputs(const ProjectChunk& chunk, bool georeferenced,
                                  const EntryRemover& remover) {
  // The same flag picks the folder and the cloud, so both belong to one frame. If emptying the
  // folder already took the cloud, the second step finds nothing and succeeds.
  const fs::path folder = georeferenced ? geo_recon_paths(chunk.chunk_path).enu_dense_dir
                                        : recon_paths(chunk.chunk_path).dense;
  return Run(
      {{Rule::kClear, folder}, {Rule::kPointCloud, dense_point_cloud_path(chunk, georeferenced)}},
      remover);
}

CleanupResult remove_dense_point_cloud(const ProjectChunk& chunk, bool georeferenced,
                                       const EntryRemover& remover) {
  // Leaves the other files of the dense folder, which clean_dense_outputs would remove too.
  return remove_point_cloud_with_sidecars(dense_point_cloud_path(chunk, georeferenced), remover);
}

std::expected<void, std::string> delete_chunk_files(std::string_view chunk_path,
                                                    const EntryRemover& remover) {
  // The last component must be a chunk id, so a project folder passed here by mistake is refused
  // unless its own name is one.
  return DeleteFolder(chunk_path, kChunkFolder, remover);
}

std::expected<void, std::string> delete_project_files(std::string_view project_root_path,
                                                      const EntryRemover& remover) {
  // Refused as soon as the folder holds one entry that is not named by a chunk id.
  return DeleteFolder(project_root_path, kProjectFolder, remover);
}

}  // namespace corvane::common
