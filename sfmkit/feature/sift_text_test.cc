/*
 * Exercises the reader of SIFT text files through real files in a scratch directory. Each test
 * composes a file's text, writes it with the fixture and passes the path to ReadSiftFeaturesText,
 * then looks at the two outputs or at the exception. Accepted input comes first, down to odd
 * spacing and a count of zero, then malformed content, paths that do not open and null outputs.
 * Several tests fill the outputs beforehand, to tell replaced values from untouched ones.
 */
#include "sfmkit/feature/sift_text.h"

#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using ::testing::HasSubstr;

class SiftTextTest : public testutil::ScratchDirTest {
 protected:
  // Numbers the names f0.txt, f1.txt and so on, so files written in one test do not overwrite each
  // other.
  std::filesystem::path Write(const std::string& text) {
    return WriteText("f" + std::to_string(num_files_++) + ".txt", text);
  }

  // One feature line; descriptor value j is first + j (wrapping at 256) unless
  // values are given.
  static std::string FeatureLine(const std::string& x_y_scale_orientation, int first = 0,
                                 const std::string& sep = " ") {
    // The separator goes before each value, so four leading numbers give 4 + 128 = 132 tokens. A
    // fifth one in the prefix becomes the first descriptor value and pushes the generated ones
    // back by one.
    std::string line = x_y_scale_orientation;
    for (int j = 0; j < 128; ++j) line += sep + std::to_string((first + j) % 256);
    return line;
  }

  int num_files_ = 0;
};

TEST_F(SiftTextTest, ReadsFeatures) {
  const auto path = Write("2 128\n" + FeatureLine("10.5 20 2 0", 0) + "\n" +
                          FeatureLine("-1 3e2 1.5 1.5707963", 200) + " extra tokens\n" +
                          "lines after the features are not read\n");
  // Wrong sizes on entry: the reader has to replace 5 keypoints by 2 and reshape 1x3 to 2x128.
  FeatureKeypoints keypoints(5);
  FeatureDescriptors descriptors(1, 3);
  ReadSiftFeaturesText(path, &keypoints, &descriptors);
  ASSERT_EQ(keypoints.size(), 2u);
  // Angle 0 has cosine 1 and sine 0, so the shape is exactly 2 times the identity and can be
  // compared with ==.
  EXPECT_EQ(keypoints[0], FeatureKeypoint(10.5f, 20, 2, 0, 0, 2));
  EXPECT_EQ(keypoints[1].x, -1);
  EXPECT_EQ(keypoints[1].y, 300);
  EXPECT_NEAR(keypoints[1].ComputeScale(), 1.5, 1e-6);
  // A quarter turn moves the scale off the diagonal: a12 = -1.5 * sin(pi/2), about -1.5.
  EXPECT_NEAR(keypoints[1].a12, -1.5, 1e-6);
  EXPECT_NEAR(keypoints[1].ComputeOrientation(), 1.5707963, 1e-6);
  ASSERT_EQ(descriptors.rows(), 2);
  ASSERT_EQ(descriptors.cols(), 128);
  for (int j = 0; j < 128; ++j) {
    EXPECT_EQ(descriptors(0, j), j);
    EXPECT_EQ(descriptors(1, j), (200 + j) % 256);
  }
}

