// Clean-up of a chunk's step outputs, and the removal of whole chunk and
// project folders.
//
// Before a processing step runs again, its command removes what that step
// and the steps after it wrote into the chunk folder in an earlier run, so
// a re-run never mixes old and new outputs. Each clean-up below removes a
// fixed list of paths of the chunk's two trees (chunk_paths.h) or of the
// chunk folder's "orthophoto", "velmora" and "velmora_enu", in the order
// given, and reads nothing of the chunk record but `chunk_path`. The
// clean-ups change no field of the record, log nothing and run on the
// calling thread; the calling command logs a failure as a warning and runs
// its step anyway.
//
// Three removal rules (C, R, P in the lists):
//  R  `remove_path_if_exists`: a path that does not resolve is absent and
//     skipped. A folder goes with everything under it, anything else as a
//     single file. A symbolic link is removed as a link: neither the path
//     nor anything under a removed folder is ever followed.
//  C  `clear_folder_contents`: a folder that does not resolve is skipped;
//     otherwise rule R is applied to each entry in listing order, and the
//     folder itself stays (empty on success). A path that is no folder
//     fails to list. A folder that is a symbolic link is removed as a link,
//     never emptied.
//  P  `remove_point_cloud_with_sidecars` on a point-cloud file F: rule R on
//     F's index folder (F's name + ".pcidx"), on F's name + ".class" and on
//     F's name + ".class.tmp", all beside F, then on F itself; a path
//     without a file name is only handled as F.
// Every sequence stops at the first file-system error and returns it; what
// was removed before stays removed, what comes after is left untouched.
//
// The removals go through an `EntryRemover`; tests pass their own to make a
// removal fail where the file system (as root) would not.
//
// The two folder removals of the front end refuse, with nothing removed, a
// path that is empty, not absolute or holds a "." or ".." component, the
// file-system root, the user's home folder or a folder that holds it, and
// (for a chunk folder) a folder whose name is not a chunk id in its written
// form; a project folder must hold nothing but chunk folders (entries
// named by a chunk id), since the application writes nothing else there
// and any other entry is the user's. Otherwise a path that does not resolve is a warning and success; a
// folder is removed with everything under it, a symbolic link as a link.
// Failures read "Failed to delete chunk files: <reason>" ("Failed to delete
// project files: <reason>") and are logged at error level; a partly
// removed folder is left as it is.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "src/common/project_chunk.h"

namespace corvane::common {

inline constexpr std::string_view kStepCleanupTarget = "corvane_lib::common::step_cleanup";

// Success, or the first file-system error met.
using CleanupResult = std::expected<void, std::error_code>;

// Removes one entry that exists. Both calls never follow a link at `path`.
class EntryRemover {
 public:
  virtual ~EntryRemover() = default;
  // The folder `path` with everything under it; links inside are removed
  // as links.
  virtual std::error_code RemoveTree(const std::filesystem::path& path) const;
  // The file or symbolic link `path`.
  virtual std::error_code RemoveEntry(const std::filesystem::path& path) const;
};

// The file system's own removal.
const EntryRemover& default_remover();

// The removal rules (see above).
CleanupResult remove_path_if_exists(const std::filesystem::path& path,
                                    const EntryRemover& remover = default_remover());
CleanupResult clear_folder_contents(const std::filesystem::path& folder,
                                    const EntryRemover& remover = default_remover());
CleanupResult remove_point_cloud_with_sidecars(const std::filesystem::path& cloud,
                                               const EntryRemover& remover = default_remover());

// The dense point cloud of the georeferenced tree when `georeferenced`,
// else that of the reconstruction tree.
std::filesystem::path dense_point_cloud_path(const ProjectChunk& chunk, bool georeferenced);

// Before georeferencing: C recon_geo; C orthophoto; C velmora_enu.
CleanupResult remove_geo_recon_outputs(const ProjectChunk& chunk,
                                       const EntryRemover& remover = default_remover());
// The same clean-up without losing the earlier products until the new ones
// exist: `begin` renames recon_geo, orthophoto and velmora_enu (those that
// exist; a link is renamed as a link) to "<name>.previous" beside them,
// after removing a stale "<name>.previous" by rule R. `commit` removes the
// set-aside entries by rule R and gives back orthophoto and velmora_enu as
// empty folders where they were folders; an object dropped without
// `commit` (a failed or cancelled run) removes what the run left at each
// set-aside name and renames the earlier entry back. When `begin` fails,
// what it had set aside is already back in place.
class GeoReconSetAside {
 public:
  static std::expected<GeoReconSetAside, std::error_code> begin(
      const ProjectChunk& chunk, const EntryRemover& remover = default_remover());
  GeoReconSetAside(GeoReconSetAside&& other) noexcept;
  GeoReconSetAside& operator=(GeoReconSetAside&&) = delete;
  GeoReconSetAside(const GeoReconSetAside&) = delete;
  ~GeoReconSetAside();

