/*
 * Runs each step clean-up and the front end's folder removals on real scratch folders and checks
 * what is left on disk, what is returned and what is logged. The usual path is to build a
 * `ScratchChunk`, take its `Entries()`, run the clean-up, and compare the new listing with
 * `Without(before, patterns)`, so an entry removed by mistake fails as surely as one left behind.
 * `AllCleanups` and `Named` give the clean-ups one signature, which lets tables of cases drive
 * them by name. `RecordingRemover` stands in for the default remover where a test needs a removal
 * to fail or needs the order of calls. Taking the listing before the run matters, since the
 * expected result is derived from it.
 */
#include "src/common/step_cleanup.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/common/log.h"
#include "src/common/testing.h"

namespace corvane::common {
namespace {

namespace fs = std::filesystem;

// Every output the steps write, and what no clean-up touches (the
// database and camera configuration outside their own clean-up, images).
const std::vector<std::string> kChunkTree = {
    "images/a.jpg",
    "recon/database.db",
    "recon/camera_config.json",
    "recon/sparse/0/cameras.bin",
    "recon/temp_bb/0/points3D.bin",
    "recon/temp_filter/points3D.bin",
    "recon/dense/stereo/depth.bin",
    "recon/dense/dense_recon.ply",
    "recon/dense/dense_recon.ply.pcidx/n0.bin",
    "recon/dense/dense_recon.ply.class",
    "recon/mesh/textured_mesh.ply",
    "recon/cube_export/front.jpg",
    "recon/sparse_recon.ply",
    "recon/sparse_recon.ply.pcidx/n0.bin",
    "recon/sparse_recon.ply.class",
    "recon/sparse_recon.ply.class.tmp",
    "recon_geo/sparse/enu_origin.txt",
    "recon_geo/enu_dense/dense_recon.ply",
    "recon_geo/enu_dense/dense_recon.ply.class",
    "orthophoto/dsm.tiff",
    "orthophoto/orthophoto.tiff",
    "orthophoto/orthophoto_cog.tiff",
    "orthophoto/orthophoto_image_reference.tiff",
    "orthophoto/orthophoto_image_reference.tfw",
    "orthophoto/orthophoto_image_reference.prj",
    "velmora/splat.ply",
    "velmora_enu/splat.ply",
};

// A chunk folder holding `files` (each with its folders).
class ScratchChunk {
 public:
  // Each file is written with its own relative name as content. `chunk_path` is set last, which is
  // fine because `Add` works from `dir_` alone and not from the record.
  explicit ScratchChunk(const std::vector<std::string>& files = {}) {
    for (const std::string& file : files) Add(file);
    chunk_.chunk_path = dir_.path().string();
  }
  // Const because it changes the disk and not the object, so a const scratch chunk can still be
  // filled. For a name without a folder, such as "c.ply", the parent is the scratch folder itself,
  // which already exists and is left as it is.
  void Add(const std::string& file) const {
    fs::create_directories(Path(file).parent_path());
    testutil::WriteFile(Path(file), file);
  }
  fs::path Path(const std::string& name) const { return dir_.path() / name; }
  const ProjectChunk& chunk() const { return chunk_; }

  // Every entry below the chunk folder ("a/" for a folder), sorted.
  std::set<std::string> Entries() const {
    std::set<std::string> entries;
    // The iterator does not descend into folder links by default, so a linked folder shows up as
    // one entry and nothing of its target gets into the set.
    for (auto it = fs::recursive_directory_iterator(dir_.path());
         it != fs::recursive_directory_iterator(); ++it) {
      std::string name = fs::relative(it->path(), dir_.path()).string();
      // `is_directory()` follows a link, hence the extra symlink test: a link to a folder is
      // listed as "velmora/linked", a real folder as "velmora/linked/". A real folder that took
      // the place of a link would therefore show up as a difference.
      if (it->is_directory() && !it->is_symlink()) name += "/";
      entries.insert(name);
    }
    return entries;
  }

