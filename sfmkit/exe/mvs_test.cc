/*
 * Tests the two dense commands from the outside, by running the program on small synthetic
 * workspaces and checking its exit status, its log and the files it leaves. The fusion tests start
 * from true depth maps, so they need no patch match run; the patch match tests compute maps and
 * compare them with the truth of the same scene. Every test works in its own scratch folder. The
 * failure tests put many spoiled inputs through one loop and check that the maps are as they were
 * before the command ran.
 */
#include "sfmkit/exe/mvs.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sfmkit/exe/test_utils.h"
#include "sfmkit/mvs/consistency_graph.h"
#include "sfmkit/mvs/mat.h"
#include "sfmkit/mvs/model.h"
#include "sfmkit/testing/dense_workspace.h"
#include "sfmkit/util/ply.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;
using exe_test::Contains;
using exe_test::ListDir;
using exe_test::ReadFile;
using exe_test::RunQuendar;
using exe_test::RunResult;
using exe_test::ScratchDir;
using exe_test::WriteFile;

// A dense workspace with the true geometric maps of four small views.
std::vector<std::string> WriteWorkspace(const fs::path& folder) {
  const SyntheticScene scene = SyntheticScene::Make({});
  const std::vector<SyntheticView> views =
      MakeArcViews(4, 48, 36, 42, Eigen::Vector3d(0, 0.5, 0.5), 5.5, 2.5, 50);
  DenseWorkspaceOptions options;
  // The maps come from the scene itself, so the fusion tests depend neither on a patch match run
  // nor on its accuracy.
  options.write_maps = true;
  return WriteDenseWorkspace(scene, views, options, folder).image_names;
}

// Counts occurrences of `part`, not lines; the two agree as long as a line holds it once. The
// search resumes one character after each hit, so overlapping hits count too: "aa" is found twice
// in "aaa".
size_t CountLines(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) {
    ++count;
  }
  return count;
}

// Reads the first eight bytes in the byte order of the host. The string must hold at least that
// many, which the caller asserts first.
uint64_t ReadU64(const std::string& bytes) {
  uint64_t value = 0;
  std::memcpy(&value, bytes.data(), sizeof(value));
  return value;
}

// The header is split around the vertex count, the one part that depends on the run. Both halves
// are compared byte by byte, so a change in the order or type of a property fails the test.
const std::string kPlyHeaderStart = "ply\nformat binary_little_endian 1.0\nelement vertex ";
const std::string kPlyHeaderEnd =
    "\nproperty float x\nproperty float y\nproperty float z\nproperty float nx\n"
    "property float ny\nproperty float nz\nproperty uchar red\nproperty uchar green\n"
    "property uchar blue\nend_header\n";

