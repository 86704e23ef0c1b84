/*
 * Runs the vocabulary tree commands, and the sequential matcher's loop detection, on six small
 * rendered images. Rendering, feature extraction and index training are slow, so they happen once
 * for the suite, and each test works on its own copy of the resulting database. The tests judge a
 * command by its exit status, its log on stderr, the files it leaves and the image pairs stored in
 * the database. Expected ids follow the image order: "image000.jpg" is image 1 and "image005.jpg"
 * is image 6.
 */
#include "sfmkit/exe/vocab_tree.h"

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/exe/test_utils.h"
#include "sfmkit/scene/database.h"
#include "sfmkit/testing/synthetic_scene.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;
using exe_test::Contains;
using exe_test::RunQuendar;
using exe_test::RunResult;
using testing::HasSubstr;
using PairSet = std::set<std::pair<image_t, image_t>>;

// The views on the arc only; the revisit is appended after them, so the suite has six images in
// all.
constexpr int kNumViews = 5;

// Rendered views of the synthetic scene on an arc ("image000.jpg" ..), plus
// "image005.jpg", a revisit close to the first view, with features
// extracted by `quendar feature_extractor` once for the whole suite and
// copied into each test's scratch folder.
class VocabTreeCommandTest : public testing::Test {
 protected:
  // Records the results of the commands without asserting on them. `SetUp` checks the extraction
  // and the builder test checks the training, so a failure is reported with the command's own log.
  static void SetUpTestSuite() {
    shared_ = new exe_test::ScratchDir("vocab_tree_shared");
    const fs::path images = shared_->path() / "images";
    fs::create_directories(images);
    const SyntheticScene scene = SyntheticScene::Make({});
    const Eigen::Vector3d target(0, 0, 0.5);
    std::vector<SyntheticView> views = MakeArcViews(kNumViews, 200, 150, 160, target, 6, 2, 100);
    SyntheticView revisit = views[0];
    // Moves the first camera by about 0.18 units and points it at the same target. The image is
    // thus last in sequence but sees nearly what image 1 sees, which is what retrieval and loop
    // detection have to discover.
    revisit.cam_from_world = LookAt(views[0].Center() + Eigen::Vector3d(0.15, 0.1, 0), target);
    views.push_back(revisit);
    const std::vector<std::string> names = WriteSyntheticImages(scene, views, images);
    // The parameters repeat the rendering camera given to `MakeArcViews`: focal length 160 on both
    // axes, and a centre of 100, 75, half of 200 by 150.
    std::string config =
        "{\"cameras\": {\"arc\": {\"model\": \"PINHOLE\", \"params\": \"160, 160, 100, 75\"}},"
        " \"images\": {";
    for (size_t i = 0; i < names.size(); ++i) {
      // Each image's full path maps to the one shared camera; the comma goes before every entry
      // but the first, which keeps the JSON valid.
      config += (i > 0 ? ", \"" : "\"") + (images / names[i]).string() + "\": \"arc\"";
    }
    exe_test::WriteFile(shared_->path() / "cameras.json", config + "}}");
    const fs::path database = shared_->path() / "database.db";
    extracted_ = RunQuendar({"database_creator", "--database_path", database.string()});
    // Without a database the later commands have nothing to work on; `SetUp` then fails each test
    // with this log.
    if (extracted_.status != 0) return;
    extracted_ = RunQuendar({"feature_extractor", "--database_path", database.string(),
                             "--image_path", images.string(), "--camera_config_path",
                             (shared_->path() / "cameras.json").string(),
                             "--SiftExtraction.max_num_features", "600"});
    const RunResult built =
        RunQuendar({"vocab_tree_builder", "--database_path", database.string(),
                    "--vocab_tree_path", (shared_->path() / "index.bin").string(),
                    "--num_visual_words", "100", "--num_iterations", "10", "--num_rounds", "1",
                    "--num_threads", "2"});
    // Kept apart from `extracted_`, so the builder test can inspect the log of this one training
    // run.
    built_ = built;
  }

  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  // A fatal failure here makes GoogleTest skip the test body, so no test runs on a missing or
  // half-filled database.
  void SetUp() override {
    ASSERT_EQ(extracted_.status, 0) << extracted_.err;
    // Matchers write their results into the database; a private copy keeps those pairs out of the
    // other tests.
    fs::copy_file(shared_->path() / "database.db", database_);
    index_ = (shared_->path() / "index.bin").string();
  }