 private:
  testutil::ScratchDir dir_;
  ProjectChunk chunk_;
};

// `entries` without those matching a pattern: "a/*" what lies below a/,
// "a" the entry a and what lies below it.
std::set<std::string> Without(std::set<std::string> entries,
                              const std::vector<std::string>& patterns) {
  std::erase_if(entries, [&](const std::string& entry) {
    for (const std::string& pattern : patterns) {
      if (pattern.ends_with("/*")) {
        const std::string folder = pattern.substr(0, pattern.size() - 1);
        if (entry.starts_with(folder) && entry != folder) return true;
      } else if (entry == pattern || entry == pattern + "/" || entry.starts_with(pattern + "/")) {
        return true;
      }
    }
    return false;
  });
  return entries;
}

using Cleanup = std::function<CleanupResult(const ProjectChunk&, const EntryRemover&)>;
// The name is both the key that `Named` looks up and the text shown when a check fails, so the
// case tables must spell it exactly as `AllCleanups` does.
struct NamedCleanup {
  std::string name;
  Cleanup run;
};

// Clean-ups that take a `georeferenced` flag appear twice, as "plain" and "georeferenced", with a
// lambda fixing the flag. The remover is passed on explicitly because default arguments are lost
// once a function is held in a `std::function`. A clean-up added here is also run by the test on
// chunks without outputs, but gets a check of its removals only through a row in the case tables.
const std::vector<NamedCleanup>& AllCleanups() {
  // Static, so the list is built once, on the first call, and the references that `Named` returns
  // into it stay valid for the rest of the run.
  static const std::vector<NamedCleanup> all = {
      {"remove_geo_recon_outputs", remove_geo_recon_outputs},
      {"remove_splat_outputs plain",
       [](const ProjectChunk& c, const EntryRemover& r) {
         return remove_splat_outputs(c, false, r);
       }},
      {"remove_splat_outputs georeferenced",
       [](const ProjectChunk& c, const EntryRemover& r) {
         return remove_splat_outputs(c, true, r);
       }},
      {"clear_orthophoto_folder", clear_orthophoto_folder},
      {"remove_orthophoto_outputs", remove_orthophoto_outputs},
      {"clean_reconstruction_outputs_and_database", clean_reconstruction_outputs_and_database},
      {"clean_reconstruction_outputs", clean_reconstruction_outputs},
      {"remove_temp_folders", remove_temp_folders},
      {"clean_sparse_export", clean_sparse_export},
      {"clean_dense_outputs plain",
       [](const ProjectChunk& c, const EntryRemover& r) {
         return clean_dense_outputs(c, false, r);
       }},
      {"clean_dense_outputs georeferenced",
       [](const ProjectChunk& c, const EntryRemover& r) {
         return clean_dense_outputs(c, true, r);
       }},
      {"remove_dense_point_cloud plain",
       [](const ProjectChunk& c, const EntryRemover& r) {
         return remove_dense_point_cloud(c, false, r);
       }},
      {"remove_dense_point_cloud georeferenced",
       [](const ProjectChunk& c, const EntryRemover& r) {
         return remove_dense_point_cloud(c, true, r);
       }},
  };
  return all;
}

const Cleanup& Named(const std::string& name) {
  for (const NamedCleanup& cleanup : AllCleanups()) {
    if (cleanup.name == name) return cleanup.run;
  }
  // A misspelt name in a case table ends the test with an exception that carries the name, rather
  // than skipping the case.
  throw std::invalid_argument(name);
}

const std::vector<std::string> kReconOutputs = {"recon/sparse/*",
                                                "recon/dense/*",
                                                "recon/mesh/*",
                                                "recon/cube_export/*",
                                                "recon/temp_bb",
                                                "recon/temp_filter",
                                                "recon/sparse_recon.ply",
                                                "recon/sparse_recon.ply.pcidx",
                                                "recon/sparse_recon.ply.class",
                                                "recon/sparse_recon.ply.class.tmp"};

TEST(StepCleanupTest, EachCleanupRemovesExactlyItsList) {
  std::vector<std::string> with_database = kReconOutputs;
  with_database.push_back("recon/database.db");
  const struct {
    std::string cleanup;
    std::vector<std::string> removed;
  } cases[] = {
      {"remove_geo_recon_outputs", {"recon_geo/*", "orthophoto/*", "velmora_enu/*"}},
      {"remove_splat_outputs plain", {"velmora/*"}},
      {"remove_splat_outputs georeferenced", {"velmora_enu/*"}},
      {"clear_orthophoto_folder", {"orthophoto/*"}},
      {"remove_orthophoto_outputs",
       {"orthophoto/orthophoto.tiff", "orthophoto/orthophoto_cog.tiff",
        "orthophoto/orthophoto_image_reference.tiff", "orthophoto/orthophoto_image_reference.tfw",
        "orthophoto/orthophoto_image_reference.prj"}},
      {"clean_reconstruction_outputs_and_database", with_database},
      {"clean_reconstruction_outputs", kReconOutputs},
      {"remove_temp_folders", {"recon/temp_bb", "recon/temp_filter"}},
      {"clean_sparse_export",
       {"recon/sparse_recon.ply", "recon/sparse_recon.ply.pcidx", "recon/sparse_recon.ply.class",
        "recon/sparse_recon.ply.class.tmp", "recon/temp_bb", "recon/temp_filter"}},
      {"clean_dense_outputs plain", {"recon/dense/*"}},
      {"clean_dense_outputs georeferenced", {"recon_geo/enu_dense/*"}},
      {"remove_dense_point_cloud plain",
       {"recon/dense/dense_recon.ply", "recon/dense/dense_recon.ply.pcidx",
        "recon/dense/dense_recon.ply.class"}},
      {"remove_dense_point_cloud georeferenced",
       {"recon_geo/enu_dense/dense_recon.ply", "recon_geo/enu_dense/dense_recon.ply.class"}},
  };
  for (const auto& c : cases) {
    // A fresh full tree for each case, so that one clean-up's removals cannot hide what the next
    // one does.
    const ScratchChunk scratch(kChunkTree);
    const std::set<std::string> before = scratch.Entries();
    ASSERT_TRUE(Named(c.cleanup)(scratch.chunk(), default_remover()).has_value()) << c.cleanup;
    EXPECT_EQ(scratch.Entries(), Without(before, c.removed)) << c.cleanup;
    // Guards against an empty success: if neither the clean-up nor the patterns touched the tree,
    // the comparison above would hold without proving anything.
    EXPECT_NE(scratch.Entries(), before) << c.cleanup;
  }
}

TEST(StepCleanupTest, AChunkWithoutOutputsStaysAsItIs) {
  for (const NamedCleanup& cleanup : AllCleanups()) {
    // With nothing in the chunk folder, success is not enough: the listing must stay empty, so a
    // clean-up may not create the folders it would have cleared.
    const ScratchChunk empty;
    EXPECT_TRUE(cleanup.run(empty.chunk(), default_remover()).has_value()) << cleanup.name;
    EXPECT_TRUE(empty.Entries().empty()) << cleanup.name;
    // Here "recon" exists but holds only the camera configuration, so the paths to clean are
    // missing one level further down. The folder itself must survive too.
    const ScratchChunk images({"images/a.jpg", "recon/camera_config.json"});
    EXPECT_TRUE(cleanup.run(images.chunk(), default_remover()).has_value()) << cleanup.name;
    EXPECT_EQ(images.Entries(), (std::set<std::string>{"images/", "images/a.jpg", "recon/",
                                                       "recon/camera_config.json"}))
        << cleanup.name;
  }
}

// Removes through the file system and records each call; the removal of
// `fail_at` fails (busy) and removes nothing.
class RecordingRemover : public EntryRemover {
 public:
  // The default, an empty path, equals no path below a scratch folder, so such a remover only
  // records and lets each removal through.
  explicit RecordingRemover(fs::path fail_at = {}) : fail_at_(std::move(fail_at)) {}
  // The call is recorded before the outcome is decided, so a failing path is in the list as well.
  // A folder counts as one call, whatever lies under it, because the base class removes the tree
  // without coming back through these overrides.
  std::error_code RemoveTree(const fs::path& path) const override {
    return Record(path) ? Busy() : EntryRemover::RemoveTree(path);
  }
  std::error_code RemoveEntry(const fs::path& path) const override {
    return Record(path) ? Busy() : EntryRemover::RemoveEntry(path);
  }
  const std::vector<fs::path>& calls() const { return calls_; }

