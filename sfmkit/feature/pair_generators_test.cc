/*
 * Runs each pair generator over a small scratch database and compares the blocks it hands out, and
 * mostly the exact log lines, with values worked out by hand. A test writes images, and where
 * needed features, pose priors or verified pairs, before it builds a generator, because the
 * constructors already read much of the database. AllBlocks then pulls Next until HasFinished, the
 * way the matcher thread does. The log capture is shared by a whole test, so log_.Take() is called
 * between steps to separate what the constructor logged from what Next logs. The spatial helper
 * functions are also tested alone, on positions and candidates given as literals.
 */
#include "sfmkit/feature/pair_generators.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <random>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <glog/logging.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/util/misc.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using testutil::AnyThrownMessage;
using testutil::LogCapture;

// Expected text of one progress line. PrintsOneJsonLine spells the same line out as a literal and
// so pins the format independently of this helper, which the other tests rely on. The counters are
// size_t to agree with the %zu conversions.
std::string Progress(const char* type, const char* stage, int idx, int num, size_t current,
                     size_t total) {
  return FormatString(
      "QUENDAR: {\"matching_type\": \"%s\", \"stage\": \"%s\", \"stage_idx\": %d, "
      "\"num_stages\": %d, \"current\": %zu, \"total\": %zu}",
      type, stage, idx, num, current, total);
}

// Every block of a generator until it finishes.
std::vector<ImagePairBlock> AllBlocks(PairGenerator* generator) {
  // Keeps empty blocks too, so the size of the result counts the Next calls made before the
  // generator finished. A generator that never reports the end would make this loop run forever.
  std::vector<ImagePairBlock> blocks;
  while (!generator->HasFinished()) blocks.push_back(generator->Next());
  return blocks;
}

// A fresh database per test; images get ids 1, 2, ... in the order added.
class PairGeneratorTest : public testutil::ScratchDirTest {
 protected:
  void SetUp() override {
    // The database has to be open before the camera is written, and the camera has to exist before
    // AddImage, which gives its id to every image added without a camera of its own.
    database_ = std::make_shared<Database>(dir_ / "database.db");
    camera_id_ = AddCamera();
  }

  // Drops the fixture's reference when the test body is over; generators and caches made there are
  // locals and already gone by then.
  void TearDown() override { database_.reset(); }

  // The camera itself carries the invalid id. The id returned by the database is the one that
  // images, sensors and frames have to refer to.
  camera_t AddCamera() {
    return database_->WriteCamera(
        Camera::CreateFromModelId(kInvalidCameraId, CameraModelId::kSimpleRadial, 100, 640, 480));
  }

  // A default argument cannot name a member such as camera_id_, so the invalid id stands for "use
  // the shared camera" and is replaced in the body.
  image_t AddImage(const std::string& name, camera_t camera_id = kInvalidCameraId) {
    Image image;
    image.SetName(name);
    image.SetCameraId(camera_id == kInvalidCameraId ? camera_id_ : camera_id);
    return database_->WriteImage(image);
  }

  // The number is padded to three digits, so for up to 1000 images byte order of the names is also
  // the order of creation. Tests that go through the sequential generator, which sorts by name,
  // can therefore index the returned ids by name position. On a new database img000.jpg has id 1,
  // one more than its number.
  std::vector<image_t> AddImages(int num_images) {
    std::vector<image_t> ids;
    for (int i = 0; i < num_images; ++i) ids.push_back(AddImage(FormatString("img%03d.jpg", i)));
    return ids;
  }

  // One inlier match between feature 0 of both images is enough for the transitive generator to
  // take the pair as a verified edge; the images need no keypoints for it.
  void AddVerifiedPair(image_t image_id1, image_t image_id2) {
    TwoViewGeometry geometry;
    geometry.config = TwoViewGeometry::CALIBRATED;
    geometry.inlier_matches = {FeatureMatch(0, 0)};
    database_->WriteTwoViewGeometry(image_id1, image_id2, geometry);
  }

  // A new cache on each call, so nothing an earlier generator's cache has read carries over after
  // a test clears or adds images.
  std::shared_ptr<FeatureMatcherCache> Cache() {
    return std::make_shared<FeatureMatcherCache>(100, database_);
  }

  // Returns the path of the written file, ready to be put into an option such as match_list_path.
  std::string WriteFile(const std::string& name, const std::string& text) {
    return WriteText(name, text);
  }

  std::shared_ptr<Database> database_;
  camera_t camera_id_ = kInvalidCameraId;
  // Collects log lines from the start of the test. Take returns the lines and removes them, so a
  // second Take sees only what was logged in between; with an argument it returns just the lines
  // of that prefix.
  LogCapture log_;
};

TEST(PairingProgress, PrintsOneJsonLine) {
  LogCapture log;
  // The total does not fit into 32 bits (the limit is 4294967295), so a counter narrowed on its
  // way to the log would print a different number.
  PrintPairingProgress("vocab_tree", "index", 1, 2, 7, 1234567890123ull);
  EXPECT_THAT(log.Take(),
              ElementsAre("QUENDAR: {\"matching_type\": \"vocab_tree\", \"stage\": \"index\", "
                          "\"stage_idx\": 1, \"num_stages\": 2, \"current\": 7, \"total\": "
                          "1234567890123}"));
}

TEST(PairingProgress, RetrievalCallbacksMapStagesToLines) {
  using Stage = VocabTreePairGenerator::ProgressStage;
  // Loop detection numbers its stages 1 and 3 of 3 because the sequential pairs, matched between
  // indexing and retrieval, take number 2.
  LogCapture log;
  PrintVocabTreeProgress(Stage::INDEX, 1, 4);
  PrintVocabTreeProgress(Stage::MATCH, 2, 4);
  PrintLoopDetectionProgress(Stage::INDEX, 3, 4);
  // The underlying type of an enum class is int unless stated otherwise, so 7 is a representable
  // value and the cast is well defined.
  PrintLoopDetectionProgress(static_cast<Stage>(7), 4, 4);  // any other value is MATCH
  EXPECT_THAT(log.Take(), ElementsAre(Progress("vocab_tree", "index", 1, 2, 1, 4),
                                      Progress("vocab_tree", "match", 2, 2, 2, 4),
                                      Progress("sequential", "loop_index", 1, 3, 3, 4),
                                      Progress("sequential", "loop_match", 3, 3, 4, 4)));
}

