#include "sfmkit/sensor/camera_specs.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sfmkit {
namespace {

TEST(CameraSpecs, LookUps) {
  struct Case {
    std::string make;
    std::string model;
    bool found;
    double width;
  };
  const std::vector<Case> cases = {
      // Partial "eos5dmarkiii" first, then the exact row.
      {"Canon", "Canon EOS 5D Mark II", true, 36},
      // Two partial matches before the exact row: ambiguous.
      {"Canon", "Canon EOS 5D", false, 0},
      {"PENTAX", "PENTAX Q", false, 0},
      {"NIKON", "NIKON D800", true, 35.9},
      // The make is not removed from the model, so "d800" and "d80" both occur.
      {"NIKON CORPORATION", "NIKON D800", false, 0},
      {"FUJIFILM", "X-T1", true, 23.6},
      {"Canon", "Canon PowerShot SX130 IS", true, 6.16},
      {"Canon", "Canon EOS Rebel T2i/550D", true, 22.3},
      {"Leica", "S (Type 007)", true, 45},
      {"OLYMPUS", "m:robe MR500i", true, 3.2},
      {"SONY", "Alpha 7R", true, 35.9},
      {"Acer", "CE-5330", true, 5.75},
      // From the lensfun database: crop factor 1.005 at 3:2, ahead of it
      // the longer "eos6dmarkii".
      {"Canon", "Canon EOS 6D", true, 35.82},
      // No make key relates to this make.
      {"DJI", "FC330", false, 0},
      // The model cleans to nothing and so matches every row of its make.
      {"Canon", "Canon", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.make + " / " + c.model);
    double width = -1;
    EXPECT_EQ(LookUpSensorWidth(c.make, c.model, &width), c.found);
    if (c.found) {
      EXPECT_NEAR(width, c.width, 1e-5);
    }
  }
}

TEST(CameraSpecs, TableShape) {
  const CameraSpecTable& table = GetCameraSpecTable();
  EXPECT_EQ(table.size(), 35u);
  ASSERT_TRUE(table.count("konica-minolta"));
  ASSERT_TRUE(table.count("yakumo"));
  const CameraSpecs& pentax = table.at("pentax");
  const std::vector<std::string> expected = {"*istds", "qs1", "q10", "q7", "q"};
  ASSERT_GE(pentax.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(pentax[i].first, expected[i]);
  for (const auto& [make, specs] : table) {
    EXPECT_EQ(make.find(' '), std::string::npos);
    for (const auto& [model, width] : specs) {
      EXPECT_EQ(model.find_first_of(" -"), std::string::npos) << make << " " << model;
      EXPECT_GT(width, 0) << make << " " << model;
    }
  }
}

TEST(CameraSpecs, InputTextsAreNotChanged) {
  const std::string make = "NIKON";
  const std::string model = "NIKON D800";
  double width = 0;
  ASSERT_TRUE(LookUpSensorWidth(make, model, &width));
  EXPECT_EQ(make, "NIKON");
  EXPECT_EQ(model, "NIKON D800");
}

}  // namespace
}  // namespace sfmkit