 private:
  bool Record(const fs::path& path) const {
    calls_.push_back(path);
    // Paths are compared by their components and not by the file they reach, so `fail_at` has to
    // be built the way the clean-up builds it. A trailing separator makes a different path, and
    // the failure would then never happen.
    return path == fail_at_;
  }
  static std::error_code Busy() { return std::make_error_code(std::errc::device_or_resource_busy); }
  fs::path fail_at_;
  // Mutable because the `EntryRemover` calls are const, while recording has to append to the list.
  mutable std::vector<fs::path> calls_;
};

TEST(StepCleanupTest, TheFirstErrorStopsTheSequence) {
  const struct {
    std::string cleanup;
    std::string fail_at;
    std::vector<std::string> removed;  // before the failure
  } cases[] = {
      {"remove_geo_recon_outputs", "recon_geo/sparse", {}},
      {"remove_geo_recon_outputs", "velmora_enu/splat.ply", {"recon_geo/*", "orthophoto/*"}},
      {"clean_reconstruction_outputs_and_database", "recon/sparse/0", {"recon/database.db"}},
      {"clean_reconstruction_outputs",
       "recon/temp_filter",
       {"recon/sparse/*", "recon/dense/*", "recon/mesh/*", "recon/cube_export/*", "recon/temp_bb"}},
      {"clean_reconstruction_outputs",
       "recon/sparse_recon.ply.class",
       {"recon/sparse/*", "recon/dense/*", "recon/mesh/*", "recon/cube_export/*", "recon/temp_bb",
        "recon/temp_filter", "recon/sparse_recon.ply.pcidx"}},
      {"remove_orthophoto_outputs",
       "orthophoto/orthophoto_cog.tiff",
       {"orthophoto/orthophoto.tiff"}},
      {"remove_temp_folders", "recon/temp_bb", {}},
      {"clean_sparse_export",
       "recon/sparse_recon.ply",
       {"recon/sparse_recon.ply.pcidx", "recon/sparse_recon.ply.class",
        "recon/sparse_recon.ply.class.tmp"}},
      {"remove_dense_point_cloud plain", "recon/dense/dense_recon.ply.pcidx", {}},
  };
  for (const auto& c : cases) {
    const ScratchChunk scratch(kChunkTree);
    const std::set<std::string> before = scratch.Entries();
    const RecordingRemover remover(scratch.Path(c.fail_at));
    // The busy code must come back unchanged, not merely some error. For example, when
    // "recon/sparse_recon.ply.class" fails, the four cleared folders, the two temp folders and the
    // ".pcidx" folder are already gone, while ".class", ".class.tmp" and the cloud itself stay.
    EXPECT_EQ(Named(c.cleanup)(scratch.chunk(), remover),
              std::unexpected(std::make_error_code(std::errc::device_or_resource_busy)))
        << c.cleanup;
    // Nothing was tried after the failing removal.
    ASSERT_FALSE(remover.calls().empty());
    // The failing path being the last one recorded shows that the sequence ended there. The
    // listing below then confirms that the earlier removals were not undone.
    EXPECT_EQ(remover.calls().back(), scratch.Path(c.fail_at)) << c.cleanup;
    EXPECT_EQ(scratch.Entries(), Without(before, c.removed)) << c.cleanup << " " << c.fail_at;
  }
}

TEST(StepCleanupTest, AFailedClearingSkipsTheSidecarPass) {
  // One entry in the dense folder, so the listing order cannot matter.
  const ScratchChunk scratch({"recon/dense/stereo/depth.bin"});
  // The failing path is a direct entry of the cleared folder. Clearing hands "stereo" to the
  // remover as a whole, so "depth.bin" below it makes no call of its own and the list holds a
  // single path.
  const RecordingRemover remover(scratch.Path("recon/dense/stereo"));
  EXPECT_FALSE(clean_dense_outputs(scratch.chunk(), false, remover).has_value());
  EXPECT_EQ(remover.calls(), std::vector<fs::path>{scratch.Path("recon/dense/stereo")});
}

TEST(StepCleanupTest, APathThatIsNoFolderFailsToClear) {
  // The file system's own failure, which root meets too: "recon_geo" is a
  // file, so it cannot be listed, and the later folders stay.
  ScratchChunk scratch({"recon_geo", "orthophoto/orthophoto.tiff", "velmora_enu/splat.ply"});
  const std::set<std::string> before = scratch.Entries();
  EXPECT_EQ(remove_geo_recon_outputs(scratch.chunk()),
            std::unexpected(std::make_error_code(std::errc::not_a_directory)));
  EXPECT_EQ(scratch.Entries(), before);
}

TEST(StepCleanupTest, PointCloudSidecarsGoFirstAndMissingOnesAreSkipped) {
  const ScratchChunk scratch(
      {"c.ply", "c.ply.pcidx/n0.bin", "c.ply.pcidx/n1.bin", "c.ply.class.tmp", "other.ply"});
  const RecordingRemover remover;
  EXPECT_TRUE(remove_point_cloud_with_sidecars(scratch.Path("c.ply"), remover).has_value());
  // The order is part of the check: index folder, class files, then the cloud. The index folder is
  // one call although it holds two files, and "c.ply.class", which was not created, gives no call
  // because absent paths are skipped before the remover is reached.
  EXPECT_EQ(remover.calls(),
            (std::vector<fs::path>{scratch.Path("c.ply.pcidx"), scratch.Path("c.ply.class.tmp"),
                                   scratch.Path("c.ply")}));
  EXPECT_EQ(scratch.Entries(), std::set<std::string>{"other.ply"});
  // A path without a file name is handled as itself only.
  const RecordingRemover bare;
  // Appending "" leaves a trailing separator, so the path has no file name. Adding ".pcidx" to
  // that empty name would point at an entry inside "missing" instead of beside it. As "missing"
  // does not exist either, no removal is made.
  EXPECT_TRUE(remove_point_cloud_with_sidecars(scratch.Path("missing") / "", bare).has_value());
  EXPECT_TRUE(bare.calls().empty());
}

TEST(StepCleanupTest, LinksAreRemovedAsLinksNeverFollowed) {
  const ScratchChunk outside({"keep/a.txt", "keep/sub/b.txt", "file.txt"});
  const std::set<std::string> kept = outside.Entries();
  // The two files also create "recon" and "velmora" as real folders, which the links below need,
  // since creating a link does not create its parent.
  const ScratchChunk scratch({"recon/temp_bb/model.bin", "velmora/splat.ply"});
  // Links are placed in the different spots a clean-up can meet them: as the folder to clear,
  // inside a folder removed whole, inside a folder that is emptied, and as the point-cloud file.
  fs::create_directory_symlink(outside.Path("keep"), scratch.Path("recon/dense"));
  fs::create_directory_symlink(outside.Path("keep"), scratch.Path("recon/sparse"));
  fs::create_directory_symlink(outside.Path("keep"), scratch.Path("recon/temp_bb/linked"));
  fs::create_directory_symlink(outside.Path("keep"), scratch.Path("velmora/linked"));
  fs::create_symlink(outside.Path("file.txt"), scratch.Path("recon/sparse_recon.ply"));
  fs::create_directory_symlink(outside.Path("keep"), scratch.Path("orthophoto"));

  EXPECT_TRUE(clean_reconstruction_outputs(scratch.chunk()).has_value());
  EXPECT_TRUE(remove_splat_outputs(scratch.chunk(), false).has_value());
  EXPECT_TRUE(clear_orthophoto_folder(scratch.chunk()).has_value());
  // "velmora/" stays because it is a real folder that was emptied, whereas "orthophoto" was itself
  // a link and is gone, with no empty folder put in its place. Once the "recon/dense" link is
  // removed, the dense-cloud pass finds nothing there and cannot reach into the target.
  EXPECT_EQ(scratch.Entries(), (std::set<std::string>{"recon/", "velmora/"}));
  EXPECT_EQ(outside.Entries(), kept);
}

TEST(GeoReconSetAsideTest, RestoresOnDropAndRemovesOnCommit) {
  const ScratchChunk outside({"keep/a.txt"});
  const std::set<std::string> kept = outside.Entries();
  // Covers the different starting states at once: two real folders, a stale "recon_geo.previous",
  // and, through the link made below, a `velmora_enu` that is no real folder. "recon/sparse"
  // belongs to the other tree and must come through untouched.
  const ScratchChunk scratch({"recon_geo/sparse/images.bin", "orthophoto/ortho.tiff",
                              "recon_geo.previous/stale.txt", "recon/sparse/cameras.bin"});
  fs::create_directory_symlink(outside.Path("keep"), scratch.Path("velmora_enu"));
  const std::set<std::string> before = scratch.Entries();
  {
    auto aside = GeoReconSetAside::begin(scratch.chunk());
    ASSERT_TRUE(aside.has_value());
    EXPECT_FALSE(fs::exists(scratch.Path("recon_geo")));
    // `is_symlink` looks at the entry itself, so this proves that the link was renamed and not
    // replaced by its target's contents.
    EXPECT_TRUE(fs::is_symlink(scratch.Path("velmora_enu.previous")));
    // What a failed run leaves goes when the earlier entries come back.
    fs::create_directories(scratch.Path("recon_geo/sparse"));
    testutil::WriteFile(scratch.Path("recon_geo/partial.txt"), "x");
  }
  std::set<std::string> restored = before;
  // The stale entry was removed by `begin` to free the name, and dropping the object does not
  // bring it back. Everything else must match the first listing, with "partial.txt" from the
  // failed run gone.
  restored.erase("recon_geo.previous/");
  restored.erase("recon_geo.previous/stale.txt");
  EXPECT_EQ(scratch.Entries(), restored);

  auto aside = GeoReconSetAside::begin(scratch.chunk());
  ASSERT_TRUE(aside.has_value());
  // Plays the part of a successful run's new output, which `commit` must leave alone while it
  // removes the set-aside entries.
  fs::create_directories(scratch.Path("recon_geo/sparse"));
  ASSERT_TRUE(aside->commit().has_value());
  // "orthophoto/" comes back empty because it was a folder. `velmora_enu` was a link, so it is
  // removed and not given back. "recon_geo/" is here only because the run created it.
  EXPECT_EQ(scratch.Entries(), (std::set<std::string>{"orthophoto/", "recon/", "recon/sparse/",
                                                      "recon/sparse/cameras.bin", "recon_geo/",
                                                      "recon_geo/sparse/"}));
  EXPECT_EQ(outside.Entries(), kept);

  // A stale set-aside entry that cannot be removed fails the start, with
  // everything set aside so far back in place.
  fs::create_directories(scratch.Path("orthophoto.previous"));
  const RecordingRemover remover(scratch.Path("orthophoto.previous"));
  // Taken after the stale folder is made, so "orthophoto.previous/" is expected to be there still,
  // along with the `recon_geo` of the committed run.
  const std::set<std::string> now = scratch.Entries();
  auto refused = GeoReconSetAside::begin(scratch.chunk(), remover);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), std::make_error_code(std::errc::device_or_resource_busy));
  EXPECT_EQ(scratch.Entries(), now);
}