TEST_F(PairGeneratorTest, GeneratorsRefuseMissingCacheAndBadOptions) {
  ExhaustiveMatchingOptions exhaustive;
  ImagePairsMatchingOptions imported;
  // The list file has to exist, though it may be empty: otherwise opening it could fail as well,
  // and the null cache would not be the only thing wrong.
  imported.match_list_path = WriteFile("pairs.txt", "");
  SequentialMatchingOptions sequential;
  SpatialMatchingOptions spatial;
  TransitiveMatchingOptions transitive;
  EXPECT_EQ(AnyThrownMessage([&] { ExhaustivePairGenerator generator(exhaustive, nullptr); }),
            "'cache' Must be non NULL");
  EXPECT_EQ(AnyThrownMessage([&] { ImportedPairGenerator generator(imported, nullptr); }),
            "'cache' Must be non NULL");
  EXPECT_EQ(AnyThrownMessage([&] { SequentialPairGenerator generator(sequential, nullptr); }),
            "'cache' Must be non NULL");
  EXPECT_EQ(AnyThrownMessage([&] { SpatialPairGenerator generator(spatial, nullptr); }),
            "'cache' Must be non NULL");
  EXPECT_EQ(AnyThrownMessage([&] { TransitivePairGenerator generator(transitive, nullptr); }),
            "'cache' Must be non NULL");

  // From here the cache is valid and each options object has one value out of range. The
  // exhaustive generator already refuses a block size of 1, the others are given 0. The lambdas
  // capture the options by reference and so see these changed values. The vocabulary-tree
  // generator has its own test below, since its valid options need an index file.
  exhaustive.block_size = 1;
  imported.block_size = 0;
  sequential.overlap = 0;
  spatial.max_num_neighbors = 0;
  transitive.batch_size = 0;
  const auto cache = Cache();
  for (const auto& make : std::vector<std::function<void()>>{
           [&] { ExhaustivePairGenerator generator(exhaustive, cache); },
           [&] { ImportedPairGenerator generator(imported, cache); },
           [&] { SequentialPairGenerator generator(sequential, cache); },
           [&] { SpatialPairGenerator generator(spatial, cache); },
           [&] { TransitivePairGenerator generator(transitive, cache); },
       }) {
    // The trailing space belongs to the message; the comparison is exact.
    EXPECT_EQ(AnyThrownMessage(make), "Check failed: options.Check() ");
  }
}

// ------------------------------------------------------------ exhaustive

TEST_F(PairGeneratorTest, ExhaustiveBlocksOfFiveImagesInBlocksOfTwo) {
  // Five images in blocks of two give 3 block ranges (2, 2 and 1 images) and so a 3 x 3 grid of 9
  // cells. Block 1 is row range 0 against column range 1, block 3 is its mirror image. The four
  // pairs between images 0-1 and images 2-3 are split between these two: (0,3) comes in block 1,
  // and (2,0), (2,1), (3,1) come in block 3. That is how the whole grid can be visited without
  // repeating a pair.
  const std::vector<image_t> id = AddImages(5);
  ExhaustiveMatchingOptions options;
  options.block_size = 2;
  ExhaustivePairGenerator generator(options, Cache());
  // Discards whatever construction logged, so the progress lines compared below come from Next
  // alone.
  log_.Take();
  const std::vector<ImagePairBlock> blocks = AllBlocks(&generator);
  ASSERT_EQ(blocks.size(), 9u);
  EXPECT_THAT(blocks[0], ElementsAre(ImagePair(id[0], id[1])));
  EXPECT_THAT(blocks[1], ElementsAre(ImagePair(id[0], id[3])));
  EXPECT_THAT(blocks[3], ElementsAre(ImagePair(id[2], id[0]), ImagePair(id[2], id[1]),
                                     ImagePair(id[3], id[1])));
  std::vector<std::string> expected_progress;
  // One line per grid cell, counted from 1, including cells that yield no pair, such as the last
  // one, where image 4 meets only itself.
  for (size_t i = 1; i <= 9; ++i) {
    expected_progress.push_back(Progress("exhaustive", "match", 1, 1, i, 9));
  }
  EXPECT_THAT(log_.Take("QUENDAR: "), ElementsAreArray(expected_progress));

  // Finished: nothing more, no progress line; Reset starts over.
  EXPECT_THAT(generator.Next(), IsEmpty());
  EXPECT_THAT(log_.Take("QUENDAR: "), IsEmpty());
  generator.Reset();
  EXPECT_FALSE(generator.HasFinished());
  EXPECT_EQ(generator.Next(), blocks[0]);
}

TEST_F(PairGeneratorTest, ExhaustiveProducesEveryPairOnce) {
  struct Case {
    int num_images;
    int block_size;
    size_t num_blocks;
  };
  // The block count is the square of the number of images divided by the block size, rounded up: 7
  // images in blocks of 3 give 3 ranges and 9 blocks. No images give no block at all, while a
  // single image gives one block without pairs. The last case takes the largest int as block size,
  // where adding it to an index in 32 bits would overflow.
  for (const Case& c : {Case{0, 2, 0}, Case{1, 2, 1}, Case{2, 2, 1}, Case{7, 3, 9},
                        Case{12, 4, 9}, Case{13, 50, 1},
                        Case{3, 2147483647, 1}}) {
    SCOPED_TRACE(c.num_images);
    // The cases share one database, so each starts by removing the images of the one before; the
    // camera stays and is used again.
    database_->ClearImages();
    std::vector<image_t> ids;
    for (int i = 0; i < c.num_images; ++i) ids.push_back(AddImage(FormatString("c%d_%d", c.block_size, i)));
    ExhaustiveMatchingOptions options;
    options.block_size = c.block_size;
    ExhaustivePairGenerator generator(options, Cache());
    log_.Take();
    std::set<std::pair<image_t, image_t>> unordered;
    size_t num_pairs = 0;
    const std::vector<ImagePairBlock> blocks = AllBlocks(&generator);
    for (const ImagePairBlock& block : blocks) {
      for (const auto& [a, b] : block) {
        EXPECT_NE(a, b);
        // Stored with the smaller id first, so (a,b) and (b,a) fall on the same entry. If the set
        // is as large as the number of pairs produced, no pair came twice in either order.
        unordered.emplace(std::min(a, b), std::max(a, b));
        ++num_pairs;
      }
    }
    EXPECT_EQ(blocks.size(), c.num_blocks);
    // n(n-1)/2 pairs, 21 for 7 images. The size is unsigned, so the conditional keeps 0 - 1 from
    // wrapping around when there are no images.
    EXPECT_EQ(num_pairs, ids.size() * (ids.size() - (ids.empty() ? 0 : 1)) / 2);
    EXPECT_EQ(unordered.size(), num_pairs);
    EXPECT_EQ(log_.Take("QUENDAR: ").size(), c.num_blocks);
  }
}

