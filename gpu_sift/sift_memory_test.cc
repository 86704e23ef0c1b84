#include "gpu_sift/sift_memory.h"

#include <cstring>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "gpu_sift/test_support.h"

namespace {

TEST(SiftMemorySizing, MaximumSideAndOctaves) {
  struct Case {
    uint32_t max_size;
    bool upsampling;
    uint32_t max_nb_octaves;
    uint32_t side, octaves;
  };
  const Case cases[] = {
      {2073600, true, 0, 1440, 7}, {2073600, true, 3, 1440, 3}, {2073600, true, 9, 1440, 7},
      {3200 * 3200, true, 0, 3200, 8}, {2073600, false, 0, 1440, 6}, {1000, false, 0, 32, 1},
  };
  for (const Case& c : cases) {
    const uint32_t side = SiftMemory_maxSide(c.max_size);
    EXPECT_EQ(side, c.side);
    EXPECT_EQ(SiftMemory_maxOctaves(side, c.upsampling, c.max_nb_octaves), c.octaves);
  }
}

TEST(SiftMemorySizing, OctaveResolutionsOfAFullHdImage) {
  ASSERT_EQ(SiftMemory_octaveCount(1920, 1080, true), 7);
  const VkExtent2D first = SiftMemory_octaveResolution(1920, 1080, 0, true);
  const VkExtent2D last = SiftMemory_octaveResolution(1920, 1080, 6, true);
  EXPECT_EQ(first.width, 3840u);
  EXPECT_EQ(first.height, 2160u);
  EXPECT_EQ(last.width, 60u);
  EXPECT_EQ(last.height, 33u);
  EXPECT_LT(SiftMemory_octaveCount(1024, 1, true), 1);
}

TEST(SiftMemorySizing, CapacitiesHalveAndNearlyFillTheBuffer) {
  const std::vector<uint32_t> caps = SiftMemory_octaveCapacities(100000, 7);
  EXPECT_EQ(caps, (std::vector<uint32_t>{50393, 25196, 12598, 6299, 3149, 1574, 787}));
  EXPECT_EQ(std::accumulate(caps.begin(), caps.end(), 0u), 99996u);
}

class SiftMemoryTest : public testing::Test {
 protected:
  void SetUp() override {
    gpusift_test::EnsureVulkan();
    ASSERT_TRUE(gpuenv_createDevice(&device_, gpuenv_Context_Config{}));
  }
  void TearDown() override {
    SiftMemory_destroy(&memory_);
    gpuenv_destroyDevice(&device_);
  }
  void Create(const gpusift_Config& config) {
    ASSERT_TRUE(SiftMemory_create(device_, config, &memory_));
  }
  gpuenv_Device* device_ = nullptr;
  SiftMemory* memory_ = nullptr;
};

TEST_F(SiftMemoryTest, CreationSizesFromTheConfiguration) {
  Create(gpusift_test::SmallConfig(128 * 128, 1000));
  EXPECT_EQ(memory_->max_side, 128u);
  EXPECT_EQ(memory_->max_octaves, 4u);
  EXPECT_EQ(memory_->nb_octaves, 4u);
  EXPECT_EQ(memory_->image_staging_size, 256u * 256u * 4u);
  EXPECT_EQ(memory_->sift_buffer_size, 4 * (memory_->alignment + 8) + 1000 * 164);
  const SiftBufferLayout& l = memory_->layouts[0];
  for (uint32_t o = 1; o < 4; ++o) {
    EXPECT_EQ(l.offset[o] % memory_->alignment, 0u);
    EXPECT_GE(l.offset[o], l.offset[o - 1] + l.section_size[o - 1]);
    EXPECT_EQ(l.section_size[o], l.capacity[o] * 164ull + 8);
  }
}

TEST_F(SiftMemoryTest, NewResolutionRebuildsOnlyWhenItChanges) {
  Create(gpusift_test::SmallConfig(128 * 128, 1000));
  std::vector<uint8_t> image(120 * 90, 7);
  bool changed = false;
  ASSERT_TRUE(SiftMemory_prepareDetection(memory_, image.data(), 120, 90, 1, &changed));
  EXPECT_TRUE(changed);
  EXPECT_EQ(memory_->nb_octaves, 3u);
  EXPECT_EQ(memory_->octave_resolution[0].width, 240u);
  EXPECT_EQ(memory_->layouts[1].width, 120u);
  EXPECT_EQ(memory_->layouts[0].width, 128u);  // buffers keep their own layouts
  ASSERT_TRUE(SiftMemory_prepareDetection(memory_, image.data(), 120, 90, 1, &changed));
  EXPECT_FALSE(changed);
  ASSERT_TRUE(SiftMemory_prepareDetection(memory_, image.data(), 120, 90, 0, &changed));
  EXPECT_TRUE(changed);  // buffer 0's sections follow the new resolution
}

TEST_F(SiftMemoryTest, UploadOfNothingGivesAnEmptyPackedBuffer) {
  Create(gpusift_test::SmallConfig(128 * 128, 1000));
  ASSERT_TRUE(SiftMemory_uploadFeatures(memory_, 0, nullptr, 0));
  EXPECT_TRUE(memory_->layouts[0].packed);
  EXPECT_EQ(memory_->layouts[0].packed_count, 0u);
}

// Fills the whole SIFT buffer with a byte pattern of the absolute byte
// offset, then pretends a detection left `counts` in the octave sections, so
// that packing must move every later section down onto the end of the list.
// Sections close to full give destination ranges that overlap their source.
TEST_F(SiftMemoryTest, PackingMovesOverlappingSectionsCorrectly) {
  Create(gpusift_test::SmallConfig(128 * 128, 1000));
  auto byte_at = [](size_t offset) { return static_cast<uint8_t>((offset * 7 + offset / 251) & 0xFF); };
  const SiftBufferLayout layout = memory_->layouts[0];
  struct Case {
    std::vector<uint32_t> kept;  // per octave, below the capacities
  };
  const std::vector<Case> cases = {
      {{layout.capacity[0] - 1, layout.capacity[1], 20, 3}},     // gaps of about one record
      {{layout.capacity[0] - 10, 100, layout.capacity[2], 0}},   // gaps of several records
      {{0, 7, 0, layout.capacity[3]}},                           // empty first octave
  };
  for (const Case& c : cases) {
    // Upload a packed list whose bytes cover the whole buffer, then switch the
    // buffer back to its sectioned layout with the case's counts.
    const size_t records = 1000;
    std::vector<uint8_t> bytes(records * 164);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = byte_at(i + 8);
    ASSERT_TRUE(SiftMemory_uploadFeatures(memory_, 0,
                                          reinterpret_cast<const gpusift_Feature*>(bytes.data()),
                                          records));
    memory_->layouts[0] = layout;
    for (uint32_t o = 0; o < 4; ++o) memory_->count_mapped[0][o] = c.kept[o];
    // One octave over its capacity: its excess is lost, not packed.
    memory_->count_mapped[0][1] += 5;
    const uint32_t over = c.kept[1] + 5;
    const uint32_t kept1 = std::min(over, layout.capacity[1]);

    ASSERT_TRUE(SiftMemory_pack(memory_, 0));
    std::vector<uint8_t> expected;
    const uint32_t kept[4] = {c.kept[0], kept1, c.kept[2], c.kept[3]};
    for (uint32_t o = 0; o < 4; ++o)
      for (size_t i = 0; i < kept[o] * 164ull; ++i) expected.push_back(byte_at(layout.offset[o] + 8 + i));
    const uint32_t total = kept[0] + kept[1] + kept[2] + kept[3];
    EXPECT_EQ(memory_->layouts[0].packed_count, total);
    std::vector<gpusift_Feature> packed(total);
    ASSERT_TRUE(SiftMemory_downloadFeatures(memory_, 0, packed.data()));
    EXPECT_EQ(std::memcmp(packed.data(), expected.data(), expected.size()), 0)
        << "kept " << kept[0] << " " << kept[1] << " " << kept[2] << " " << kept[3];
  }
}

}  // namespace