  CleanupResult commit();
  // Puts the earlier entries back now; the first error stops it.
  CleanupResult restore();

 private:
  struct Entry {
    std::filesystem::path path;
    std::filesystem::path aside;
    bool empty_folder_after;  // given back as an empty folder on commit
  };
  explicit GeoReconSetAside(const EntryRemover& remover) : remover_(&remover) {}
  std::vector<Entry> entries_;
  const EntryRemover* remover_;
  bool settled_ = false;
};

// Before splat training: C velmora_enu when `georeferenced`, else C velmora.
CleanupResult remove_splat_outputs(const ProjectChunk& chunk, bool georeferenced,
                                   const EntryRemover& remover = default_remover());
// Before the surface model: C orthophoto.
CleanupResult clear_orthophoto_folder(const ProjectChunk& chunk,
                                      const EntryRemover& remover = default_remover());
// Before orthorectification: R orthophoto/ orthophoto.tiff,
// orthophoto_cog.tiff, orthophoto_image_reference.tiff, .tfw and .prj;
// every other file of the folder stays.
CleanupResult remove_orthophoto_outputs(const ProjectChunk& chunk,
                                        const EntryRemover& remover = default_remover());
// A sparse run from the beginning: R recon/database.db, then what
// `clean_reconstruction_outputs` removes.
CleanupResult clean_reconstruction_outputs_and_database(
    const ProjectChunk& chunk, const EntryRemover& remover = default_remover());
// Before matching and mapping: C recon/ sparse, dense, mesh, cube_export;
// R recon/ temp_bb, temp_filter; P recon/sparse_recon.ply; P the dense
// cloud in recon/dense. The database and the camera configuration stay.
CleanupResult clean_reconstruction_outputs(const ProjectChunk& chunk,
                                           const EntryRemover& remover = default_remover());
// After mapping: R recon/ temp_bb, temp_filter.
CleanupResult remove_temp_folders(const ProjectChunk& chunk,
                                  const EntryRemover& remover = default_remover());
// Before the sparse export: P recon/sparse_recon.ply; R recon/ temp_bb,
// temp_filter.
CleanupResult clean_sparse_export(const ProjectChunk& chunk,
                                  const EntryRemover& remover = default_remover());
// Before image undistortion: C recon_geo/enu_dense when `georeferenced`,
// else C recon/dense; then P `dense_point_cloud_path`.
CleanupResult clean_dense_outputs(const ProjectChunk& chunk, bool georeferenced,
                                  const EntryRemover& remover = default_remover());
// Before stereo and before fusion: P `dense_point_cloud_path`.
CleanupResult remove_dense_point_cloud(const ProjectChunk& chunk, bool georeferenced,
                                       const EntryRemover& remover = default_remover());

// The front end's removal of a chunk folder ("chunkPath") and of a project
// folder ("projectRootPath"); the error is the call's whole failure text.
std::expected<void, std::string> delete_chunk_files(
    std::string_view chunk_path, const EntryRemover& remover = default_remover());
std::expected<void, std::string> delete_project_files(
    std::string_view project_root_path, const EntryRemover& remover = default_remover());

}  // namespace corvane::common