// -------------------------------------------------------------- imported

TEST_F(PairGeneratorTest, ImportedPairListParsing) {
  // The three images get ids 1, 2 and 3, which the expected pairs below use directly.
  AddImage("a.jpg");
  AddImage("b.jpg");
  AddImage("c.jpg");
  ImagePairsMatchingOptions options;
  options.match_list_path = WriteFile("pairs.txt",
                                      "# comment line\n"
                                      "   \n"
                                      "a.jpg b.jpg\n"
                                      "b.jpg a.jpg\n"
                                      "a.jpg\tc.jpg\n"
                                      "a.jpg  c.jpg\n"
                                      "x.jpg y.jpg\n"
                                      "c.jpg a.jpg ignored words\n"
                                      "b.jpg b.jpg\n"
                                      "  b.jpg c.jpg\r\n");
  ImportedPairGenerator generator(options, Cache());
  // The list is parsed in the constructor, so its messages are there before the first Next. The
  // line with x.jpg and y.jpg reports only the first unknown name.
  EXPECT_THAT(log_.Errors(), ElementsAre("Image a.jpg\tc.jpg does not exist.",
                                         "Image  does not exist.", "Image x.jpg does not exist."));
  // The line number counts every line of the file, comments and blank lines included.
  EXPECT_THAT(log_.Warnings(),
              ElementsAre("SKIP: Line 9 (\"b.jpg b.jpg\") pairs an image with itself."));
  log_.Take();
  EXPECT_THAT(AllBlocks(&generator),
              ElementsAre(ElementsAre(ImagePair(1, 2), ImagePair(3, 1), ImagePair(2, 3))));
  EXPECT_THAT(log_.Take(), ElementsAre("Matching block [1/1]"));

  // The parent directory does not exist either, so the file cannot be opened.
  options.match_list_path = (dir_ / "missing" / "pairs.txt").string();
  EXPECT_EQ(AnyThrownMessage([&] { ImportedPairGenerator generator(options, Cache()); }),
            "Check failed: (file).is_open() Could not open " + options.match_list_path +
                ". Is the path a directory or does the parent dir not exist?");
}

TEST_F(PairGeneratorTest, ImportedPairsComeInBlocks) {
  // 15 images give 105 distinct pairs, enough for the largest case of 101. They are listed without
  // repeats because the reader would drop a repeated pair and the block sizes would no longer fit.
  const std::vector<image_t> ids = AddImages(15);
  std::vector<ImagePair> all_pairs;
  for (size_t i = 0; i < ids.size(); ++i) {
    for (size_t j = i + 1; j < ids.size(); ++j) all_pairs.emplace_back(ids[i], ids[j]);
  }
  struct Case {
    size_t num_pairs;
    int block_size;
    std::vector<size_t> block_sizes;
  };
  for (const Case& c : {Case{100, 50, {50, 50}}, Case{101, 50, {50, 50, 1}},
                        Case{3, 1, {1, 1, 1}}}) {
    SCOPED_TRACE(c.num_pairs);
    std::string text;
    for (size_t i = 0; i < c.num_pairs; ++i) {
      // Ids start at 1 but the names at img000, hence the - 1 on both sides.
      text += FormatString("img%03u.jpg img%03u.jpg\n", all_pairs[i].first - 1,
                           all_pairs[i].second - 1);
    }
    ImagePairsMatchingOptions options;
    options.block_size = c.block_size;
    options.match_list_path = WriteFile("pairs.txt", text);
    ImportedPairGenerator generator(options, Cache());
    log_.Take();
    std::vector<ImagePair> produced;
    std::vector<size_t> block_sizes;
    for (const ImagePairBlock& block : AllBlocks(&generator)) {
      block_sizes.push_back(block.size());
      produced.insert(produced.end(), block.begin(), block.end());
    }
    // Every block is full except possibly the last: 101 pairs at 50 per block give 50, 50 and 1.
    EXPECT_EQ(block_sizes, c.block_sizes);
    // Joined together, the blocks have to give back the file's pairs in file order.
    EXPECT_EQ(produced, std::vector<ImagePair>(all_pairs.begin(), all_pairs.begin() + c.num_pairs));
    std::vector<std::string> expected_log;
    for (size_t i = 1; i <= c.block_sizes.size(); ++i) {
      expected_log.push_back(FormatString("Matching block [%zu/%zu]", i, c.block_sizes.size()));
    }
    EXPECT_EQ(log_.Take(), expected_log);
  }
}

// ------------------------------------------------------------ sequential

