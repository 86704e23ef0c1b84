// Writes a small photo set of the synthetic scene for the main job and for
// the mapper's end-to-end tests:
//
//   demo_views <folder> [--num_views N] [--exif_focal_scale S]
//
// <folder>/images/image000.jpg ...  N views (default 12, 640 x 480, focal
//                                   520 px) on an arc around the scene
// <folder>/camera_config.json       one SIMPLE_RADIAL camera for all images;
//                                   its focal comes from the EXIF tags, which
//                                   state S x the true focal (default 1); with
//                                   S = 0 no EXIF focal and no prior focal
// <folder>/true_cameras.txt         per image: name, camera centre (x y z)
//                                   and cam_from_world rotation (qw qx qy qz)
//
// The folder is created when missing; existing files in it are replaced.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sfmkit/testing/synthetic_scene.h"

namespace {

namespace fs = std::filesystem;

int Usage() {
  std::fprintf(stderr, "usage: demo_views <folder> [--num_views N] [--exif_focal_scale S]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sfmkit;
  if (argc < 2 || (argc % 2) != 0) return Usage();
  const fs::path folder = argv[1];
  int num_views = 12;
  double exif_focal_scale = 1.0;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    char* end = nullptr;
    if (name == "--num_views") {
      num_views = static_cast<int>(std::strtol(argv[i + 1], &end, 10));
    } else if (name == "--exif_focal_scale") {
      exif_focal_scale = std::strtod(argv[i + 1], &end);
    } else {
      return Usage();
    }
    if (end == argv[i + 1] || *end != '\0' || num_views < 2 || exif_focal_scale < 0) {
      return Usage();
    }
  }

  try {
    constexpr int kWidth = 640, kHeight = 480;
    constexpr double kFocal = 520;
    const fs::path images = folder / "images";
    fs::create_directories(images);
    const SyntheticScene scene = SyntheticScene::Make({});
    const std::vector<SyntheticView> views =
        MakeArcViews(num_views, kWidth, kHeight, kFocal, Eigen::Vector3d(0, 0.5, 0.5), 6, 3, 110);

    // The images show the true focal; their EXIF tags state the scaled one.
    const bool exif = exif_focal_scale > 0;
    std::vector<std::string> names;
    for (size_t i = 0; i < views.size(); ++i) {
      char name[32];
      std::snprintf(name, sizeof(name), "image%03zu.jpg", i);
      Bitmap bitmap = RenderSyntheticImage(scene, views[i]);
      if (exif) SetExifFocalLength(kFocal * exif_focal_scale, &bitmap);
      if (!bitmap.Write((images / name).string())) {
        throw std::runtime_error("cannot write " + (images / name).string());
      }
      names.push_back(name);
    }

    std::ofstream config(folder / "camera_config.json");
    config << "{\"cameras\": {\"demo\": {\"model\": \"SIMPLE_RADIAL\", \"prior_focal_length\": "
           << (exif ? "true" : "false") << "}},\n \"images\": {";
    for (size_t i = 0; i < names.size(); ++i) {
      config << (i > 0 ? ",\n  " : "\n  ") << '"' << fs::absolute(images / names[i]).string()
             << "\": \"demo\"";
    }
    config << "}}\n";

    std::ofstream truth(folder / "true_cameras.txt");
    truth.precision(17);
    for (size_t i = 0; i < views.size(); ++i) {
      const Eigen::Vector3d center = views[i].Center();
      const Eigen::Quaterniond& q = views[i].cam_from_world.rotation;
      truth << names[i] << ' ' << center.x() << ' ' << center.y() << ' ' << center.z() << ' '
            << q.w() << ' ' << q.x() << ' ' << q.y() << ' ' << q.z() << '\n';
    }
    if (!config || !truth) throw std::runtime_error("cannot write into " + folder.string());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "demo_views: %s\n", e.what());
    return 1;
  }
  return 0;
}
