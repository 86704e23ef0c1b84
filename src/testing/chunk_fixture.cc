/*
 * Builds test chunks from a synthetic scene whose geometry is known exactly, and measures results
 * against that geometry. write_chunk_fixture places the views, renders them, records their true
 * centres and fills the chunk record, which is written last so that it includes the changes made
 * for a true model. The record helpers are also usable on their own, but
 * set_finished_reconstruction needs the chunk path that new_fixture_chunk sets. The measuring
 * functions return relative errors, or infinity when there is too little to compare.
 */
#include "src/testing/chunk_fixture.h"

#include <Eigen/Geometry>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "sfmkit/testing/dense_workspace.h"
#include "sfmkit/testing/synthetic_scene.h"
#include "sfmkit/util/ply.h"
#include "src/common/chunk_paths.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;

// Where the GPS positions of the views are measured from.
const Eigen::Vector3d kGpsOrigin(47.3769, 8.5417, 410);

std::vector<sfmkit::SyntheticView> MakeViews(const ChunkFixtureOptions& options, double focal) {
  if (options.layout == "grid") {
    std::vector<sfmkit::SyntheticView> views;
    // At least two columns, otherwise the ceiling of the square root: 12 views give 4 columns and
    // 3 rows. View 5 is then in column 1, row 1, at x = (1 - 1.5) * 0.8 = -0.4 and y = 0.
    const int cols = std::max(2, static_cast<int>(std::ceil(std::sqrt(options.views))));
    for (int i = 0; i < options.views; ++i) {
      const double x = (i % cols - (cols - 1) / 2.0) * 0.8;
      const double y = (i / cols - 1.0) * 0.8;
      sfmkit::SyntheticView view;
      view.params = {focal, focal, options.width / 2.0, options.height / 2.0};
      view.width = options.width;
      view.height = options.height;
      // The target lies 0.3 further along y than the camera, 6 units below it, so each view tilts
      // about 3 degrees from straight down.
      view.cam_from_world = sfmkit::LookAt(Eigen::Vector3d(x, y, 6), Eigen::Vector3d(x, y + 0.3, 0),
                                           Eigen::Vector3d::UnitY());
      views.push_back(view);
    }
    return views;
  }
  if (options.layout != "ring") throw std::runtime_error("unknown layout " + options.layout);
  return sfmkit::MakeArcViews(options.views, options.width, options.height, focal,
                              Eigen::Vector3d(0, 0.5, 0.5), 6, 3, 110);
}

// Writes the true model of `views` into recon/sparse and makes the record
// that of a finished sparse reconstruction.
void WriteTrueModel(const sfmkit::SyntheticScene& scene,
                    const std::vector<sfmkit::SyntheticView>& views, const fs::path& folder,
                    common::ProjectChunk& chunk) {
  const common::ReconPaths paths = common::recon_paths(folder.string());
  const fs::path scratch = paths.recon / "model_scratch";
  sfmkit::DenseWorkspaceOptions options;
  options.num_samples_per_view = 300;
  options.images.extension = ".jpg";  // the names of the chunk's images
  sfmkit::WriteDenseWorkspace(scene, views, options, scratch);
  // The old model goes first because a directory cannot be renamed onto one that is not empty. The
  // scratch folder lies inside the recon folder, and what else was written there is deleted after
  // the move.
  fs::remove_all(paths.sparse);
  fs::rename(scratch / "sparse", paths.sparse);
  fs::remove_all(scratch);

  set_finished_reconstruction(chunk);
  common::ReconstructionInfo& info = chunk.reconstruction_info;
  for (std::size_t k = 0; k < views.size(); ++k) {
    common::CameraIntrinsics camera;
    // Ids start at 1, one camera per view. This differs from the chunk's image list, where all
    // images share camera 1.
    camera.camera_id = static_cast<std::uint32_t>(k + 1);
    camera.model = common::CameraModel::kSimplePinhole;
    camera.width = static_cast<std::uint32_t>(views[k].width);
    camera.height = static_cast<std::uint32_t>(views[k].height);
    // Keeps one focal length and the principal point: a 320x240 grid view with {260, 260, 160,
    // 120} becomes {260, 160, 120}.
    camera.params = {views[k].params[0], views[k].params[2], views[k].params[3]};
    info.reconstruction_optimized_camera_intrinsic_list.push_back(camera);
  }
}

}  // namespace