TEST_F(PairGeneratorTest, SequentialOverlapAndQuadraticOverlap) {
  struct Case {
    int num_images;
    int overlap;
    bool quadratic;
    std::vector<std::vector<int>> partner_offsets;  // per block, offsets in name order
  };
  // Offsets that run past the last image are left out. With an overlap of 5, the first of 3 images
  // still gets only offsets 1 and 2. In the quadratic case an overlap of 4 means the four offsets
  // 1, 2, 4 and 8: image 1 still reaches image 9 with offset 8, image 2 would need image 10 and
  // stops at 4. The last image has no partner but still gets a block, an empty one.
  const std::vector<Case> cases = {
      {3, 5, false, {{1, 2}, {1}, {}}},
      {10, 4, true, {{1, 2, 4, 8}, {1, 2, 4, 8}, {1, 2, 4}, {1, 2, 4}, {1, 2, 4}, {1, 2, 4},
                     {1, 2}, {1, 2}, {1}, {}}},
      {4, 2, false, {{1, 2}, {1, 2}, {1}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.num_images);
    database_->ClearImages();
    // Added in reverse so that name order differs from id order.
    std::vector<image_t> ids(c.num_images);
    // ids is indexed by position in name order, and ids[0] is the image added last. A generator
    // that walked the images by id would give every pair the wrong way round.
    for (int i = c.num_images - 1; i >= 0; --i) ids[i] = AddImage(FormatString("frame%02d", i));
    SequentialMatchingOptions options;
    options.overlap = c.overlap;
    options.quadratic_overlap = c.quadratic;
    SequentialPairGenerator generator(options, Cache());
    log_.Take();
    std::vector<ImagePairBlock> expected;
    std::vector<std::string> expected_progress;
    for (size_t i = 0; i < c.partner_offsets.size(); ++i) {
      expected.emplace_back();
      for (const int offset : c.partner_offsets[i]) expected.back().emplace_back(ids[i], ids[i + offset]);
      // Without loop detection this is stage 1 of 1, and the total is the number of images rather
      // than of pairs.
      expected_progress.push_back(Progress("sequential", "match", 1, 1, i + 1, c.num_images));
    }
    EXPECT_EQ(AllBlocks(&generator), expected);
    EXPECT_EQ(log_.Take("QUENDAR: "), expected_progress);
    EXPECT_THAT(generator.Next(), IsEmpty());
    generator.Reset();
    EXPECT_EQ(generator.Next(), expected[0]);
  }
}

TEST_F(PairGeneratorTest, SequentialNameOrderIsByteOrder) {
  const image_t a2 = AddImage("a2");
  const image_t b1 = AddImage("B1");
  const image_t a10 = AddImage("a10");
  const image_t a = AddImage("a");
  SequentialMatchingOptions options;
  options.overlap = 1;
  // Upper-case letters come before lower-case ones in byte order, a name comes before longer names
  // that begin with it, and digits are compared one at a time. The order is therefore B1, a, a10,
  // a2, with a10 before a2 because '1' is less than '2'.
  SequentialPairGenerator generator(options, Cache());
  EXPECT_THAT(AllBlocks(&generator),
              ElementsAre(ElementsAre(ImagePair(b1, a)), ElementsAre(ImagePair(a, a10)),
                          ElementsAre(ImagePair(a10, a2)), IsEmpty()));
}

TEST_F(PairGeneratorTest, SequentialExpandsRigFrames) {
  // A frame holds one image for each sensor of its rig, so the two images of a frame need
  // different cameras.
  const camera_t camera2 = AddCamera();
  const image_t i1 = AddImage("a1", camera_id_);
  const image_t i2 = AddImage("a2", camera2);
  const image_t i3 = AddImage("a3", camera_id_);
  const image_t i4 = AddImage("a4", camera2);
  Rig rig;
  rig.AddRefSensor(sensor_t(SensorType::CAMERA, camera_id_));
  rig.AddSensor(sensor_t(SensorType::CAMERA, camera2));
  const rig_t rig_id = database_->WriteRig(rig);
  // The frames are {a1, a2} and {a3, a4}. Each image is entered under the sensor of the camera it
  // was added with, and the rig must be written first because the frame refers to it by id.
  for (const auto& [first, second] : {std::pair(i1, i2), std::pair(i3, i4)}) {
    Frame frame;
    frame.SetRigId(rig_id);
    frame.AddDataId(data_t(sensor_t(SensorType::CAMERA, camera_id_), first));
    frame.AddDataId(data_t(sensor_t(SensorType::CAMERA, camera2), second));
    database_->WriteFrame(frame);
  }

  SequentialMatchingOptions options;
  options.overlap = 1;
  options.expand_rig_images = true;
  SequentialPairGenerator expanded(options, Cache());
  // The partners from the image's own frame come first, then the next image by name, then the rest
  // of that image's frame. For a2 this gives a1, a3 and a4. The generator does not remove repeats:
  // a1 gets a2 twice, once from its frame and once as its successor, and the pair of a1 and a2
  // comes back in the other order in the next block. The last image has no successor but still
  // gets its frame partner.
  EXPECT_THAT(AllBlocks(&expanded),
              ElementsAre(ElementsAre(ImagePair(i1, i2), ImagePair(i1, i2)),
                          ElementsAre(ImagePair(i2, i1), ImagePair(i2, i3), ImagePair(i2, i4)),
                          ElementsAre(ImagePair(i3, i4), ImagePair(i3, i4)),
                          ElementsAre(ImagePair(i4, i3))));

  // The frames are still in the database; with the option off they add nothing.
  options.expand_rig_images = false;
  SequentialPairGenerator plain(options, Cache());
  EXPECT_THAT(AllBlocks(&plain),
              ElementsAre(ElementsAre(ImagePair(i1, i2)), ElementsAre(ImagePair(i2, i3)),
                          ElementsAre(ImagePair(i3, i4)), IsEmpty()));
}

// ------------------------------------------------------- vocabulary tree

// Images "img000.jpg".. over a pool of random scene features: image i sees
// pool features [kStep * (i % kNumPlaces), ... + kPerImage), so image
// kNumPlaces revisits image 0. The visual index (100 words) is trained on
// the pool.
class VocabTreeTest : public PairGeneratorTest {
 protected:
  // Image i shows place i % kNumPlaces. Because kStep equals kPerImage, neighbouring places share
  // no feature: image 1 has rows 80 to 159, image 2 rows 160 to 239. A smaller step would make
  // neighbours look alike and weaken the rankings the tests expect.
  static constexpr int kNumPlaces = 5;
  static constexpr int kStep = 80;
  static constexpr int kPerImage = 80;

  void SetUp() override {
    PairGeneratorTest::SetUp();
    // The fixed seed makes the pool the same on every run with a given standard library; the
    // distribution's algorithm may differ between libraries.
    std::mt19937 rng(21);
    // Drawn as int and then narrowed, because the standard does not allow uniform_int_distribution
    // over 8-bit types.
    std::uniform_int_distribution<int> byte(0, 255);
    // 5 * 80 + 80 = 480 rows. The five places use the first 400; the rest only take part in
    // training the index.
    pool_.resize(kNumPlaces * kStep + kPerImage, 128);
    for (Eigen::Index i = 0; i < pool_.rows(); ++i) {
      for (int j = 0; j < 128; ++j) pool_(i, j) = static_cast<uint8_t>(byte(rng));
    }
    // The first argument has to agree with the 128 columns of the pool.
    auto index = VisualIndex::Create(128, 64);
    VisualIndex::BuildOptions build;
    build.num_visual_words = 100;
    build.num_iterations = 10;
    build.num_rounds = 1;
    build.num_threads = 2;
    // The index is trained on float descriptors, while the database stores the same values as
    // bytes, so the pool is kept as bytes and converted here.
    index->Build(build, pool_.cast<float>());
    index_path_ = (dir_ / "index.bin").string();
    // The generator loads its index from the path in its options, so the trained index has to be
    // on disk before any test body runs.
    index->Write(index_path_);
  }

  std::vector<image_t> AddFeatureImages(int num_images) {
    std::vector<image_t> ids = AddImages(num_images);
    for (int i = 0; i < num_images; ++i) {
      const int first = kStep * (i % kNumPlaces);
      FeatureKeypoints keypoints;
      for (int k = 0; k < kPerImage; ++k) {
        // A keypoint's position depends only on its pool row: 40 per line, 15 pixels apart. An
        // image that revisits a place therefore repeats the positions as well as the descriptors.
        // The largest x is 39 * 15 = 585 and the largest y is 9 * 15 = 135, both inside the 640 x
        // 480 camera.
        keypoints.emplace_back(static_cast<float>((first + k) % 40 * 15),
                               static_cast<float>((first + k) / 40 * 15), 2.0f, 0.0f);
      }
      database_->WriteKeypoints(ids[i], keypoints);
      // Row k of the descriptors belongs to keypoint k, so both have kPerImage entries and start
      // at the same pool row.
      database_->WriteDescriptors(ids[i], FeatureDescriptors(pool_.middleRows(first, kPerImage)));
    }
    return ids;
  }

  VocabTreeMatchingOptions Options() {
    VocabTreeMatchingOptions options;
    options.vocab_tree_path = index_path_;
    // At most this many images are retrieved for each query, the query itself included.
    options.num_images = 3;
    options.num_threads = 2;
    return options;
  }

  FeatureDescriptors pool_;
  std::string index_path_;
};

TEST_F(VocabTreeTest, EveryQueryRetrievesItselfFirstWithProgress) {
  // Six images over five places: the last one has exactly the features of the first.
  const std::vector<image_t> ids = AddFeatureImages(kNumPlaces + 1);
  VocabTreePairGenerator generator(Options(), Cache());
  std::vector<std::string> lines = log_.Take();
  EXPECT_THAT(lines, ::testing::Contains("Generating image pairs with vocabulary tree..."));
  // Indexing is done inside the constructor, so its progress lines are complete before the first
  // Next.
  for (size_t i = 1; i <= ids.size(); ++i) {
    EXPECT_THAT(lines, ::testing::Contains(Progress("vocab_tree", "index", 1, 2, i, ids.size())));
  }
  // The two worker threads finish in no fixed order, so the blocks are keyed by their query image
  // instead of compared as a sequence. A block must not be empty here, since its query is read
  // from its first pair.
  std::map<image_t, ImagePairBlock> blocks;
  for (const ImagePairBlock& block : AllBlocks(&generator)) {
    ASSERT_FALSE(block.empty());
    EXPECT_LE(block.size(), 3u);
    blocks[block[0].first] = block;
  }
  ASSERT_EQ(blocks.size(), ids.size());
  // The image itself ranks first; the first place and its revisit have the
  // same features, so either of them may lead their two lists.
  const std::set<image_t> twins = {ids[0], ids.back()};
  for (const auto& [query, block] : blocks) {
    if (twins.count(query) > 0) {
      EXPECT_EQ(twins.count(block[0].second), 1u);
    } else {
      EXPECT_EQ(block[0].second, query);
    }
  }
  // The revisit of the first place finds it among its best images.
  const auto& revisit = blocks[ids.back()];
  EXPECT_TRUE(std::find(revisit.begin(), revisit.end(), ImagePair(ids.back(), ids[0])) !=
              revisit.end());
  lines = log_.Take();
  // The counter follows the order in which results are handed out, so 1 to 6 all appear whichever
  // query finishes first.
  for (size_t i = 1; i <= ids.size(); ++i) {
    EXPECT_THAT(lines, ::testing::Contains(Progress("vocab_tree", "match", 2, 2, i, ids.size())));
  }
  EXPECT_THAT(generator.Next(), IsEmpty());
}

TEST_F(VocabTreeTest, QueryListsAndFailingQueries) {
  const std::vector<image_t> ids = AddFeatureImages(3);
  VocabTreeMatchingOptions options = Options();
  // Names are trimmed at both ends, and comments and blank lines are skipped. An unknown name is
  // reported and left out, while a repeated name is kept: img001.jpg is queried twice and gives
  // two blocks.
  options.match_list_path =
      WriteFile("queries.txt", "# comment\n\n  img001.jpg \t\nmissing.jpg\nimg001.jpg\n");
  {
    VocabTreePairGenerator generator(options, Cache());
    EXPECT_THAT(log_.Take(), ::testing::Contains("Image missing.jpg does not exist."));
    const std::vector<ImagePairBlock> blocks = AllBlocks(&generator);
    ASSERT_EQ(blocks.size(), 2u);
    for (const ImagePairBlock& block : blocks) EXPECT_EQ(block.at(0), ImagePair(ids[1], ids[1]));
  }
  // A list without a single known name means no queries; it does not fall back to all images.
  options.match_list_path = WriteFile("none.txt", "nothing.jpg\n");
  {
    VocabTreePairGenerator generator(options, Cache());
    EXPECT_TRUE(generator.HasFinished());
  }
  options.match_list_path = (dir_ / "absent.txt").string();
  EXPECT_THAT(AnyThrownMessage([&] { VocabTreePairGenerator generator(options, Cache()); }),
              HasSubstr("Could not open"));

  // A query whose features cannot be read fails alone: it is reported and
  // gives an empty block, the others go on. A thread count of 0 means the
  // default count (and an unbounded job queue).
  options.match_list_path = "";
  options.num_threads = 0;
  // Image 999 is not in the database. The query ids passed here are used instead of a list file.
  VocabTreePairGenerator generator(options, Cache(), {ids[0], 999, ids[2]});
  const std::vector<ImagePairBlock> blocks = AllBlocks(&generator);
  ASSERT_EQ(blocks.size(), 3u);
  int num_empty = 0;
  for (const ImagePairBlock& block : blocks) num_empty += block.empty() ? 1 : 0;
  EXPECT_EQ(num_empty, 1);
  // The failure is logged from a worker's result with more text after the id, so the lines are
  // searched for the part that names the image.
  bool reported = false;
  for (const std::string& line : log_.Take()) {
    reported |= line.find("Image retrieval failed for image 999") != std::string::npos;
  }
  EXPECT_TRUE(reported);
}

TEST_F(VocabTreeTest, RefusesMissingCacheBadOptionsAndIndexFiles) {
  AddFeatureImages(2);
  VocabTreeMatchingOptions options = Options();
  EXPECT_EQ(AnyThrownMessage([&] { VocabTreePairGenerator generator(options, nullptr); }),
            "'cache' Must be non NULL");
  options.num_images = 0;
  EXPECT_EQ(AnyThrownMessage([&] { VocabTreePairGenerator generator(options, Cache()); }),
            "Check failed: options.Check() ");
  // Starts again from valid options, so that the index path is the only thing wrong.
  options = Options();
  options.vocab_tree_path = (dir_ / "missing.bin").string();
  EXPECT_THAT(AnyThrownMessage([&] { VocabTreePairGenerator generator(options, Cache()); }),
              HasSubstr("Could not open"));
}

TEST_F(VocabTreeTest, EmptyDatabaseFinishesAtOnce) {
  // The index file is valid, but there are no images to add or to query.
  VocabTreePairGenerator generator(Options(), Cache());
  EXPECT_TRUE(generator.HasFinished());
  EXPECT_THAT(generator.Next(), IsEmpty());
}

TEST_F(VocabTreeTest, SequentialLoopDetectionPairsARevisitWithItsFirstVisit) {
  const std::vector<image_t> ids = AddFeatureImages(kNumPlaces + 1);
  SequentialMatchingOptions options;
  options.overlap = 1;
  options.quadratic_overlap = false;
  options.expand_rig_images = false;
  options.loop_detection = true;
  // With a period of 5 over six images, positions 0 and 5 are queried: the first visit to a place
  // and its revisit.
  options.loop_detection_period = kNumPlaces;
  options.loop_detection_num_images = 3;
  options.vocab_tree_path = index_path_;
  options.num_threads = 2;
  SequentialPairGenerator generator(options, Cache());
  std::vector<std::string> lines = log_.Take();
  // All six images are indexed although only two are queried, so that a query can find any of
  // them. With loop detection the stages count to 3.
  for (size_t i = 1; i <= ids.size(); ++i) {
    EXPECT_THAT(lines, ::testing::Contains(Progress("sequential", "loop_index", 1, 3, i,
                                                    ids.size())));
  }
  std::vector<ImagePairBlock> blocks;
  // The first six calls give the sequential blocks, one per image; the last of them is empty
  // because no image follows.
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_FALSE(generator.HasFinished());
    blocks.push_back(generator.Next());
  }
  EXPECT_FALSE(generator.HasFinished());  // the loop queries are still to come
  EXPECT_THAT(blocks[0], ElementsAre(ImagePair(ids[0], ids[1])));
  lines = log_.Take();
  EXPECT_THAT(lines, ::testing::Contains(Progress("sequential", "match", 2, 3, 1, ids.size())));
  // Keyed by query image again, since the order in which the two retrievals finish is not fixed.
  std::map<image_t, ImagePairBlock> loop_blocks;
  while (!generator.HasFinished()) {
    const ImagePairBlock block = generator.Next();
    ASSERT_FALSE(block.empty());
    loop_blocks[block[0].first] = block;
  }
  ASSERT_EQ(loop_blocks.size(), 2u);  // name positions 0 and kNumPlaces
  const ImagePairBlock& revisit = loop_blocks.at(ids.back());
  EXPECT_TRUE(std::find(revisit.begin(), revisit.end(), ImagePair(ids.back(), ids[0])) !=
              revisit.end());
  lines = log_.Take();
  // Here the total counts the loop queries, not the images.
  EXPECT_THAT(lines, ::testing::Contains(Progress("sequential", "loop_match", 3, 3, 2, 2)));

  // Reset starts both parts over: six sequential blocks and two loop blocks, 8 in all.
  generator.Reset();
  EXPECT_EQ(AllBlocks(&generator).size(), ids.size() + 2);
}

