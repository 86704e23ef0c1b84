/*
 * Checks how cameras are named in the report, first for one camera and then for a list in which
 * names collide. The first table feeds make, model and fallback text to camera_display_name. The
 * second test gives camera_labels a whole list, because a label depends on which other cameras
 * share the name.
 */
#include "src/export/report/model/cameras.h"

#include <gtest/gtest.h>

namespace corvane::exports::report::model::cameras {
namespace {

using common::ChunkCamera;

// The make is put in front unless the model already contains it in some letter case and position;
// the model then keeps its own spelling. Blank texts count as missing, and the fallback is used
// when both are blank.
TEST(CameraDisplayNameTest, Table) {
  const std::optional<std::string> none;
  const struct {
    std::optional<std::string> make, model;
    std::string fallback, name;
  } cases[] = {
      {"DJI", "FC6310", "x", "DJI FC6310"},
      {"Canon", "Canon EOS R5", "", "Canon EOS R5"},
      {"canon", "CANON EOS R5", "", "CANON EOS R5"},
      {"Hasselblad", "L1D-20c Hasselblad", "", "L1D-20c Hasselblad"},
      {"Sony", "   ", "", "Sony"},
      {none, "FC3582", "", "FC3582"},
      {none, none, "  Fallback A  ", "Fallback A"},
      {"", "\u00a0\t", "", ""},
      {"  Nikon ", " Z 7\u3000", "", "Nikon Z 7"},
      // Lower-casing beyond ASCII: the model holds the make.
      {"\u00c9CLAIR", "\u00e9clair Cam", "", "\u00e9clair Cam"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(camera_display_name(c.make, c.model, c.fallback), c.name) << c.name;
  }
}

ChunkCamera Camera(std::uint32_t id, std::optional<std::string> make,
                   std::optional<std::string> model, std::uint32_t width = 4000,
                   std::uint32_t height = 3000) {
  ChunkCamera camera;
  camera.camera_id = id;
  camera.camera_make = std::move(make);
  camera.camera_model_name = std::move(model);
  camera.width = width;
  camera.height = height;
  return camera;
}

// Details are added only among cameras with equal names, in the order serial number, lens, size,
// id. A detail that fails to separate them stays in the label, as "#S" does for cameras 4 and 5.
TEST(CameraLabelsTest, LadderOfDetails) {
  std::vector<ChunkCamera> cameras = {
      Camera(1, "DJI", "FC6310"),
      // Differ only in serial number.
      Camera(2, "Sony", "A7", 6000, 4000),
      Camera(3, "Sony", "A7", 6000, 4000),
      // Same serial, told apart by the lens.
      Camera(4, "Canon", "R5"),
      Camera(5, "Canon", "R5"),
      // No serial or lens: by size; equal sizes: by id.
      Camera(6, "Nikon", "Z7", 8256, 5504),
      Camera(7, "Nikon", "Z7", 4000, 3000),
      Camera(8, "Fuji", "X", 10, 20),
      Camera(9, "Fuji", "X", 10, 20),
      Camera(10, std::nullopt, std::nullopt),
  };
  // Indices are one below the camera ids, so cameras[1] is camera 2.
  cameras[1].camera_serial_number = "111";
  cameras[2].camera_serial_number = "222";
  cameras[3].camera_serial_number = "S";
  cameras[4].camera_serial_number = "S";
  cameras[3].lens_model = "RF 24";
  cameras[4].lens_model = "RF 50";
  // A blank fallback text is no name either, so camera 10 is labelled by its id.
  cameras[9].camera_make_model = "  ";
  const auto labels = camera_labels(cameras);
  const std::map<std::uint32_t, std::string> expected = {
      {1, "DJI FC6310"},
      {2, "Sony A7 (#111)"},
      {3, "Sony A7 (#222)"},
      {4, "Canon R5 (#S, RF 24)"},
      {5, "Canon R5 (#S, RF 50)"},
      {6, "Nikon Z7 (8256 \u00d7 5504)"},
      {7, "Nikon Z7 (4000 \u00d7 3000)"},
      {8, "Fuji X (10 \u00d7 20) \u00b7 Camera 8"},
      {9, "Fuji X (10 \u00d7 20) \u00b7 Camera 9"},
      {10, "Camera 10"},
  };
  EXPECT_EQ(labels, expected);
}

}  // namespace
}  // namespace corvane::exports::report::model::cameras