ChunkFixture write_chunk_fixture(const fs::path& folder, const ChunkFixtureOptions& options) {
  const fs::path images = folder / "images";
  fs::create_directories(images);
  // Proportional to the width, so the horizontal field of view is the same at every size; 320
  // pixels give a focal length of 260.
  const double focal = 0.8125 * options.width;
  const sfmkit::SyntheticScene scene = sfmkit::SyntheticScene::Make({});
  const std::vector<sfmkit::SyntheticView> views = MakeViews(options, focal);

  ChunkFixture fixture;
  common::ProjectChunk& chunk = fixture.chunk;
  chunk = new_fixture_chunk(folder, "Fixture", "0b8f6a52-3c1e-4f7a-9d2b-6e4c1a7f5d30",
                            common::DeviceType::kRgbCamera,
                            static_cast<std::uint32_t>(options.width),
                            static_cast<std::uint32_t>(options.height),
                            {focal, options.width / 2.0, options.height / 2.0, 0.0});
  // A reference into the chunk's camera list, valid as long as no camera is added.
  common::ChunkCamera& camera = chunk.camera_list.front();
  camera.image_count = views.size();

  std::ofstream truth(folder / "true_cameras.txt");
  for (std::size_t i = 0; i < views.size(); ++i) {
    char name[32];
    // Numbered from 0, so the first name is image000.jpg. Three digits keep name order equal to
    // list order up to 1000 views.
    std::snprintf(name, sizeof(name), "image%03zu.jpg", i);
    // Without rendering, the record below still lists the image paths and sizes, but no image
    // files are written.
    if (options.images) {
      sfmkit::Bitmap bitmap = sfmkit::RenderSyntheticImage(scene, views[i]);
      if (!bitmap.Write((images / name).string())) {
        throw std::runtime_error("cannot write " + (images / name).string());
      }
    }
    const Eigen::Vector3d centre = views[i].Center();
    fixture.true_centres.push_back({centre.x(), centre.y(), centre.z()});
    // A stream prints six significant digits by default, so centres read back from the file can
    // differ slightly from the full values in true_centres.
    truth << name << ' ' << centre.x() << ' ' << centre.y() << ' ' << centre.z() << '\n';

    common::ImageExtractedInformation image;
    image.path = (images / name).string();
    image.image_name = name;
    image.camera_id = 1;
    image.image_width = camera.width;
    image.image_height = camera.height;
    image.frame_number = i;
    image.camera_make_model = camera.camera_make_model;
    // The scene position is taken as an offset from kGpsOrigin and converted without noise; the
    // result holds latitude, longitude and altitude in that order.
    if (options.gps) {
      const Eigen::Vector3d lla = sfmkit::WorldToLatLonAlt(kGpsOrigin, centre);
      image.has_geo_prior = true;
      image.prior_lat = lla.x();
      image.prior_lon = lla.y();
      image.prior_alt = lla.z();
    }
    chunk.image_extracted_information_list.push_back(std::move(image));
  }
  // A stream stays in its failed state, so this one check also catches a failed open before the
  // loop.
  if (!truth) throw std::runtime_error("cannot write " + (folder / "true_cameras.txt").string());
  if (options.model) WriteTrueModel(scene, views, folder, chunk);

  write_chunk_record(chunk);
  return fixture;
}

// `chunk_id` must be a well-formed UUID, as the parse result is unwrapped unchecked.
// `camera_params` are focal length, principal point x and y, then the radial term, to match the
// SIMPLE_RADIAL model; their number is not checked here. The caller sets the camera's image_count
// once it knows the images.
common::ProjectChunk new_fixture_chunk(const fs::path& folder, std::string name,
                                       std::string_view chunk_id, common::DeviceType device,
                                       std::uint32_t width, std::uint32_t height,
                                       std::vector<double> camera_params) {
  common::ProjectChunk chunk;
  chunk.chunk_format_version = 1;
  chunk.chunk_name = std::move(name);
  chunk.chunk_id = common::Uuid::Parse(chunk_id).value();
  chunk.chunk_path = folder.string();
  chunk.image_origin_path = (folder / "images").string();
  chunk.image_origin_device_type = device;
  chunk.image_order_type = common::DeviceOrderType::kUnordered;

  common::ChunkCamera camera;
  camera.camera_id = 1;
  camera.camera_name = "camera_1";
  camera.family = common::CameraFamily::kFrame;
  camera.prior_rung = common::CameraPriorRung::kC1;
  camera.model = common::CameraModel::kSimpleRadial;
  camera.camera_make_model = "Synthetic";
  camera.width = width;
  camera.height = height;
  camera.params = std::move(camera_params);
  chunk.camera_list.push_back(std::move(camera));
  return chunk;
}

// Derives the paths from chunk_path, which must be set already, and does not check that the files
// exist.
void set_finished_reconstruction(common::ProjectChunk& chunk) {
  const common::ReconPaths paths = common::recon_paths(chunk.chunk_path);
  common::ReconstructionInfo& info = chunk.reconstruction_info;
  info.is_reconstructed = true;
  info.db_path = paths.database.string();
  info.sparse_dir_path = paths.sparse.string();
  info.dense_dir_path = paths.dense.string();
  info.mesh_dir_path = paths.mesh.string();
  info.sparse_reconstruction_ply_file_path = paths.sparse_recon_ply.string();
  info.cube_image_projection_export_dir_path = paths.cube_export.string();
  chunk.reconstruction_workflow_step = common::ReconstructionWorkflowStep::kFinished;
}