// --------------------------------------------------------------- spatial

SpatialPositions Positions(const std::vector<Eigen::Vector3d>& rows) {
  SpatialPositions positions(static_cast<Eigen::Index>(rows.size()), 3);
  // Each row is given as a column vector and transposed to fit the row-major matrix.
  for (size_t i = 0; i < rows.size(); ++i) positions.row(i) = rows[i].transpose();
  return positions;
}

TEST(SpatialCandidates, SortsFiltersAndAssignsSectors) {
  const SpatialPositions positions = Positions({
      {0, 0, 0},     // 0: the query
      {1, 0, 0},     // 1: sets the reference direction (+x)
      {0, 2, 0},     // 2: counter-clockwise side
      {-3, 0, 0},    // 3: behind
      {0, -4, 0},    // 4: clockwise side
      {5, 5, 0},     // 5: on the 45-degree boundary: side sector
      {0, 0, 6},     // 6: straight above: no sector
      {2000, 0, 0},  // 7: beyond max_distance
      {0, 2, 0},     // 8: same distance as 2, larger index
  });
  // Given in nearly reverse order, with 8 before 2, so that the sorting and the tie-break by index
  // both have work to do. The query itself and the -1 have to be skipped.
  const int64_t labels[] = {7, 6, 5, 8, 4, 3, 2, 1, 0, -1};
  const std::vector<SpatialCandidate> candidates =
      CollectSpatialCandidates(positions, 0, labels, 10, 1000);
  std::vector<std::pair<int32_t, int32_t>> idx_sector;
  for (const SpatialCandidate& c : candidates) idx_sector.emplace_back(c.idx, c.sector);
  // The distances in this order are 1, 2, 2, 3, 4, 6 and about 7.07. Image 1 is the nearest one
  // that is displaced horizontally, so it sets the direction from which the sectors are counted.
  // Image 5 lies exactly on the edge between sectors 0 and 1 and counts as 1.
  EXPECT_THAT(idx_sector, ElementsAre(std::pair(1, 0), std::pair(2, 1), std::pair(8, 1),
                                      std::pair(3, 2), std::pair(4, 3), std::pair(6, -1),
                                      std::pair(5, 1)));
  EXPECT_DOUBLE_EQ(candidates[6].distance, std::sqrt(50.0));
  // Nearest per sector: 1, 2, 3, 4; the largest is the local spacing.
  EXPECT_DOUBLE_EQ(ComputeSpatialSpacing(candidates), 4.0);
}