// ---------------------------------------------------------------------------
// The folder removals of the front end.

constexpr char kChunkId[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(DeleteFolderTest, RefusedPathsRemoveNothing) {
  const ScratchChunk scratch({"home/notes.txt", "project/0f8fad5b-d9cb-469f-a165-70867728950e/a",
                              "project/0F8FAD5B-D9CB-469F-A165-70867728950E/a",
                              "project/photos/a.jpg",
                              // Folders the user chose as projects that hold the
                              // user's own files beside chunk folders.
                              "images/0f8fad5b-d9cb-469f-a165-70867728950e/a", "images/a.jpg",
                              "upper/0F8FAD5B-D9CB-469F-A165-70867728950E/a",
                              "sub/0f8fad5b-d9cb-469f-a165-70867728950e/a", "sub/notes/a.txt"});
  // Points the home folder into the scratch tree, so the home cases are tested on a known path,
  // and makes the scratch folder one that holds the home folder.
  const testutil::ScopedEnv home("HOME", scratch.Path("home"));
  const std::set<std::string> before = scratch.Entries();
  // Appending an empty name adds the separator, so the cases can be built by plain text joining,
  // and `root` itself serves as a path with a trailing slash.
  const std::string root = scratch.Path("").string();  // with a trailing separator
  const std::string chunk = root + "project/" + kChunkId;
  using Delete = std::expected<void, std::string> (*)(std::string_view, const EntryRemover&);
  // The expected reasons repeat the path as it was given, doubled or trailing slashes included.
  // They also pin the order of the checks: `root` passed to `delete_chunk_files` has no chunk id
  // as its name, yet must be refused for holding the home folder.
  const struct {
    Delete command;
    std::string path, reason;
  } cases[] = {
      {delete_chunk_files, "", "the path is empty"},
      {delete_project_files, "", "the path is empty"},
      {delete_chunk_files, "project/" + std::string(kChunkId),
       "project/" + std::string(kChunkId) + " is not an absolute path"},
      {delete_project_files, "/", "/ is the file-system root"},
      {delete_project_files, "//", "// is the file-system root"},
      {delete_chunk_files, root + "home/../project/" + kChunkId,
       root + "home/../project/" + kChunkId + " holds a '.' or '..' component"},
      {delete_project_files, chunk + "/..", chunk + "/.. holds a '.' or '..' component"},
      {delete_project_files, chunk + "/.", chunk + "/. holds a '.' or '..' component"},
      {delete_project_files, root + "home", root + "home is the home folder or holds it"},
      {delete_project_files, root + "home/", root + "home/ is the home folder or holds it"},
      {delete_project_files, root, root + " is the home folder or holds it"},
      {delete_chunk_files, root, root + " is the home folder or holds it"},
      {delete_project_files, root + "home//", root + "home// is the home folder or holds it"},
      {delete_chunk_files, root + "project/photos",
       root + "project/photos is not a chunk folder: its name is no chunk id"},
      {delete_chunk_files, root + "project",
       root + "project is not a chunk folder: its name is no chunk id"},
      {delete_chunk_files, root + "project/0F8FAD5B-D9CB-469F-A165-70867728950E",
       root + "project/0F8FAD5B-D9CB-469F-A165-70867728950E is not a chunk folder: its name is "
              "no chunk id"},
      {delete_project_files, root + "images",
       root + "images is not a project folder: a.jpg in it is no chunk folder"},
      {delete_project_files, root + "upper/",
       root + "upper/ is not a project folder: 0F8FAD5B-D9CB-469F-A165-70867728950E in it is no "
              "chunk folder"},
      {delete_project_files, root + "sub",
       root + "sub is not a project folder: notes in it is no chunk folder"},
      {delete_project_files, root + "project/photos",
       root + "project/photos is not a project folder: a.jpg in it is no chunk folder"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so the count of one below refers to this refusal alone.
    log::Capture capture;
    const std::string what = c.command == delete_chunk_files ? "chunk" : "project";
    EXPECT_EQ(c.command(c.path, default_remover()),
              std::unexpected("Failed to delete " + what + " files: " + c.reason))
        << c.path;
    // The logged text adds the path that was asked for, which the returned text lacks. For the
    // empty path it reads "Failed to delete chunk files at : the path is empty".
    EXPECT_EQ(capture.Count(log::Level::kError,
                            "Failed to delete " + what + " files at " + c.path + ": " + c.reason),
              1)
        << c.path;
    // Checked inside the loop because the cases share one tree: a removal is pinned to the case
    // that made it.
    EXPECT_EQ(scratch.Entries(), before) << c.path;
  }
  // The home folder is refused even when $HOME reaches it through a link.
  fs::create_directory_symlink(scratch.Path("home"), scratch.Path("project/home_link"));
  const testutil::ScopedEnv linked("HOME", scratch.Path("project/home_link"));
  // The two spellings, "home" and "project/home_link", differ as text, so the refusal has to come
  // from comparing where they lead.
  EXPECT_FALSE(delete_project_files(root + "home").has_value());
  EXPECT_TRUE(fs::exists(scratch.Path("home/notes.txt")));
}

TEST(DeleteFolderTest, RemovesTheFolderOrWarnsWhenItIsMissing) {
  const ScratchChunk scratch({"keep/a.txt"});
  // This home folder is never created and lies beside "project", so the home check does not stand
  // in the way of the removals below.
  const testutil::ScopedEnv home("HOME", scratch.Path("home"));
  const fs::path project = scratch.Path("project");
  const fs::path chunk = project / kChunkId;
  for (const char* file : {"recon/sparse/0/cameras.bin", "images/a.jpg"}) {
    fs::create_directories((chunk / file).parent_path());
    testutil::WriteFile(chunk / file, "x");
  }
  // A linked folder inside goes as a link.
  fs::create_directory_symlink(scratch.Path("keep"), chunk / "linked");

  // One capture serves the whole test, so the counts add up across the calls. Each expected
  // message is therefore produced exactly once.
  log::Capture capture;
  // The trailing slash must not hide the folder's name, which still has to be read as a chunk id.
  EXPECT_TRUE(delete_chunk_files(chunk.string() + "/").has_value());
  EXPECT_FALSE(fs::exists(chunk));
  EXPECT_TRUE(fs::exists(scratch.Path("keep/a.txt")));
  // The same folder a second time, now missing: success with a warning, so repeating a removal is
  // harmless.
  EXPECT_TRUE(delete_chunk_files(chunk.string()).has_value());
  EXPECT_EQ(capture.Count(log::Level::kWarn,
                          "delete_chunk_files: path does not exist: " + chunk.string()),
            1);
  EXPECT_EQ(capture.records().back().target, kStepCleanupTarget);

  // A chunk folder that is a link: the link goes, its target stays whole.
  fs::create_directory_symlink(scratch.Path("keep"), chunk);
  EXPECT_TRUE(delete_chunk_files(chunk.string()).has_value());
  // `symlink_status` looks at the link itself, so a link left behind would be noticed even if its
  // target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(chunk)));
  EXPECT_TRUE(fs::exists(scratch.Path("keep/a.txt")));

  // A file where the folder should be cannot be removed as a folder.
  testutil::WriteFile(chunk, "x");
  EXPECT_EQ(delete_chunk_files(chunk.string()),
            std::unexpected(std::string("Failed to delete chunk files: Not a directory")));
  EXPECT_EQ(capture.Count(log::Level::kError, "Failed to delete chunk files at " + chunk.string() +
                                                  ": Not a directory"),
            1);
  EXPECT_TRUE(fs::exists(chunk));

  // The file left from the step above is still inside. Its name is a chunk id, so the project
  // folder is accepted and goes with it.
  EXPECT_TRUE(delete_project_files(project.string()).has_value());
  EXPECT_FALSE(fs::exists(project));
  EXPECT_TRUE(delete_project_files(project.string()).has_value());
  EXPECT_EQ(capture.Count(log::Level::kWarn,
                          "delete_project_files: path does not exist: " + project.string()),
            1);
}

TEST(DeleteFolderTest, AFailedRemovalIsReportedWithTheSystemText) {
  const ScratchChunk scratch({std::string("p/") + kChunkId + "/a.txt"});
  const std::string chunk = scratch.Path(std::string("p/") + kChunkId).string();
  // Built from the same string that is passed to the call, so the two paths compare equal and the
  // removal of the chunk folder itself is the one that fails.
  const RecordingRemover remover(chunk);
  // The expected reason is taken from the error code, because its wording belongs to the system
  // library and may differ between platforms.
  EXPECT_EQ(delete_chunk_files(chunk, remover),
            std::unexpected("Failed to delete chunk files: " +
                            std::make_error_code(std::errc::device_or_resource_busy).message()));
  EXPECT_TRUE(fs::exists(scratch.Path(std::string("p/") + kChunkId + "/a.txt")));
}

}  // namespace
}  // namespace corvane::common