void write_chunk_record(const common::ProjectChunk& chunk) {
  const fs::path path = fs::path(chunk.chunk_path) / "chunk.json";
  const auto text = chunk.to_json();
  // Serialising comes before the file is opened, so a failure here leaves an existing record
  // untouched.
  if (!text) throw std::runtime_error(text.error());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << *text;
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

// Returns the entries in file order. A missing file gives an empty list rather than an exception,
// and reading stops at the first entry that does not parse.
std::vector<std::pair<std::string, std::array<double, 3>>> read_true_centres(const fs::path& folder) {
  std::vector<std::pair<std::string, std::array<double, 3>>> centres;
  std::ifstream file(folder / "true_cameras.txt");
  std::string name;
  std::array<double, 3> centre;
  while (file >> name >> centre[0] >> centre[1] >> centre[2]) centres.emplace_back(name, centre);
  return centres;
}

// Entry i of both lists must belong to the same image. Lists of different length or with fewer
// than three centres give infinity, which fails any upper limit a test sets. The true centres must
// not all coincide, because their spread is the divisor: an error of 0.03 over a spread of 6 gives
// 0.005.
double largest_centre_error(const std::vector<std::array<double, 3>>& model,
                            const std::vector<std::array<double, 3>>& truth) {
  if (model.size() != truth.size() || model.size() < 3) return std::numeric_limits<double>::infinity();
  Eigen::Matrix3Xd src(3, model.size()), dst(3, truth.size());
  for (std::size_t i = 0; i < model.size(); ++i) {
    src.col(static_cast<Eigen::Index>(i)) = Eigen::Vector3d(model[i][0], model[i][1], model[i][2]);
    dst.col(static_cast<Eigen::Index>(i)) = Eigen::Vector3d(truth[i][0], truth[i][1], truth[i][2]);
  }
  // The last argument lets the fit estimate scale too, so a model in arbitrary units can be
  // compared.
  const Eigen::Matrix4d transform = Eigen::umeyama(src, dst, true);
  double spread = 0, largest = 0;
  for (Eigen::Index i = 0; i < dst.cols(); ++i) {
    for (Eigen::Index j = 0; j < dst.cols(); ++j) spread = std::max(spread, (dst.col(i) - dst.col(j)).norm());
    const Eigen::Vector3d mapped = (transform * src.col(i).homogeneous()).head<3>();
    largest = std::max(largest, (mapped - dst.col(i)).norm());
  }
  return largest / spread;
}

// The points must already be in the scene's world frame, since nothing is aligned here. The scene
// is rebuilt from default options and has to match the one write_chunk_fixture renders.
double median_surface_distance(const std::vector<std::array<double, 3>>& points) {
  if (points.empty()) return std::numeric_limits<double>::infinity();
  const sfmkit::SyntheticSceneOptions options;
  const sfmkit::SyntheticScene scene = sfmkit::SyntheticScene::Make(options);
  std::vector<double> distances;
  distances.reserve(points.size());
  for (const auto& p : points) {
    const Eigen::Vector3d point(p[0], p[1], p[2]);
    double nearest = std::numeric_limits<double>::infinity();
    for (const sfmkit::SyntheticSurface& surface : scene.Surfaces()) {
      // The closest point of the rectangle: the projection clamped to it.
      const Eigen::Vector3d offset = point - surface.origin;
      // s and t are fractions of the rectangle's edges. For an edge of length 4 and an offset of 5
      // along it, s is 20 / 16 = 1.25, clamped to 1, the far edge.
      const double s = std::clamp(offset.dot(surface.axis_s) / surface.axis_s.squaredNorm(), 0.0, 1.0);
      const double t = std::clamp(offset.dot(surface.axis_t) / surface.axis_t.squaredNorm(), 0.0, 1.0);
      nearest = std::min(nearest, (point - surface.Point(s, t)).norm());
    }
    distances.push_back(nearest);
  }
  // Sorts only as far as the middle element needs. With an even count this is the upper of the two
  // middle values, such as the third smallest of four.
  std::nth_element(distances.begin(), distances.begin() + distances.size() / 2, distances.end());
  return distances[distances.size() / 2] / options.ground_size;
}

std::vector<std::array<double, 3>> read_ply_positions(const fs::path& path) {
  std::vector<std::array<double, 3>> positions;
  for (const sfmkit::PlyPoint& point : sfmkit::ReadPly(path)) {
    positions.push_back({point.x, point.y, point.z});
  }
  return positions;
}

}  // namespace corvane::testing