TEST(SpatialCandidates, SpacingFallsBackToNearestPositiveDistance) {
  // Only candidates straight above or at the same place: no sectors.
  const SpatialPositions positions = Positions({{0, 0, 0}, {0, 0, 0}, {0, 0, 7}});
  const int64_t labels[] = {0, 1, 2};
  const std::vector<SpatialCandidate> candidates =
      CollectSpatialCandidates(positions, 0, labels, 3, 1000);
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0].sector, -1);
  // With no sectors to use, the distance 0 of the image at the same place is passed over and 7 is
  // taken. If that image is the only candidate, the spacing is 0.
  EXPECT_DOUBLE_EQ(ComputeSpatialSpacing(candidates), 7.0);
  EXPECT_DOUBLE_EQ(ComputeSpatialSpacing({candidates[0]}), 0.0);
}

TEST(SpatialPartners, RoundRobinThenFillWithinBothReaches) {
  // Candidates in candidate order: (location index, distance, sector).
  const std::vector<SpatialCandidate> candidates = {
      {1, 1.0, 0}, {2, 1.5, 0}, {3, 2.0, -1}, {4, 2.5, 0}, {5, 3.0, 2}, {6, 9.0, 1},
  };
  // Indexed by location index, not by position in the candidate list, hence 7 entries for indexes
  // 0 to 6. The 2.0 set for image 4 is less than its distance of 2.5, so the fill step leaves it
  // out.
  std::vector<double> reaches(7, 10.0);
  reaches[4] = 2.0;  // image 4 does not reach back to the query
  struct Case {
    int max_num_neighbors;
    int per_sector;
    double query_reach;
    std::vector<int32_t> partners;
  };
  for (const Case& c : std::vector<Case>{
           // Round robin 1, 5, 6 (ignoring the reach of 5.0 for image 6), then
           // fill 2 and 3 (same place, no sector), skip 4, stop before 6.
           {10, 1, 5.0, {1, 2, 3, 5, 6}},
           // Rank 0 takes 1, 6, 5; rank 1 takes 2; the cap of 4 ends it.
           {4, 2, 5.0, {1, 2, 5, 6}},
           // No round robin: fill only, up to the query's reach.
           {10, 0, 2.0, {1, 2, 3}},
           {2, 0, 100.0, {1, 2}},
       }) {
    // The result is in candidate order, not in the order of selection: in the second case image 6
    // is picked before 5 but listed after it. The third case also shows that the reach is
    // inclusive, since image 3 lies at exactly 2.0.
    EXPECT_EQ(SelectSpatialPartners(candidates, c.query_reach, reaches, c.max_num_neighbors,
                                    c.per_sector),
              c.partners);
  }
}

