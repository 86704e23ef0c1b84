// A whole training run of the built program on a dataset laid out as a
// user's would be: rendered photographs and the engine's sparse model.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>

#include "crates/marrel-serde/import.h"
#include "crates/marrel-vfs/testing.h"
#include "crates/marrel-vfs/vfs.h"
#include "sfmkit/testing/dense_workspace.h"
#include "sfmkit/testing/synthetic_scene.h"

// RunVelmora reads this list to build the child's environment as an edited copy, so the
// environment of the test process stays as it was.
extern char** environ;

namespace marrel::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A file that cannot be opened reads as an empty string, so a missing file shows up in the checks
// on the text rather than here.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs velmora with the CPU device allowed and the training stream's log
// shown; its streams go to files.
int RunVelmora(const std::vector<std::string>& args, const fs::path& out, const fs::path& err) {
  // Inherited log settings are left out so that the one added below is the only one. The test is
  // on the prefix, so a longer name such as VELMORA_LOG_X is dropped too.
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    if (std::string(*e).rfind("VELMORA_LOG", 0) != 0) environment.push_back(*e);
  }
  environment.push_back("CORVANE_ALLOW_CPU_GPU=1");
  // The stream's own lines (the level-of-detail counts) as well.
  environment.push_back("VELMORA_LOG=warn,marrel_cli=info,velmora=info,marrel_process=info");
  // The pointers lead into the strings of the vector, so it must be complete before they are
  // taken: a later push_back could move the strings. The closing null marks the end of the list.
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text = {VELMORA_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The files are opened in the child as its standard output and standard error, and truncated
  // first. Keeping them apart lets the test search progress lines and log separately.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  // The program is started by its path, without a search of PATH. This is an EXPECT because an
  // ASSERT cannot return from a function that has a result.
  EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, which no exit status can equal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The splats of a PLY file as the reader's last message holds them.
std::optional<serde::SplatData> ReadSplats(const fs::path& path) {
  auto folder = vfs::MarrelVfs::FromSource(path.parent_path());
  if (!folder) return std::nullopt;
  auto file = (*folder)->OpenFile(path.filename());
  if (!file) return std::nullopt;
  serde::SplatPlyReader reader(std::move(*file), std::nullopt, false);
  std::optional<serde::SplatData> last;
  // Each message replaces the one before it. An error at any point discards what was read, and a
  // file without messages gives nullopt as well.
  while (auto message = reader.Next()) {
    if (!*message) return std::nullopt;
    last = std::move((*message)->data);
  }
  return last;
}

// Values come back in log order: "Eval step 50: PSNR 14.2" gives 14.2. A value printed as "nan" or
// "inf" does not match, so it shows as a missing entry in the count.
std::vector<float> EvalPsnrs(const std::string& log) {
  std::vector<float> psnr;
  const std::regex eval("Eval step [0-9]+: PSNR ([-0-9.]+)");
  for (std::sregex_iterator it(log.begin(), log.end(), eval), end; it != end; ++it) {
    psnr.push_back(std::stof((*it)[1].str()));
  }
  return psnr;
}

TEST(TrainingRunTest, SyntheticDatasetFromStartToLevelsOfDetail) {
  vfs::testing::TempDir dir;
  const fs::path data = dir / "scene";
  sfmkit::DenseWorkspaceOptions options;
  options.images.render.as_rgb = true;
  options.num_samples_per_view = 60;
  const sfmkit::SyntheticScene scene = sfmkit::SyntheticScene::Make({});
  // Twelve views with a split of 4 give the three evaluation views that are counted below.
  sfmkit::WriteDenseWorkspace(
      scene, sfmkit::MakeArcViews(12, 64, 48, 50, Eigen::Vector3d(0, 0, 0.5), 6, 2, 60),
      options, data);
  fs::remove_all(data / "stereo");
  const fs::path exports = dir / "exports";
  const int status = RunVelmora(
      {data.string(), "--total-train-iters", "300", "--eval-split-every", "4", "--eval-every",
       "50", "--export-every", "100", "--eval-save-to-disk", "--refine-every", "50",
       "--lod-levels", "2", "--lod-refine-steps", "20", "--export-path", exports.string()},
      dir / "out.txt", dir / "err.txt");
  const std::string out = ReadText(dir / "out.txt");
  const std::string err = ReadText(dir / "err.txt");
  ASSERT_EQ(status, 0) << err;

  const std::vector<float> psnr = EvalPsnrs(err);
  // 300 iterations with an evaluation every 50 make six.
  ASSERT_EQ(psnr.size(), 6u) << err;
  EXPECT_GT(psnr.back(), psnr.front());
  // A rise alone could start from a very poor image, so the last value must also pass a fixed
  // floor.
  EXPECT_GT(psnr.back(), 14.0f);

  std::vector<size_t> counts;
  // The order matters, as the checks below index the counts: 2 is the final full export, 3 and 4
  // are the two levels made from it.
  for (const char* name : {"export_100.ply", "export_200.ply", "export_300.ply",
                           "export_20_lod1.ply", "export_20_lod2.ply"}) {
    SCOPED_TRACE(name);
    const auto splats = ReadSplats(exports / name);
    ASSERT_TRUE(splats.has_value());
    for (float v : splats->means) ASSERT_TRUE(std::isfinite(v));
    counts.push_back(splats->num_splats());
  }
  // The division rounds down at each level, so 1001 splats would become 500 and then 250.
  EXPECT_EQ(counts[3], counts[2] / 2);
  EXPECT_EQ(counts[4], counts[3] / 2);
  EXPECT_THAT(err, HasSubstr("LOD 1/2: " + std::to_string(counts[2]) + " -> " +
                             std::to_string(counts[3]) + " splats"));
  EXPECT_THAT(err, HasSubstr("LOD 2/2: " + std::to_string(counts[3]) + " -> " +
                             std::to_string(counts[4]) + " splats"));
  for (int step : {50, 300}) {
    const fs::path images = exports / ("eval_" + std::to_string(step)) / "images";
    ASSERT_TRUE(fs::is_directory(images)) << images;
    EXPECT_EQ(std::distance(fs::directory_iterator(images), fs::directory_iterator()), 3);
  }

  const std::string report = ReadText(exports / "quality_report.json");
  // The report is compared as text, so the order of keys and the indentation are part of what is
  // checked.
  EXPECT_THAT(report, ::testing::StartsWith("{\n  \"splat_file\": \"export_300.ply\",\n  "
                                            "\"iterations\": 300,\n"));
  EXPECT_THAT(report, HasSubstr("\n  \"view_set\": \"eval\",\n  \"num_views\": 3,\n"));
  EXPECT_THAT(report, HasSubstr("\"lpips_net\": \"vgg\",\n  \"mean_alpha\": "));
  EXPECT_THAT(report, ::testing::EndsWith("\n  ]\n}\n"));

  // Progress lines: the stages in order, each one's end present.
  std::vector<std::string> ends;
  // The fragments begin inside the stage's quotes, which the loop closes with the common start and
  // end of a line. The last total is 2 levels of 20 steps.
  for (const char* stage : {"opening_dataset\",\"steps\":1,\"total_steps\":1",
                            "initializing_splats\",\"steps\":1,\"total_steps\":1",
                            "training\",\"steps\":300,\"total_steps\":300",
                            "quality_report\",\"steps\":3,\"total_steps\":3",
                            "lod_training\",\"steps\":40,\"total_steps\":40"}) {
    ends.push_back(std::string("VELMORA: {\"stage\":\"") + stage + "}\n");
  }
  // Each search starts at the previous match, so an end line printed too early is not found.
  size_t at = 0;
  for (const auto& end : ends) {
    const size_t found = out.find(end, at);
    ASSERT_NE(found, std::string::npos) << end;
    at = found;
  }
}

}  // namespace
}  // namespace marrel::cli