TEST(StereoFuserCommand, WritesTheCloudAndItsVisibilityFileThenCleansUp) {
  const ScratchDir scratch;
  const fs::path workspace = scratch.path() / "dense";
  WriteWorkspace(workspace);
  const fs::path stereo = workspace / "stereo";
  // A folder among the maps, with a file in it, shows that the clean-up removes the files directly
  // in the map folder and does not descend.
  fs::create_directories(stereo / "depth_maps" / "keep");
  WriteFile(stereo / "depth_maps" / "keep" / "note.bin", "x");

  // An output name without ".ply" is taken as it is.
  const fs::path output = scratch.path() / "cloud.points";
  const RunResult run = RunQuendar({"stereo_fuser", "--workspace_path", workspace.string(),
                                    "--output_path", output.string(), "--cleanup_stereo_maps", "1",
                                    "--StereoFusion.num_threads", "2"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(CountLines(run.err, "QUENDAR: {\"current_image_fusing\": "), 4u);
  EXPECT_TRUE(Contains(run.err, "\"total_image_fusing\": 4"));
  EXPECT_TRUE(Contains(run.err, "Writing output: " + output.string() + "\n"));
  // Maps of views this small come to far less than 0.05 GiB, so the figure rounds down to 0.0
  // although files were deleted.
  EXPECT_TRUE(Contains(run.err, "Cleaned up stereo depth/normal maps: freed 0.0 GiB"));

  const std::string ply = ReadFile(output);
  ASSERT_EQ(ply.compare(0, kPlyHeaderStart.size(), kPlyHeaderStart), 0);
  const size_t count_end = ply.find('\n', kPlyHeaderStart.size());
  const uint64_t num_points = std::stoull(ply.substr(kPlyHeaderStart.size(), count_end));
  ASSERT_GT(num_points, 50u);
  ASSERT_EQ(ply.compare(count_end, kPlyHeaderEnd.size(), kPlyHeaderEnd), 0);
  // A vertex takes 27 bytes: six floats of 4 bytes for position and normal, and three colour
  // bytes. With 100 points, 2700 bytes must follow the header and nothing else.
  EXPECT_EQ(ply.size(), count_end + kPlyHeaderEnd.size() + 27 * num_points);

  const std::string vis = ReadFile(output.string() + ".vis");
  ASSERT_GE(vis.size(), 8u);
  EXPECT_EQ(ReadU64(vis), num_points);
  uint64_t num_entries = 0;
  // The records start after the 8-byte point count. Each is a 32-bit length k followed by k 32-bit
  // image indices, so the offset moves on by 4 * (1 + k) bytes: a point seen in three images takes
  // 16.
  size_t offset = 8;
  for (uint64_t p = 0; p < num_points; ++p) {
    uint32_t k = 0;
    // Both bounds are asserted before the bytes are copied, first for the length and then for the
    // indices it announces, so a truncated file fails the test instead of being read past its end.
    ASSERT_LE(offset + 4, vis.size());
    std::memcpy(&k, vis.data() + offset, 4);
    EXPECT_GE(k, 1u);
    ASSERT_LE(offset + 4 * (1 + static_cast<size_t>(k)), vis.size());
    // Distinct indices of the workspace's four images.
    std::vector<uint32_t> indices(k);
    std::memcpy(indices.data(), vis.data() + offset + 4, 4 * static_cast<size_t>(k));
    // A set drops duplicates, so equal sizes mean that no image is named twice for one point.
    EXPECT_EQ(std::set<uint32_t>(indices.begin(), indices.end()).size(), indices.size());
    for (const uint32_t index : indices) EXPECT_LT(index, 4u);
    num_entries += k;
    offset += 4 * (1 + static_cast<size_t>(k));
  }
  // The size leaves no room for trailing bytes. Two points with 3 and 2 indices would give 8 + 4 *
  // (2 + 5) = 36 bytes.
  EXPECT_EQ(vis.size(), 8 + 4 * (num_points + num_entries));
  EXPECT_EQ(ReadPly(output).size(), num_points);

  // The maps went, the folders and a sub-folder's file stayed.
  EXPECT_EQ(ListDir(stereo / "depth_maps"), std::vector<std::string>{"keep"});
  EXPECT_TRUE(ListDir(stereo / "normal_maps").empty());
  EXPECT_TRUE(fs::exists(stereo / "depth_maps" / "keep" / "note.bin"));
  EXPECT_TRUE(fs::exists(stereo / "fusion.cfg"));
}

TEST(StereoFuserCommand, AnEmptyFusionFailsWritesNothingAndKeepsTheMaps) {
  const ScratchDir scratch;
  const fs::path workspace = scratch.path() / "dense";
  WriteWorkspace(workspace);
  // The list is taken before the run, which asks for the clean-up as well: an empty fusion must
  // override that request.
  const std::vector<std::string> maps_before = ListDir(workspace / "stereo" / "depth_maps");
  const fs::path output = scratch.path() / "fused.ply";
  // One pixel per traversal but two needed: nothing is fused.
  const RunResult run = RunQuendar(
      {"stereo_fuser", "--workspace_path", workspace.string(), "--output_path", output.string(),
       "--cleanup_stereo_maps", "1", "--StereoFusion.max_traversal_depth", "1",
       "--StereoFusion.min_num_pixels", "2"});
  ASSERT_EQ(run.status, 1) << run.err;
  EXPECT_TRUE(Contains(run.err, "Could not fuse any points."));
  EXPECT_TRUE(Contains(run.err, "Stereo fusion fused no point from the workspace " +
                                    workspace.string()));
  EXPECT_FALSE(Contains(run.err, "Cleaned up stereo"));
  EXPECT_FALSE(fs::exists(output));
  EXPECT_FALSE(fs::exists(output.string() + ".vis"));
  EXPECT_EQ(ListDir(workspace / "stereo" / "depth_maps"), maps_before);
}

// Each case spoils one thing in a fresh workspace or passes one bad option, with the clean-up
// switched on, so a failure that still deleted the maps would show.
TEST(StereoFuserCommand, BadInputFailsWithoutOutputAndKeepsTheMaps) {
  struct Case {
    const char* label;
    // Changes the finished workspace just before the command runs; the cases that only pass a bad
    // option leave it alone.
    std::function<void(const fs::path& workspace)> spoil;
    std::vector<std::string> extra_args;
    std::string output_name;
    // Text the log must contain. Cases without one are judged by the exit status and the files
    // alone.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing workspace", [](const fs::path& w) { fs::remove_all(w); }, {}, "fused.ply",
       "does not exist"},
      {"no stamp", [](const fs::path& w) { fs::remove(w / "stereo" / "format_version"); }, {},
       "fused.ply", "has no format_version file: it predates format versioning"},
      {"no fusion.cfg", [](const fs::path& w) { fs::remove(w / "stereo" / "fusion.cfg"); }, {},
       "fused.ply", "fusion.cfg\". Is the path a directory or does the parent dir not exist?"},
      {"option out of range", [](const fs::path&) {}, {"--StereoFusion.max_reproj_error", "-1"},
       "fused.ply", "Check failed: max_reproj_error >= 0 (-1.000000 vs. 0)"},
      {"output is a folder", [](const fs::path& w) { fs::create_directory(w / "out.ply"); }, {},
       "out.ply", ""},
      {"visibility output is a folder",
       [](const fs::path& w) { fs::create_directory(w / "out.ply.vis"); }, {}, "out.ply", ""},
      {"unparsable option", [](const fs::path&) {}, {"--StereoFusion.min_num_pixels", "many"},
       "fused.ply", "Failed to parse options"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ScratchDir scratch;
    const fs::path workspace = scratch.path() / "dense";
    WriteWorkspace(workspace);
    // Listed before the workspace is spoiled. That works because no spoiling step touches the
    // depth maps, apart from the one that removes the whole workspace, and that case skips the
    // comparison below.
    const std::vector<std::string> maps_before = ListDir(workspace / "stereo" / "depth_maps");
    c.spoil(workspace);
    // The output lies inside the workspace so that a spoiling step, which is given only the
    // workspace path, can put a folder in its place.
    const fs::path output = workspace / c.output_name;
    const bool output_was_folder = fs::is_directory(output);
    std::vector<std::string> args = {"stereo_fuser", "--workspace_path", workspace.string(),
                                     "--output_path", output.string(), "--cleanup_stereo_maps",
                                     "1"};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    const RunResult run = RunQuendar(args);
    EXPECT_EQ(run.status, 1) << run.err;
    if (!c.error.empty()) {
      EXPECT_TRUE(Contains(run.err, c.error)) << run.err;
    }
    // A folder standing at the output path must survive, and where there was none nothing may
    // appear. For the blocked visibility file this means that the cloud is not written alone.
    EXPECT_EQ(fs::is_directory(output), output_was_folder);
    if (!output_was_folder) {
      EXPECT_FALSE(fs::exists(output));
    }
    if (fs::exists(workspace)) {
      EXPECT_EQ(ListDir(workspace / "stereo" / "depth_maps"), maps_before);
      for (const std::string& name : ListDir(workspace)) {
        // A name with ".tmp" would be a half-written output left behind by the failure.
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
      }
    }
  }
}

// Ten views of the ground, wall and boxes at 200 x 150, each with up to four
// automatic sources; `truth` also gets the true geometric maps.
std::vector<std::string> WriteStereoWorkspace(const fs::path& folder, bool truth) {
  // Both kinds of workspace use the same scene and cameras, so a computed map and a true one of
  // the same name can be compared pixel by pixel.
  const SyntheticScene scene = SyntheticScene::Make({});
  const std::vector<SyntheticView> views =
      MakeArcViews(10, 200, 150, 175, Eigen::Vector3d(0, 0.5, 0.5), 5.5, 2.5, 50);
  DenseWorkspaceOptions options;
  options.write_maps = truth;
  options.num_patch_match_src_images = 4;
  options.num_samples_per_view = 150;
  return WriteDenseWorkspace(scene, views, options, folder).image_names;
}

// Few iterations and levels keep the run short on the CPU device.
const std::vector<std::string> kFastPatchMatch = {
    "--PatchMatchStereo.num_iterations", "3", "--PatchMatchStereo.num_iterations_geom", "2",
    "--PatchMatchStereo.num_sub_resolution_levels", "1", "--PatchMatchStereo.num_threads", "2"};

// Runs the command through `env`, so that the prefix decides about the variable for the child
// process alone: the default sets it, and "-u" with its name removes it even if the caller's
// environment has it.
RunResult RunPatchMatch(const fs::path& workspace, std::vector<std::string> extra = {},
                        const std::string& prefix = "CORVANE_ALLOW_CPU_GPU=1 ") {
  std::vector<std::string> args = {"patch_match_stereo", "--workspace_path", workspace.string()};
  args.insert(args.end(), kFastPatchMatch.begin(), kFastPatchMatch.end());
  args.insert(args.end(), extra.begin(), extra.end());
  return RunQuendar(args, "env " + prefix);
}

// A graph file: "<width>&<height>&1&" and the little-endian record list.
mvs::ConsistencyGraph ReadGraphFile(const fs::path& path) {
  const std::string bytes = ReadFile(path);
  size_t pos = 0;
  size_t fields[3] = {0, 0, 0};
  for (size_t& field : fields) {
    const size_t amp = bytes.find('&', pos);
    field = std::stoul(bytes.substr(pos, amp - pos));
    pos = amp + 1;
  }
  // All that follows the header is taken as 32-bit integers. They are copied out because the text
  // before them can leave them unaligned in the string.
  std::vector<int32_t> data((bytes.size() - pos) / 4);
  std::memcpy(data.data(), bytes.data() + pos, 4 * data.size());
  return mvs::ConsistencyGraph(fields[0], fields[1], std::move(data));
}

// Builds the exact text of a progress line. The comma after the first number keeps a search for
// image 1 from matching image 10.
std::string ProgressLine(const std::string& pass, size_t done, size_t total) {
  return "QUENDAR: {\"patch_match_image_" + pass + "_done\": " + std::to_string(done) +
         ", \"patch_match_image_" + pass + "_total\": " + std::to_string(total) + "}";
}

// One full run is checked for its log, its files and its accuracy, and then repeated on the
// finished workspace to see that the work is not done twice.
TEST(PatchMatchStereoCommand, GeometricMapsMatchTheTruthAndARerunResumes) {
  const ScratchDir scratch;
  const fs::path workspace = scratch.path() / "dense";
  const fs::path truth = scratch.path() / "truth";
  const std::vector<std::string> names = WriteStereoWorkspace(workspace, false);
  // The second workspace only supplies the true maps; the command never runs on it.
  WriteStereoWorkspace(truth, true);
  const size_t n = names.size();

  const std::vector<std::string> graphs = {"--PatchMatchStereo.write_consistency_graph", "1"};
  const RunResult run = RunPatchMatch(workspace, graphs);
  ASSERT_EQ(run.status, 0) << run.err;
  for (size_t i = 1; i <= n; ++i) {
    EXPECT_TRUE(Contains(run.err, ProgressLine("photometric", i, n) + "\n")) << i;
  }
  // Two geometric passes go over the n images and their progress is counted through, so ten images
  // end at 20 of 20.
  for (size_t i = 1; i <= 2 * n; ++i) {
    EXPECT_TRUE(Contains(run.err, ProgressLine("geometric", i, 2 * n) + "\n")) << i;
  }
  // The first of the two geometric passes leaves a depth and a normal map per image, which makes 2
  // * n intermediate files: 20 for ten images. The maps of the last pass are the result and are
  // kept.
  EXPECT_TRUE(Contains(run.err, "Cleaned up " + std::to_string(2 * n) +
                                    " intermediate iter_<i>_geometric.bin files across 1 outer "
                                    "iterations."));
  // The photometric pass writes graphs as well when they are asked for.
  EXPECT_TRUE(Contains(run.err, "Cleaned up " + std::to_string(3 * n) +
                                    " photometric map files; the canonical .geometric.bin maps "
                                    "are what StereoFusion reads."));
  EXPECT_EQ(ReadFile(workspace / "stereo" / "format_version"), "1\n");

  std::vector<std::string> expected_maps;
  for (const std::string& name : names) expected_maps.push_back(name + ".geometric.bin");
  // Sorted to match the folder listings. From here on an index into this list is a position by
  // name and need not be the index of the image.
  std::sort(expected_maps.begin(), expected_maps.end());
  for (const char* dir : {"depth_maps", "normal_maps", "consistency_graphs"}) {
    EXPECT_EQ(ListDir(workspace / "stereo" / dir), expected_maps) << dir;
  }

  // Depth against the truth over the pixels that see a surface and got a
  // depth.
  // Graphs name only sources of their reference: images sharing points.
  mvs::Model model;
  model.Read(workspace.string(), "sparse", "images");
  const std::vector<std::map<int, int>> shared_points = model.ComputeSharedPoints();
  std::vector<double> errors;
  size_t num_seen = 0;
  for (size_t k = 0; k < n; ++k) {
    mvs::DepthMap depth, true_depth;
    depth.ReadMapFile(workspace / "stereo" / "depth_maps" / expected_maps[k]);
    true_depth.ReadMapFile(truth / "stereo" / "depth_maps" / expected_maps[k]);
    // Equal sizes are what allows one index `i` to address the same pixel in both maps.
    ASSERT_EQ(depth.GetWidth(), true_depth.GetWidth());
    ASSERT_EQ(depth.GetHeight(), true_depth.GetHeight());
    for (size_t i = 0; i < depth.GetData().size(); ++i) {
      const float t = true_depth.GetData()[i];
      // Pixels whose true depth is not positive see no surface and are left out of the count.
      // Written as a negation, the test skips a NaN as well.
      if (!(t > 0)) continue;
      ++num_seen;
      const float d = depth.GetData()[i];
      // The error is relative to the true depth: 4.1 against 4.0 gives 0.025, which is within 5 %
      // but not within 1 %. Pixels without a depth add no error but stay in `num_seen`.
      if (d > 0) errors.push_back(std::abs(d - t) / t);
    }
    const mvs::ConsistencyGraph graph =
        ReadGraphFile(workspace / "stereo" / "consistency_graphs" / expected_maps[k]);
    EXPECT_EQ(graph.GetWidth(), depth.GetWidth());
    // Cuts ".geometric.bin" off the file name and looks the image name up in the unsorted list.
    // That position serves as the image's index in the model, the numbering that the graph entries
    // and the shared points are compared in.
    const int ref = static_cast<int>(
        std::find(names.begin(), names.end(), expected_maps[k]
                      .substr(0, expected_maps[k].size() - std::string(".geometric.bin").size())) -
        names.begin());
    for (size_t row = 0; row < graph.GetHeight(); ++row) {
      for (size_t col = 0; col < graph.GetWidth(); ++col) {
        int num = 0;
        const int32_t* idxs = nullptr;
        graph.GetImageIdxs(static_cast<int>(row), static_cast<int>(col), &num, &idxs);
        for (int s = 0; s < num; ++s) {
          // An image must not support its own depth, and a source without a point in common with
          // the reference would not have been chosen as one.
          EXPECT_NE(idxs[s], ref);
          EXPECT_EQ(shared_points.at(ref).count(idxs[s]), 1u) << idxs[s];
        }
      }
    }
  }
  ASSERT_GT(num_seen, 0u);
  std::sort(errors.begin(), errors.end());
  // Divides by all pixels that see a surface, so missing depths lower the share. With 100 seen
  // pixels, 90 depths and 85 of them within the tolerance it is 0.85, not 0.94.
  const auto share = [&](double tol) {
    return static_cast<double>(std::count_if(errors.begin(), errors.end(),
                                             [&](double e) { return e <= tol; })) /
           static_cast<double>(num_seen);
  };
  // The middle element is the median only because the errors were sorted above. Without any depth
  // the value is 1.0, which fails the limit below instead of reading from an empty vector.
  const double median = errors.empty() ? 1.0 : errors[errors.size() / 2];
  std::cout << "seen pixels " << num_seen << ", with depth " << errors.size() << ", within 1 %: "
            << share(0.01) << ", within 5 %: " << share(0.05) << ", median relative error "
            << median << std::endl;
  EXPECT_GT(share(0.05), 0.8);
  EXPECT_LT(median, 0.01);

  // A rerun finds every map and does nothing but report.
  const RunResult rerun = RunPatchMatch(workspace, graphs);
  ASSERT_EQ(rerun.status, 0) << rerun.err;
  EXPECT_FALSE(Contains(rerun.err, "Writing ")) << rerun.err;
  EXPECT_FALSE(Contains(rerun.err, "Reading inputs..."));
  // Progress is still reported for images that are skipped, so the totals equal those of a full
  // run.
  EXPECT_EQ(CountLines(rerun.err, "patch_match_image_photometric_done"), n);
  EXPECT_EQ(CountLines(rerun.err, "patch_match_image_geometric_done"), 2 * n);
  EXPECT_TRUE(Contains(rerun.err, "Cleaned up 0 intermediate iter_<i>_geometric.bin files"));
  EXPECT_TRUE(Contains(rerun.err, "Cleaned up 0 photometric map files"));
  for (const char* dir : {"depth_maps", "normal_maps", "consistency_graphs"}) {
    EXPECT_EQ(ListDir(workspace / "stereo" / dir), expected_maps) << dir;
  }
}

// Every regular file below the stereo folder's map folders.
std::vector<std::string> MapFiles(const fs::path& workspace) {
  // Names are kept with their folder in front, because the same file name can occur in several of
  // the three folders. A folder that does not exist adds nothing.
  std::vector<std::string> files;
  for (const char* dir : {"depth_maps", "normal_maps", "consistency_graphs"}) {
    const fs::path folder = workspace / "stereo" / dir;
    if (!fs::is_directory(folder)) continue;
    for (const std::string& name : ListDir(folder)) files.push_back(std::string(dir) + "/" + name);
  }
  return files;
}

// The workspace is built once and copied for each case, which spares rendering the scene again. No
// case may produce a photometric map or alter the maps and the version stamp it found.
TEST(PatchMatchStereoCommand, BadInputFailsWithoutMaps) {
  const ScratchDir scratch;
  const fs::path pristine = scratch.path() / "pristine";
  const std::vector<std::string> names = WriteStereoWorkspace(pristine, false);
  // One problem whose only source is names[1].
  const std::string one_problem = names[0] + "\n" + names[1] + "\n";
  struct Case {
    const char* label;
    std::function<void(const fs::path& workspace)> spoil;
    std::vector<std::string> extra_args;
    std::string prefix;
    std::string error;
    // A further text for cases that log two messages, such as the failed image and then the
    // summary of the pass.
    std::string second_error = "";
  };
  const std::string cpu = "CORVANE_ALLOW_CPU_GPU=1 ";
  const std::vector<Case> cases = {
      {"missing workspace", [](const fs::path& w) { fs::remove_all(w); }, {}, cpu, ""},
      {"stamp of another version beside maps",
       [](const fs::path& w) {
         WriteFile(w / "stereo" / "format_version", "0\n");
         // The old stamp comes with a map file beside it, so the case covers a workspace that
         // already holds results. That file must still be there afterwards.
         WriteFile(w / "stereo" / "depth_maps" / "old.photometric.bin", "x");
       },
       {}, cpu, "has format version 0, older than this build's 1"},
      {"unknown image in the configuration",
       [&](const fs::path& w) {
         WriteFile(w / "stereo" / "patch-match.cfg", names[0] + "\nnot_there.png\n");
       },
       {}, cpu, "not_there.png"},
      {"missing source image",
       [&](const fs::path& w) {
         WriteFile(w / "stereo" / "patch-match.cfg", one_problem);
         fs::remove(w / "images" / names[1]);
       },
       {}, cpu, "Missing image or map dependency for image 1: " + names[1],
       "1 of 1 patch match problems failed during the photometric pass."},
      {"missing source image allowed",
       [&](const fs::path& w) {
         // Here the missing image is tolerated and skipped, but it was the only source, so the run
         // still fails, now because the problem has none left.
         WriteFile(w / "stereo" / "patch-match.cfg", one_problem);
         fs::remove(w / "images" / names[1]);
       },
       {"--PatchMatchStereo.allow_missing_files", "1"}, cpu,
       "Skipping source image 1: " + names[1] + " for missing image or depth/normal map",
       "Check failed: !problem.src_image_idxs.empty() "},
      {"invalid options", [](const fs::path&) {}, {"--PatchMatchStereo.window_step", "3"}, cpu,
       "Invalid patch match options."},
      {"no GPU", [](const fs::path&) {}, {}, "-u CORVANE_ALLOW_CPU_GPU ",
       "Patch match requires a discrete GPU, but none is available."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path workspace = scratch.path() / "dense";
    // The previous copy has to go first: without an overwrite option fs::copy reports an error for
    // files that already exist, and changes made by the last case would linger.
    fs::remove_all(workspace);
    fs::copy(pristine, workspace, fs::copy_options::recursive);
    c.spoil(workspace);
    const bool existed = fs::exists(workspace);
    // Unlike in the fusion test, the list is taken after spoiling, since one case adds a map file
    // of its own.
    const std::vector<std::string> maps_before =
        existed ? MapFiles(workspace) : std::vector<std::string>{};
    const std::string stamp_before = ReadFile(workspace / "stereo" / "format_version");
    const RunResult run = RunPatchMatch(workspace, c.extra_args, c.prefix);
    EXPECT_EQ(run.status, 1) << run.err;
    if (!c.error.empty()) {
      EXPECT_TRUE(Contains(run.err, c.error)) << run.err;
    }
    EXPECT_TRUE(Contains(run.err, c.second_error)) << run.err;
    // The failure has to come before any photometric map is written, not merely end in a non-zero
    // status.
    EXPECT_FALSE(Contains(run.err, "Writing photometric output")) << run.err;
    if (existed) {
      EXPECT_EQ(MapFiles(workspace), maps_before);
      // Compared only where a stamp was there before the run.
      if (!stamp_before.empty()) {
        EXPECT_EQ(ReadFile(workspace / "stereo" / "format_version"), stamp_before);
      }
    }
  }
}

TEST(PatchMatchStereoCommand, AConfigurationWithoutProblemsRunsEmptyPasses) {
  const ScratchDir scratch;
  const fs::path workspace = scratch.path() / "dense";
  WriteWorkspace(workspace);
  // A comment, a blank line and an indented comment: none of them may be taken for an image name.
  WriteFile(workspace / "stereo" / "patch-match.cfg", "# nothing\n\n  # to do\n");
  const RunResult run =
      RunPatchMatch(workspace, {"--PatchMatchStereo.num_geom_consistency_iters", "2"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(Contains(run.err, "Configuration has 0 problems..."));
  EXPECT_FALSE(Contains(run.err, "QUENDAR: "));
  EXPECT_TRUE(Contains(run.err,
                       "Cleaned up 0 intermediate iter_<i>_geometric.bin files across 1 outer "
                       "iterations."));
  EXPECT_TRUE(Contains(run.err, "Cleaned up 0 photometric map files"));
}

TEST(PatchMatchStereoCommand, RepeatedSourcesAndTheReferenceRunWithOneSource) {
  const ScratchDir scratch;
  const fs::path workspace = scratch.path() / "dense";
  const std::vector<std::string> names = WriteStereoWorkspace(workspace, false);
  // Image names stand in pairs of lines, a reference and then its sources. The first problem names
  // one source twice, with both a comma and a semicolon as separators, and also lists the
  // reference itself; only names[1] may remain. The second problem gives names[1] maps of its own.
  WriteFile(workspace / "stereo" / "patch-match.cfg",
            names[0] + "\n" + names[1] + ", " + names[1] + "; " + names[0] + "\n" + names[1] +
                "\n" + names[0] + "\n");
  const RunResult run = RunPatchMatch(
      workspace, {"--PatchMatchStereo.num_geom_consistency_iters", "1",
                  "--PatchMatchStereo.write_consistency_graph", "1"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Two problems in a single geometric pass make two steps.
  EXPECT_TRUE(Contains(run.err, ProgressLine("geometric", 2, 2)));
  // With one geometric pass its maps are already the final ones, so there is nothing intermediate
  // to clean up or report.
  EXPECT_FALSE(Contains(run.err, "intermediate iter_"));
  const std::string file = names[0] + ".geometric.bin";
  EXPECT_EQ(ListDir(workspace / "stereo" / "depth_maps"),
            (std::vector<std::string>{file, names[1] + ".geometric.bin"}));
  // With one source the consistency filter asks for one agreeing view, so
  // depth survives, and every graph entry names that source alone.
  mvs::DepthMap depth;
  depth.ReadMapFile(workspace / "stereo" / "depth_maps" / file);
  const size_t num_depths = std::count_if(depth.GetData().begin(), depth.GetData().end(),
                                          [](float d) { return d > 0; });
  // A loose bound that catches a filter that removes nearly everything: in a 200 x 150 map more
  // than 7500 of the 30000 pixels need a depth.
  EXPECT_GT(num_depths, depth.GetData().size() / 4);
  const mvs::ConsistencyGraph graph =
      ReadGraphFile(workspace / "stereo" / "consistency_graphs" / file);
  size_t num_records = 0;
  for (size_t row = 0; row < graph.GetHeight(); ++row) {
    for (size_t col = 0; col < graph.GetWidth(); ++col) {
      int num = 0;
      const int32_t* idxs = nullptr;
      graph.GetImageIdxs(static_cast<int>(row), static_cast<int>(col), &num, &idxs);
      // Pixels without an agreeing source are allowed; they are passed over and not counted.
      if (num == 0) continue;
      ++num_records;
      // Exactly one entry shows that the repeated source was not counted twice, and the index 1
      // that the reference was dropped.
      ASSERT_EQ(num, 1);
      EXPECT_EQ(idxs[0], 1);
    }
  }
  // Without this the loop would also pass on a graph that has no entries.
  EXPECT_GT(num_records, 0u);
}

}  // namespace
}  // namespace sfmkit