TEST_F(PairGeneratorTest, SpatialPairsFromGpsPriors) {
  // Three images 10 m apart along a meridian and one 5 km to the east.
  const double lat = 47.0;
  const double lon = 8.0;
  const double metre_lat = 1.0 / 111200.0;  // about one metre of latitude here
  const std::vector<image_t> ids = AddImages(4);
  // The altitudes differ on purpose. Images 1 and 2 are 10 m apart on the ground but 20 m in
  // height, about 22 m in all, and are still paired within 15 m below: with the default options
  // the height is ignored.
  const std::vector<Eigen::Vector3d> lla = {{lat, lon, 400},
                                            {lat + 10 * metre_lat, lon, 410},
                                            {lat + 20 * metre_lat, lon, 390},
                                            {lat, lon + 0.066, 400}};
  for (size_t i = 0; i < ids.size(); ++i) {
    database_->WritePosePrior(ids[i], PosePrior(lla[i], PosePrior::WGS84));
  }

  SpatialMatchingOptions options;
  options.max_distance = 15;  // metres: the first and last image are 20 m apart
  SpatialPairGenerator generator(options, Cache());
  const std::vector<std::string> log = log_.Take();
  // The four images select 1, 2, 1 and 0 partners, 1.0 on average, and the distant fourth image is
  // the one without any.
  EXPECT_THAT(log, testing::Contains("Spatial pairing: 4 images, median local spacing 10.0m, "
                                     "1.0 partners selected per image, 1 without partners"));
  // Both partners of the middle image are about 10 m away, so rounding in the conversion decides
  // which comes first, and their order is left open. The distant image still gets a block, an
  // empty one.
  EXPECT_THAT(AllBlocks(&generator),
              ElementsAre(ElementsAre(ImagePair(ids[0], ids[1])),
                          UnorderedElementsAre(ImagePair(ids[1], ids[0]), ImagePair(ids[1], ids[2])),
                          ElementsAre(ImagePair(ids[2], ids[1])), IsEmpty()));
  std::vector<std::string> expected_progress;
  for (size_t i = 1; i <= 4; ++i) expected_progress.push_back(Progress("spatial", "match", 1, 1, i, 4));
  EXPECT_EQ(log_.Take("QUENDAR: "), expected_progress);

  // In degrees all images would be within 15 units of each other.
  options.max_distance = 25;
  // Within 25 m the first image also reaches the third, 20 m away; the nearer partner comes first.
  SpatialPairGenerator wider(options, Cache());
  EXPECT_THAT(wider.Next(), ElementsAre(ImagePair(ids[0], ids[1]), ImagePair(ids[0], ids[2])));
}

TEST_F(PairGeneratorTest, SpatialLocatesOnlyUsablePriors) {
  struct Case {
    const char* name;
    std::vector<PosePrior> priors;  // one image per prior, in id order
    bool ignore_z;
    size_t num_located;
  };
  const PosePrior origin(Eigen::Vector3d::Zero(), PosePrior::CARTESIAN);
  const PosePrior above(Eigen::Vector3d(0, 0, 250), PosePrior::CARTESIAN);
  const PosePrior east(Eigen::Vector3d(10, 0, 0), PosePrior::CARTESIAN);
  const PosePrior north(Eigen::Vector3d(0, 10, 0), PosePrior::CARTESIAN);
  const PosePrior nan(Eigen::Vector3d(std::nan(""), 0, 0), PosePrior::CARTESIAN);
  // A prior exactly at the origin counts as no location. With ignore_z the height is dropped
  // before that test, so the image at (0, 0, 250) is left out, while it is kept when z is used.
  for (const Case& c : std::vector<Case>{
           {"all at the origin", {origin, origin}, false, 0},
           {"above the origin, ignoring z", {above, east, north}, true, 2},
           {"above the origin, with z", {above, east, north}, false, 3},
           // NaN is not zero: located, but never within any distance.
           {"NaN coordinate", {nan, east, north}, true, 3},
       }) {
    SCOPED_TRACE(c.name);
    database_->ClearPosePriors();
    database_->ClearImages();
    const std::vector<image_t> ids = AddImages(static_cast<int>(c.priors.size()));
    for (size_t i = 0; i < ids.size(); ++i) database_->WritePosePrior(ids[i], c.priors[i]);
    SpatialMatchingOptions options;
    options.ignore_z = c.ignore_z;
    SpatialPairGenerator generator(options, Cache());
    const std::vector<std::string> log = log_.Take();
    // The message appears exactly when no image is located, and the generator is then finished
    // from the start.
    EXPECT_EQ(std::count(log.begin(), log.end(), "=> No images with location data."),
              c.num_located == 0 ? 1 : 0);
    EXPECT_EQ(generator.HasFinished(), c.num_located == 0);
    const std::vector<ImagePairBlock> blocks = AllBlocks(&generator);
    // One block for each located image, whether or not it has partners; images without a usable
    // location get none.
    EXPECT_EQ(blocks.size(), c.num_located);
    // With no located image there is no progress line, and back() on an empty vector would be
    // undefined.
    if (c.num_located > 0) {
      EXPECT_EQ(log_.Take("QUENDAR: ").back(),
                Progress("spatial", "match", 1, 1, c.num_located, c.num_located));
    }
  }
}