  // Puts the command name and this test's database in front of `more`. Cases that need another
  // database spell out their arguments instead.
  std::vector<std::string> Args(const std::string& command, std::vector<std::string> more) const {
    std::vector<std::string> args = {command, "--database_path", database_.string()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // Writes a list file into the scratch folder and returns its path.
  std::string WriteList(const std::string& name, const std::string& text) const {
    exe_test::WriteFile(dir_ / name, text);
    return (dir_ / name).string();
  }

  // Collects the pairs whose two-view geometry has a defined configuration; a pair stored as
  // `UNDEFINED` was tried without success and is left out. The tests look pairs up with the
  // smaller id first.
  PairSet GeometryPairs() const {
    Database database(database_);
    PairSet pairs;
    for (const auto& [pair_id, geometry] : database.ReadAllTwoViewGeometries()) {
      if (geometry.config != TwoViewGeometry::UNDEFINED) {
        pairs.insert(Database::PairIdToImagePair(pair_id));
      }
    }
    return pairs;
  }

  // A pointer, so that the shared folder can be created and removed at the suite's start and end
  // rather than with the program's static objects.
  static exe_test::ScratchDir* shared_;
  static RunResult extracted_;
  static RunResult built_;
  exe_test::ScratchDir scratch_{"vocab_tree"};
  // Members are initialised in the order of declaration: `scratch_`, then `dir_`, then
  // `database_`, each built from the one before. Reordering them would use a folder that does not
  // exist yet.
  fs::path dir_ = scratch_.path();
  fs::path database_ = dir_ / "database.db";
  std::string index_;
};

exe_test::ScratchDir* VocabTreeCommandTest::shared_ = nullptr;
RunResult VocabTreeCommandTest::extracted_;
RunResult VocabTreeCommandTest::built_;

TEST_F(VocabTreeCommandTest, BuilderWritesAnIndex) {
  ASSERT_EQ(built_.status, 0) << built_.err;
  EXPECT_THAT(built_.err, HasSubstr("Loading descriptors..."));
  EXPECT_THAT(built_.err, HasSubstr("=> Loaded a total of "));
  // The word count equals the `--num_visual_words` value of 100 given in the suite setup.
  EXPECT_THAT(built_.err, HasSubstr("=> Quantized descriptor space using 100 visual words"));
  EXPECT_TRUE(fs::is_regular_file(index_));
  EXPECT_FALSE(fs::exists(index_ + ".tmp"));

  // A random subset of images, and more images than the database holds.
  const std::string subset_index = (dir_ / "subset.bin").string();
  const RunResult subset =
      RunQuendar(Args("vocab_tree_builder", {"--vocab_tree_path", subset_index,
                                             "--num_visual_words", "16", "--max_num_images", "2",
                                             "--num_iterations", "5", "--num_threads", "2"}));
  EXPECT_EQ(subset.status, 0) << subset.err;
  // Seven images are asked of a database with six, so the loader's check fails and its condition
  // appears in the message.
  const RunResult too_many =
      RunQuendar(Args("vocab_tree_builder", {"--vocab_tree_path", subset_index,
                                             "--max_num_images", "7"}));
  EXPECT_EQ(too_many.status, 1);
  EXPECT_THAT(too_many.err, HasSubstr("max_num_images <= images.size()"));
}

// Covers the three ways to run the retriever: with a query list and an output index, with neither,
// and with an output index only.
TEST_F(VocabTreeCommandTest, RetrieverLogsTheMostSimilarImages) {
  const std::string filled = (dir_ / "filled.bin").string();
  // The list holds a blank line and a name followed by a space. The log must still count two
  // queries, so blank lines are skipped and names are trimmed.
  const RunResult r = RunQuendar(
      Args("vocab_tree_retriever", {"--vocab_tree_path", index_, "--num_images", "3",
                                    "--num_images_after_verification", "3", "--num_threads", "2",
                                    "--output_index_path", filled, "--query_image_list_path",
                                    WriteList("queries.txt",
                                                        "image002.jpg\n\nimage005.jpg \n")}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Indexing image [6/6]"));
  const size_t first = r.err.find("Querying for image image002.jpg [1/2]");
  const size_t second = r.err.find("Querying for image image005.jpg [2/2]");
  // Both positions must be valid before they are used: `substr` throws when it is given `npos`.
  ASSERT_NE(first, std::string::npos) << r.err;
  ASSERT_NE(second, std::string::npos) << r.err;
  // The query image itself comes first.
  const size_t first_result = r.err.find("  image_id=", first);
  // The first result line after the query must be the one for image 3. Both searches start at the
  // same place, so equal positions mean that nothing was ranked above it.
  EXPECT_EQ(r.err.find("  image_id=3, image_name=image002.jpg, score=", first), first_result);
  // Cutting the log here keeps the first query's results from satisfying the checks for the
  // second.
  const std::string second_results = r.err.substr(second);
  EXPECT_TRUE(Contains(second_results, "  image_id=6, image_name=image005.jpg, score="));
  EXPECT_TRUE(Contains(second_results, "  image_id=1, image_name=image000.jpg, score="));
  EXPECT_TRUE(fs::is_regular_file(filled));

  // The filled index holds every image already: nothing is added again, and
  // without query list and output path every database image is queried.
  const RunResult again = RunQuendar(
      Args("vocab_tree_retriever", {"--vocab_tree_path", filled, "--num_threads", "2"}));
  ASSERT_EQ(again.status, 0) << again.err;
  // The total of 6 shows that all database images became queries, as there was neither a query
  // list nor an output path.
  EXPECT_THAT(again.err, HasSubstr("Querying for image image005.jpg [6/6]"));

  // Only indexing and writing: no query.
  const RunResult index_only = RunQuendar(
      Args("vocab_tree_retriever", {"--vocab_tree_path", index_, "--output_index_path",
                                    (dir_ / "only.bin").string(), "--database_image_list_path",
                                    WriteList("db.txt", "image000.jpg\n")}));
  ASSERT_EQ(index_only.status, 0) << index_only.err;
  // The database list names one of the six images, so only that one is gone through.
  EXPECT_THAT(index_only.err, HasSubstr("Indexing image [1/1]"));
  EXPECT_FALSE(Contains(index_only.err, "Querying"));
}

// Checks the whole path from the index to verified pairs in the database, along with the progress
// lines logged on the way.
TEST_F(VocabTreeCommandTest, MatcherVerifiesRetrievedNeighbours) {
  const RunResult r = RunQuendar(
      Args("vocab_tree_matcher", {"--VocabTreeMatching.vocab_tree_path", index_,
                                  "--VocabTreeMatching.num_images", "3",
                                  "--VocabTreeMatching.num_threads", "2",
                                  "--SiftMatching.num_threads", "2"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("\"matching_type\": \"vocab_tree\", \"stage\": \"index\""));
  // The match stage counts images, not pairs: it ends at 6 of 6, one step for each database image.
  EXPECT_THAT(r.err, HasSubstr("\"matching_type\": \"vocab_tree\", \"stage\": \"match\", "
                               "\"stage_idx\": 2, \"num_stages\": 2, \"current\": 6, "
                               "\"total\": 6}"));
  const PairSet pairs = GeometryPairs();
  // Asks for at least one of three consecutive pairs and leaves open which, since retrieval ranks
  // only a few images for each query.
  EXPECT_GT(pairs.count({1, 2}) + pairs.count({2, 3}) + pairs.count({3, 4}), 0u) << r.err;
  // The revisit pair is required by itself: these two views are the closest of all.
  EXPECT_EQ(pairs.count({1, 6}), 1u) << r.err;
}

// With an overlap of 1 and no quadratic overlap, the sequence alone proposes just neighbours, from
// 1-2 up to 5-6. A stored pair 1-6 must therefore come from the index.
TEST_F(VocabTreeCommandTest, SequentialLoopDetectionPairsTheRevisitWithTheFirstView) {
  const RunResult r = RunQuendar(Args(
      "sequential_matcher",
      {"--SequentialMatching.overlap", "1", "--SequentialMatching.quadratic_overlap", "0",
       "--SequentialMatching.loop_detection", "1", "--SequentialMatching.loop_detection_period",
       "5", "--SequentialMatching.loop_detection_num_images", "3",
       "--SequentialMatching.vocab_tree_path", index_, "--SequentialMatching.num_threads", "2",
       "--SiftMatching.num_threads", "2"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("\"stage\": \"loop_index\", \"stage_idx\": 1, \"num_stages\": 3"));
  // Six images with a detection period of 5 give two loop queries, hence the total of 2.
  EXPECT_THAT(r.err, HasSubstr("\"stage\": \"loop_match\", \"stage_idx\": 3, \"num_stages\": 3, "
                               "\"current\": 2, \"total\": 2}"));
  EXPECT_FALSE(Contains(r.err, "Loop detection is not available"));
  const PairSet pairs = GeometryPairs();
  EXPECT_EQ(pairs.count({1, 6}), 1u) << r.err;  // only loop detection proposes it
}

// Each case breaks one input and expects exit status 1 with a message that names the cause. All
// cases run against the same folder, so the checks on leftover files come after the loop.
TEST_F(VocabTreeCommandTest, BadInputsExitOne) {
  const std::string missing_db = (dir_ / "none.db").string();
  const std::string damaged = (dir_ / "damaged.bin").string();
  const std::string index_bytes = exe_test::ReadFile(index_);
  // The first half of a real index: it starts correctly and ends too early.
  exe_test::WriteFile(damaged, index_bytes.substr(0, index_bytes.size() / 2));
  const std::string old_version = (dir_ / "old.bin").string();
  // Only the first four bytes are replaced; the rest stays as the builder wrote it. The explicit
  // length of 4 is needed because the literal contains zero bytes, and a plain C string would end
  // after the first byte.
  exe_test::WriteFile(old_version, std::string("\x02\0\0\0", 4) + index_bytes.substr(4));
  const std::string empty_db = (dir_ / "empty.db").string();
  // A proper database without images or features, which gets past the existence check and reaches
  // the check for descriptors.
  ASSERT_EQ(RunQuendar({"database_creator", "--database_path", empty_db}).status, 0);

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The matcher case leaves out the index path as well, and still expects the database message,
  // because the database is checked first. In the last case the index and the first listed name
  // are good, so the unknown name alone causes the refusal.
  const std::vector<Case> cases = {
      {{"vocab_tree_builder", "--database_path", missing_db, "--vocab_tree_path",
        (dir_ / "x.bin").string()},
       "Database file does not exist: " + missing_db},
      {{"vocab_tree_retriever", "--database_path", missing_db, "--vocab_tree_path", index_},
       "Database file does not exist: " + missing_db},
      {{"vocab_tree_matcher", "--database_path", missing_db}, "Database file does not exist: "},
      {Args("vocab_tree_builder", {"--num_visual_words"}), "Failed to parse options"},
      {Args("vocab_tree_retriever", {"--vocab_tree_path", index_, "--bogus", "1"}),
       "Failed to parse options"},
      {{"vocab_tree_builder", "--database_path", empty_db, "--vocab_tree_path",
        (dir_ / "x.bin").string()},
       "holds no descriptors to build a vocabulary tree from"},
      {Args("vocab_tree_retriever", {"--vocab_tree_path", (dir_ / "absent.bin").string()}),
       "Could not open"},
      {Args("vocab_tree_retriever", {"--vocab_tree_path", damaged}), "failed"},
      {Args("vocab_tree_retriever", {"--vocab_tree_path", old_version}),
       "Rebuild the index with the vocab_tree_builder command."},
      {Args("vocab_tree_retriever",
            {"--vocab_tree_path", index_, "--query_image_list_path",
             WriteList("unknown.txt", "image000.jpg\nnobody.jpg\n")}),
       "Image nobody.jpg of "},
  };
  for (const Case& c : cases) {
    const RunResult r = RunQuendar(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.message << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.args[0];
  }
  // A refused command must not create the missing database, nor an index: "x.bin" was the target
  // of both builder cases that fail on their database.
  EXPECT_FALSE(fs::exists(missing_db));
  EXPECT_FALSE(fs::exists(dir_ / "x.bin"));
}

// Here the index is read inside the matching controllers, so these failures have to travel from
// there to the exit status.
TEST_F(VocabTreeCommandTest, MatchersStopOnUnreadableIndexFiles) {
  const std::string damaged = (dir_ / "damaged.bin").string();
  const std::string index_bytes = exe_test::ReadFile(index_);
  // Only the last 100 bytes are missing, so the damage shows up late in reading.
  exe_test::WriteFile(damaged, index_bytes.substr(0, index_bytes.size() - 100));
  const RunResult vocab_tree =
      RunQuendar(Args("vocab_tree_matcher", {"--VocabTreeMatching.vocab_tree_path", damaged,
                                             "--SiftMatching.num_threads", "1"}));
  EXPECT_EQ(vocab_tree.status, 1);
  EXPECT_THAT(vocab_tree.err, HasSubstr("Feature matching stopped"));
  const RunResult sequential = RunQuendar(
      Args("sequential_matcher",
           {"--SequentialMatching.loop_detection", "1", "--SequentialMatching.vocab_tree_path",
            (dir_ / "absent.bin").string(), "--SiftMatching.num_threads", "1"}));
  EXPECT_EQ(sequential.status, 1);
  EXPECT_THAT(sequential.err, HasSubstr("Could not open"));
  // Both commands ran on the same copy of the database, and neither may leave a verified pair in
  // it, not even the sequential one, which could have matched neighbours without the index.
  EXPECT_TRUE(GeometryPairs().empty());
}

}  // namespace
}  // namespace sfmkit