TEST_F(SiftTextTest, AcceptedTokenForms) {
  struct Case {
    const char* name;
    std::string text;
    float x, y;
    int d0, d1, d127;
  };
  // 126 values; with two more from each case they make the 128 of a descriptor.
  std::string d_tail;
  for (int j = 2; j < 128; ++j) d_tail += " 7";
  // In the crlf case the carriage return stays attached to "128" and to the last "7", and number
  // conversion stops before it.
  const std::vector<Case> cases = {
      {"truncated bytes", "1 128\n1 2 1 0 254.9 255" + d_tail + "\n", 1, 2, 254, 255, 7},
      {"double spaces", "1  128\n 1  2 1  0 0  12.7" + d_tail + "  \n", 1, 2, 0, 12, 7},
      {"no final newline", "1 128\n1 2 1 0 3 4" + d_tail, 1, 2, 3, 4, 7},
      {"crlf", "1 128\r\n1 2 1 0 3 4" + d_tail + "\r\n", 1, 2, 3, 4, 7},
      // A tab joins two tokens; only the leading number of the joined token
      // counts, so the line needs one spare token at the end.
      {"tab", "1 128\n1\t9 2 1 0 5" + d_tail + " 6\n", 1, 2, 5, 7, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeatureKeypoints keypoints;
    FeatureDescriptors descriptors;
    ReadSiftFeaturesText(Write(c.text), &keypoints, &descriptors);
    ASSERT_EQ(keypoints.size(), 1u);
    EXPECT_EQ(keypoints[0].x, c.x);
    EXPECT_EQ(keypoints[0].y, c.y);
    EXPECT_EQ(descriptors(0, 0), c.d0);
    EXPECT_EQ(descriptors(0, 1), c.d1);
    EXPECT_EQ(descriptors(0, 127), c.d127);
  }
}

TEST_F(SiftTextTest, NoFeatures) {
  FeatureKeypoints keypoints(3);
  FeatureDescriptors descriptors(3, 128);
  // With a count of 0 the second line is never parsed, yet the descriptors still get their 128
  // columns.
  ReadSiftFeaturesText(Write("0 128\nnot a feature\n"), &keypoints, &descriptors);
  EXPECT_TRUE(keypoints.empty());
  EXPECT_EQ(descriptors.rows(), 0);
  EXPECT_EQ(descriptors.cols(), 128);
}

TEST_F(SiftTextTest, RefusesMalformedFiles) {
  const std::string good = FeatureLine("1 2 1 0");
  std::string short_line = "1 2 1 0";
  for (int j = 0; j < 127; ++j) short_line += " 1";
  std::string bad_value = "1 2 1 0 -1";
  for (int j = 1; j < 128; ++j) bad_value += " 1";
  // 255.5 would truncate to a valid 255, so this value shows that the range is checked before the
  // conversion to a byte.
  std::string big_value = "1 2 1 0 1";
  for (int j = 1; j < 128; ++j) big_value += j == 100 ? " 255.5" : " 1";
  std::string word_value = "1 2 1 0 1";
  for (int j = 1; j < 128; ++j) word_value += j == 5 ? " x1" : " 1";

  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty file", "", "invalid stoul argument"},
      {"blank header", "\n" + good + "\n", "invalid stoul argument"},
      {"word count", "two 128\n", "invalid stoul argument"},
      {"one header token", "1\n" + good + "\n", "Line 1 of"},
      {"huge count", "99999999999 128\n", "stoul argument out of range"},
      {"negative count", "-1 128\n", "stoul argument out of range"},
      {"dimension 64", "1 64\n" + good + "\n",
       "Check failed: dim == 128 (64 vs. 128) SIFT features must have 128 dimensions"},
      {"missing line", "2 128\n" + good + "\n", "ends at line 2 but announces 2 features"},
      {"missing all lines", "4000000000 128\n", "ends at line 1 but announces 4000000000"},
      {"short line", "2 128\n" + good + "\n" + short_line + "\n",
       "has 131 of the 132 expected values"},
      {"tab shortens line", "1 128\n" + FeatureLine("1 2 1 0", 0, "\t") + "\n",
       "has 4 of the 132"},
      {"word keypoint", "1 128\n" + FeatureLine("1 y 1 0") + "\n", "invalid stold argument"},
      {"huge keypoint", "1 128\n" + FeatureLine("1 1e99999 1 0") + "\n",
       "stold argument out of range"},
      {"word descriptor", "1 128\n" + word_value + "\n", "invalid stod argument"},
      {"huge descriptor", "1 128\n" + FeatureLine("1 2 1 0 1e999") + "\n",
       "stod argument out of range"},
      {"negative descriptor", "1 128\n" + bad_value + "\n", "Check failed: value >= 0 (-1 vs. 0)"},
      {"descriptor above 255", "1 128\n" + big_value + "\n",
       "Check failed: value <= 255 (255.5 vs. 255)"},
      {"negative scale", "1 128\n" + FeatureLine("1 2 -1 0") + "\n",
       "Check failed: scale >= 0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeatureKeypoints keypoints(1, FeatureKeypoint(7, 7));
    FeatureDescriptors descriptors(1, 128);
    descriptors.setConstant(9);
    try {
      ReadSiftFeaturesText(Write(c.text), &keypoints, &descriptors);
      ADD_FAILURE() << "accepted";
    } catch (const std::logic_error& e) {  // invalid_argument and out_of_range
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
    // A refused file leaves the outputs as they were.
    EXPECT_EQ(keypoints, FeatureKeypoints(1, FeatureKeypoint(7, 7)));
    EXPECT_TRUE((descriptors.array() == 9).all());
  }
}

TEST_F(SiftTextTest, RefusesUnopenablePathsAndNullOutputs) {
  FeatureKeypoints keypoints;
  FeatureDescriptors descriptors;
  // The directory itself is refused with the same message as a missing file.
  for (const std::filesystem::path& path : {dir_ / "missing.txt", dir_}) {
    try {
      ReadSiftFeaturesText(path, &keypoints, &descriptors);
      ADD_FAILURE() << path << " opened";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr("Check failed: (file).is_open() Could not open " +
                                      path.string() + ". Is the path a directory"));
    }
  }
  // A valid file, so only the null pointer can cause the throw.
  const auto path = Write("0 128\n");
  EXPECT_THROW(ReadSiftFeaturesText(path, nullptr, &descriptors), std::invalid_argument);
  try {
    ReadSiftFeaturesText(path, &keypoints, nullptr);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("'descriptors' Must be non NULL"));
  }
}

}  // namespace
}  // namespace sfmkit