TEST_F(PairGeneratorTest, SpatialTreatsUnknownCoordinateSystemAsCartesian) {
  const std::vector<image_t> ids = AddImages(3);
  // The third image gets no prior at all, so it appears neither as a partner nor with a block of
  // its own.
  database_->WritePosePrior(ids[0], PosePrior(Eigen::Vector3d(1, 0, 1), PosePrior::UNDEFINED));
  database_->WritePosePrior(ids[1], PosePrior(Eigen::Vector3d(5, 0, 1), PosePrior::CARTESIAN));
  SpatialMatchingOptions options;
  SpatialPairGenerator generator(options, Cache());
  EXPECT_THAT(log_.Take(), testing::Contains(FormatString(
                               "Unknown coordinate system for image %u, assuming cartesian.",
                               ids[0])));
  EXPECT_THAT(AllBlocks(&generator), ElementsAre(ElementsAre(ImagePair(ids[0], ids[1])),
                                                 ElementsAre(ImagePair(ids[1], ids[0]))));
}

// ------------------------------------------------------------ transitive

TEST_F(PairGeneratorTest, TransitiveClosesChainAndStar) {
  struct Case {
    const char* name;
    std::vector<ImagePair> verified;
    int batch_size;
    std::vector<ImagePairBlock> blocks;
  };
  // Two images that share a verified neighbour but are not linked themselves are proposed. The
  // chain 1-2-3 gives (1,3), and the star around 1 links its three outer images with each other.
  // The long chain has five such pairs, all two steps apart, so batches of two give 2, 2 and 1.
  // The order within and across the batches is part of the expectation.
  const std::vector<Case> cases = {
      {"chain", {{1, 2}, {2, 3}}, 10, {{{1, 3}}}},
      {"star", {{1, 2}, {1, 3}, {1, 4}}, 10, {{{3, 4}, {2, 4}, {2, 3}}}},
      {"long chain in batches of two",
       {{1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}},
       2,
       {{{5, 7}, {4, 6}}, {{3, 5}, {2, 4}}, {{1, 3}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    database_->ClearTwoViewGeometries();
    database_->ClearImages();
    AddImages(7);
    for (const auto& [a, b] : c.verified) AddVerifiedPair(a, b);
    TransitiveMatchingOptions options;
    options.batch_size = c.batch_size;
    options.num_iterations = 1;
    log_.Take();
    TransitivePairGenerator generator(options, Cache());
    // The constructor logs nothing; the first iteration starts with the first Next.
    EXPECT_THAT(log_.Take(), IsEmpty());
    EXPECT_EQ(AllBlocks(&generator), c.blocks);
    // The iteration is announced once, before its first batch, and then each batch has its own
    // line.
    std::vector<std::string> expected_log = {"Iteration [1/1]"};
    for (size_t i = 1; i <= c.blocks.size(); ++i) {
      expected_log.push_back(FormatString("Matching batch [%zu/%zu]", i, c.blocks.size()));
    }
    EXPECT_EQ(log_.Take(), expected_log);
    EXPECT_THAT(generator.Next(), IsEmpty());
    generator.Reset();
    // To get the first batch again, Reset has to forget which pairs were already proposed, or they
    // would be held back as repeats.
    EXPECT_EQ(generator.Next(), c.blocks[0]);
  }
}

TEST_F(PairGeneratorTest, TransitiveIterationsRereadVerifiedPairs) {
  AddImages(4);
  AddVerifiedPair(1, 2);
  AddVerifiedPair(2, 3);
  TransitiveMatchingOptions options;
  options.num_iterations = 3;
  TransitivePairGenerator generator(options, Cache());
  // Handing the pair out does not store it as verified; in a real run the matcher would do that
  // between two calls.
  EXPECT_THAT(generator.Next(), ElementsAre(ImagePair(1, 3)));
  log_.Take();

  // The proposed pair failed verification; a new edge 3-4 appeared: the next
  // iteration proposes only pairs through it.
  AddVerifiedPair(3, 4);
  // Image 3 now links 2 and 4. The pair (1,3) is still open but was proposed before, so it does
  // not come again. Images 1 and 4 are not proposed either, because 1-3 never became a verified
  // edge and they share no neighbour.
  EXPECT_THAT(generator.Next(), ElementsAre(ImagePair(2, 4)));
  EXPECT_EQ(log_.Take(), std::vector<std::string>({"Iteration [2/3]", "Matching batch [1/1]"}));
  EXPECT_FALSE(generator.HasFinished());

  // Nothing new: the third iteration runs within the same call.
  EXPECT_THAT(generator.Next(), IsEmpty());
  // No batch line follows, because the iteration found no pair to hand out.
  EXPECT_EQ(log_.Take(), std::vector<std::string>({"Iteration [3/3]"}));
  EXPECT_TRUE(generator.HasFinished());
}

TEST_F(PairGeneratorTest, TransitiveWithoutVerifiedPairsRunsEveryIterationAtOnce) {
  AddImages(3);
  TransitiveMatchingOptions options;
  options.num_iterations = 3;
  TransitivePairGenerator generator(options, Cache());
  // The generator cannot know that there is nothing to propose until Next reads the verified
  // pairs. That one call then goes through all three iterations, as none of them has a batch to
  // return.
  EXPECT_FALSE(generator.HasFinished());
  EXPECT_THAT(generator.Next(), IsEmpty());
  EXPECT_EQ(log_.Take(), std::vector<std::string>(
                             {"Iteration [1/3]", "Iteration [2/3]", "Iteration [3/3]"}));
  EXPECT_TRUE(generator.HasFinished());
}

}  // namespace
}  // namespace sfmkit
