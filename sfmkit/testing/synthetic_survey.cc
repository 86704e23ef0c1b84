/*
 * Builds a repeatable test scene of a textured ground and boxes with pinhole views above it, then
 * samples it into a labelled point cloud and writes both to disk. Make adds the surfaces in a
 * fixed order, and MakeSurveyCloud tells ground, roofs and walls apart by that order alone. The
 * height functions that answer queries also place the surfaces, so truth and geometry agree. Make
 * and MakeSurveyCloud each draw from one seeded generator, so an added, dropped or reordered draw
 * changes the random values after it. WriteSyntheticSurvey chains the steps: workspace, origin
 * file, view translation, cloud, visibility file.
 */
#include "sfmkit/testing/synthetic_survey.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <stdexcept>

#include "sfmkit/geometry/enu_frame.h"
#include "sfmkit/testing/dense_workspace.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

constexpr double kDegToRad = 0.017453292519943295;

// Uniform in [0, 1) from the raw generator output, the same on every library.
double UniformUnit(std::mt19937* rng) { return static_cast<double>((*rng)()) / 4294967296.0; }
double Uniform(std::mt19937* rng, double low, double high) {
  return low + (high - low) * UniformUnit(rng);
}

// Box-Muller from the raw generator output.
double Gaussian(std::mt19937* rng) {
  // Turns [0, 1) into (0, 1], so the logarithm never gets zero.
  const double u1 = 1 - UniformUnit(rng);
  // Drawn in a statement of its own, because the order of two draws inside one expression would be
  // up to the compiler.
  const double u2 = UniformUnit(rng);
  return std::sqrt(-2 * std::log(u1)) * std::cos(2 * M_PI * u2);
}

// Nodes per side, one more than the intervals between them: 30 m at 4 per metre gives 121. The
// minimum of 2 keeps the division by nodes - 1 in Make valid.
int TextureSizeFor(double length, double density) {
  return std::max(2, static_cast<int>(std::lround(length * density)) + 1);
}

std::vector<float> RandomTexture(int size, double low, double high, std::mt19937* rng) {
  std::vector<float> texture(static_cast<size_t>(size) * size);
  for (float& value : texture) value = static_cast<float>(Uniform(rng, low, high));
  return texture;
}

// Surface indices in the scene: the ground, then per box its roof and four
// walls (south, north, west, east).
constexpr size_t kGround = 0;
// Box b owns surfaces 1 + 5b to 5 + 5b, roof first: box 1 has its roof at 6 and its walls at 7 to
// 10. Adding a surface per box in Make means changing this too.
constexpr size_t kSurfacesPerBox = 5;

// Clamps before the cast, since converting an out-of-range double to uint8_t is undefined.
uint8_t Grey(double value) {
  return static_cast<uint8_t>(std::clamp(std::round(value), 0.0, 255.0));
}

}  // namespace

// Draws come in the order ground texture, then roof and walls of each box, then tilt and azimuth
// of each grid view. A checkerboard draws nothing, so switching it on also changes the other
// textures and the tilts for the same seed.
SyntheticSurvey SyntheticSurvey::Make(const SyntheticSurveyOptions& options) {
  THROW_CHECK_GT(options.size, 0);
  THROW_CHECK_GT(options.texture_density, 0);
  THROW_CHECK_GE(options.view_cols, 0);
  THROW_CHECK_GE(options.view_rows, 0);
  THROW_CHECK_GE(options.num_oblique, 0);
  SyntheticSurvey survey;
  survey.options_ = options;
  std::mt19937 rng(options.seed);
  const double S = options.size;
  const double density = options.texture_density;

  const int ground_nodes = TextureSizeFor(S, density);
  std::vector<float> ground;
  if (options.checker_size > 0) {
    ground.resize(static_cast<size_t>(ground_nodes) * ground_nodes);
    for (int j = 0; j < ground_nodes; ++j) {
      for (int i = 0; i < ground_nodes; ++i) {
        // Dividing by nodes - 1 puts the first and last nodes exactly on the ground's edges.
        const double x = S * i / (ground_nodes - 1);
        const double y = S * j / (ground_nodes - 1);
        // Squares are counted from the south-west corner, not from the world origin. With 2 m
        // squares, (3, 1) gives 1 + 0, odd and bright; (3, 3) gives 1 + 1, even and dark.
        const auto square = static_cast<int64_t>(std::floor(x / options.checker_size)) +
                            static_cast<int64_t>(std::floor(y / options.checker_size));
        ground[static_cast<size_t>(j) * ground_nodes + i] = square % 2 == 0 ? 40.0f : 140.0f;
      }
    }
  } else {
    ground = RandomTexture(ground_nodes, 20, 140, &rng);
  }
  // The slope sits in the eastward axis: at slope 0.1, size 30 and ground height 0, the corner
  // starts at -1.5 and the axis rises by 3. East crossed with north points up, which gives
  // MakeSurveyCloud its ground normal.
  survey.scene_.AddSurface(Eigen::Vector3d(-S / 2, -S / 2, survey.GroundHeight(-S / 2, 0)),
                           Eigen::Vector3d(S, 0, options.ground_slope * S),
                           Eigen::Vector3d(0, S, 0), ground_nodes, std::move(ground));

  for (const SurveyBox& box : options.boxes) {
    const double roof = survey.RoofHeight(box);
    // The ground varies only with x, so its lower end under the box is at one of these two edges.
    // Going 0.5 m deeper leaves no gap under a wall on a slope.
    const double bottom = std::min(survey.GroundHeight(box.x0, 0),
                                   survey.GroundHeight(box.x0 + box.size_x, 0)) - 0.5;
    const double wall = roof - bottom;
    // One node count serves both directions, so the longer side sets it and the shorter side is
    // sampled more finely.
    const int roof_nodes = TextureSizeFor(std::max(box.size_x, box.size_y), density);
    survey.scene_.AddSurface(Eigen::Vector3d(box.x0, box.y0, roof),
                             Eigen::Vector3d(box.size_x, 0, 0), Eigen::Vector3d(0, box.size_y, 0),
                             roof_nodes, RandomTexture(roof_nodes, 150, 250, &rng));
    const Eigen::Vector3d up(0, 0, wall);
    const Eigen::Vector3d along_x(box.size_x, 0, 0);
    const Eigen::Vector3d along_y(0, box.size_y, 0);
    // South, north, west, east. Axis crossed with up points south for the first pair and east for
    // the second, so the raw normals of the north and west walls face inward until MakeSurveyCloud
    // flips them.
    const std::pair<Eigen::Vector3d, Eigen::Vector3d> walls[] = {
        {Eigen::Vector3d(box.x0, box.y0, bottom), along_x},
        {Eigen::Vector3d(box.x0, box.y0 + box.size_y, bottom), along_x},
        {Eigen::Vector3d(box.x0, box.y0, bottom), along_y},
        {Eigen::Vector3d(box.x0 + box.size_x, box.y0, bottom), along_y}};
    for (const auto& [origin, axis] : walls) {
      const int nodes = TextureSizeFor(std::max(axis.norm(), wall), density);
      survey.scene_.AddSurface(origin, axis, up, nodes, RandomTexture(nodes, 70, 200, &rng));
    }
  }

  const auto make_view = [&options](const Eigen::Vector3d& eye, const Eigen::Vector3d& target,
                                    const Eigen::Vector3d& up) {
    SyntheticView view;
    view.model_id = CameraModelId::kPinhole;
    view.params = {options.focal_length, options.focal_length, options.width / 2.0,
                   options.height / 2.0};
    view.width = options.width;
    view.height = options.height;
    view.cam_from_world = LookAt(eye, target, up);
    return view;
  };
  const double flight_z = options.ground_height + options.flight_height;
  for (int r = 0; r < options.view_rows; ++r) {
    for (int c = 0; c < options.view_cols; ++c) {
      // Centres the grid on the origin: 4 columns 5 m apart stand at x = -7.5, -2.5, 2.5 and 7.5.
      const Eigen::Vector3d eye((c - (options.view_cols - 1) / 2.0) * options.spacing_x,
                                (r - (options.view_rows - 1) / 2.0) * options.spacing_y,
                                flight_z);
      // The tangent is the sideways shift per metre of descent, so a tilt of 2 degrees moves the
      // target by about 1.05 m from 30 m up.
      const double tilt = std::tan(Uniform(&rng, 0, options.max_tilt_deg) * kDegToRad);
      const double azimuth = Uniform(&rng, 0, 2 * M_PI);
      const Eigen::Vector3d down(tilt * std::cos(azimuth), tilt * std::sin(azimuth), -1);
      // North serves as the up hint because the line of sight is close to vertical, where the z
      // axis would be nearly parallel to it.
      survey.views_.push_back(make_view(eye, eye + options.flight_height * down,
                                        Eigen::Vector3d::UnitY()));
    }
  }
  for (int i = 0; i < options.num_oblique; ++i) {
    const double angle = 2 * M_PI * i / options.num_oblique;
    const Eigen::Vector3d eye(options.oblique_radius * std::cos(angle),
                              options.oblique_radius * std::sin(angle), flight_z);
    survey.views_.push_back(make_view(eye, Eigen::Vector3d(0, 0, options.ground_height),
                                      Eigen::Vector3d::UnitZ()));
  }
  return survey;
}

double SyntheticSurvey::GroundHeight(double x, double /*y*/) const {
  return options_.ground_height + options_.ground_slope * x;
}

double SyntheticSurvey::SurfaceHeight(double x, double y) const {
  const SurveyBox* box = BoxAt(x, y);
  return box != nullptr ? RoofHeight(*box) : GroundHeight(x, y);
}

// The pointer leads into this survey's own options, so it must not outlive the survey. It is null
// outside all boxes.
const SurveyBox* SyntheticSurvey::BoxAt(double x, double y) const {
  return FindSurveyBox(options_.boxes, x, y);
}

// Uses the ground at the footprint's centre, so on a slope the roof stays level and the walls
// differ in height above the ground.
double SyntheticSurvey::RoofHeight(const SurveyBox& box) const {
  return GroundHeight(box.x0 + box.size_x / 2, box.y0 + box.size_y / 2) + box.height;
}

std::array<Eigen::Vector2d, 4> SyntheticSurvey::BoxOutline(const SurveyBox& box) {
  return {Eigen::Vector2d(box.x0, box.y0), Eigen::Vector2d(box.x0 + box.size_x, box.y0),
          Eigen::Vector2d(box.x0 + box.size_x, box.y0 + box.size_y),
          Eigen::Vector2d(box.x0, box.y0 + box.size_y)};
}

// An index past the last view throws std::out_of_range.
bool SyntheticSurvey::Sees(size_t view, const Eigen::Vector3d& point) const {
  // The tolerance absorbs the rounding of the ray intersection.
  return IsScenePointVisible(scene_, views_.at(view), point, 1e-6 * (1 + point.norm()));
}

// Order of the result: surface samples, outliers, points below the ground. The last two are sized
// by the number of surface samples kept, so they must come after them.
SurveyCloud MakeSurveyCloud(const SyntheticSurvey& survey, const SurveyCloudOptions& options) {
  THROW_CHECK_GT(options.spacing, 0);
  const SyntheticScene& scene = survey.Scene();
  const std::vector<SyntheticView>& views = survey.Views();
  const SyntheticSurveyOptions& layout = survey.Options();
  std::mt19937 rng(options.seed);
  SurveyCloud cloud;
  // The only place that appends to the cloud, which keeps its three vectors the same length and in
  // step.
  const auto add = [&cloud](const Eigen::Vector3d& p, const Eigen::Vector3d& n, uint8_t grey,
                            std::vector<uint32_t> seen, uint8_t kind) {
    PlyPoint point;
    point.x = static_cast<float>(p.x());
    point.y = static_cast<float>(p.y());
    point.z = static_cast<float>(p.z());
    point.nx = static_cast<float>(n.x());
    point.ny = static_cast<float>(n.y());
    point.nz = static_cast<float>(n.z());
    point.r = point.g = point.b = grey;
    cloud.points.push_back(point);
    cloud.views.push_back(std::move(seen));
    cloud.kinds.push_back(kind);
  };

  for (size_t idx = 0; idx < scene.Surfaces().size(); ++idx) {
    // The ground test must come first: for index 0, idx - 1 would wrap around. Index 6 gives 5 % 5
    // = 0, a roof; index 7 gives 1, a wall.
    const bool is_wall = idx != kGround && (idx - 1) % kSurfacesPerBox != 0;
    if (is_wall && !options.walls) continue;
    const SyntheticSurface& surface = scene.Surfaces()[idx];
    Eigen::Vector3d normal = surface.axis_s.cross(surface.axis_t).normalized();
    if (is_wall) {
      const SurveyBox& box = layout.boxes[(idx - 1) / kSurfacesPerBox];
      const Eigen::Vector3d middle = surface.Point(0.5, 0.5);
      // Direction in plan from the box centre to the wall. For the north wall of a box 6 m deep it
      // is (0, 3); the raw normal (0, -1) gives -3 and is flipped.
      const Eigen::Vector2d outward(middle.x() - (box.x0 + box.size_x / 2),
                                    middle.y() - (box.y0 + box.size_y / 2));
      if (outward.dot(normal.head<2>()) < 0) normal = -normal;
    }
    const auto samples = [&options](const Eigen::Vector3d& axis) {
      return std::max(1, static_cast<int>(std::lround(axis.norm() / options.spacing)));
    };
    const int ns = samples(surface.axis_s);
    const int nt = samples(surface.axis_t);
    for (int j = 0; j < nt; ++j) {
      for (int i = 0; i < ns; ++i) {
        // Samples sit at cell centres, so none falls on a surface's edge: 28 samples on 7 m start
        // 0.125 m in.
        const double s = (i + 0.5) / ns;
        const double t = (j + 0.5) / nt;
        const Eigen::Vector3d p = surface.Point(s, t);
        // Ground under a box is hidden by it, but with min_views at 0 the count below would let it
        // through.
        if (idx == kGround && survey.BoxAt(p.x(), p.y()) != nullptr) continue;
        std::vector<uint32_t> seen;
        // Visibility is tested at the exact point, before noise, since a shifted point could end
        // up behind its own surface.
        for (size_t k = 0; k < views.size(); ++k) {
          if (survey.Sees(k, p)) seen.push_back(static_cast<uint32_t>(k));
        }
        // Rejected samples leave before any noise is drawn, so they use up no random numbers.
        if (static_cast<int>(seen.size()) < options.min_views) continue;
        Eigen::Vector3d noisy = p;
        if (options.noise > 0) {
          for (int a = 0; a < 3; ++a) noisy[a] += options.noise * Gaussian(&rng);
        }
        add(noisy, normal, Grey(surface.TextureValue(s, t)), std::move(seen), 0);
      }
    }
  }

  // Taken before anything else is appended, so both ratios refer to surface samples alone.
  const size_t num_surface = cloud.points.size();
  const double half = layout.size / 2;
  double highest = 0;
  for (const SurveyBox& box : layout.boxes) highest = std::max(highest, box.height);
  // Tests projection only, not occlusion, because points below the ground would be hidden from
  // above. The list may be empty; min_views does not apply here.
  const auto projecting = [&views](const Eigen::Vector3d& p) {
    std::vector<uint32_t> seen;
    for (size_t k = 0; k < views.size(); ++k) {
      if (views[k].Project(p)) seen.push_back(static_cast<uint32_t>(k));
    }
    return seen;
  };
  const auto num_outliers = static_cast<size_t>(std::lround(options.outlier_ratio * num_surface));
  for (size_t i = 0; i < num_outliers; ++i) {
    const double x = Uniform(&rng, -half, half);
    const double y = Uniform(&rng, -half, half);
    // With the highest box at 8 m, outliers reach up to 16 m above the local ground; without
    // boxes, 2 m.
    const double z = survey.GroundHeight(x, y) + Uniform(&rng, 0, 2 * std::max(1.0, highest));
    const Eigen::Vector3d p(x, y, z);
    add(p, Eigen::Vector3d::UnitZ(), Grey(Uniform(&rng, 0, 255)), projecting(p), 1);
  }
  const auto num_below =
      static_cast<size_t>(std::lround(options.below_ground_ratio * num_surface));
  const SyntheticSurface& ground = scene.Surfaces()[kGround];
  for (size_t i = 0; i < num_below; ++i) {
    const double s = UniformUnit(&rng);
    const double t = UniformUnit(&rng);
    const Eigen::Vector3d p = ground.Point(s, t) - Eigen::Vector3d(0, 0, Uniform(&rng, 0.5, 3));
    add(p, Eigen::Vector3d::UnitZ(), Grey(ground.TextureValue(s, t)), projecting(p), 2);
  }
  return cloud;
}

void WriteSurveyCloud(const SurveyCloud& cloud, const std::vector<uint32_t>& view_to_index,
                      const std::filesystem::path& path) {
  WritePlyPoints(path, cloud.points, true);
  const std::filesystem::path vis_path = path.string() + ".vis";
  std::ofstream file(vis_path, std::ios::binary | std::ios::trunc);
  // Writes the value's bytes in the machine's own order. The argument's type sets the field width,
  // hence the explicit casts at the calls.
  const auto put = [&file](auto value) {
    file.write(reinterpret_cast<const char*>(&value), sizeof(value));
  };
  put(static_cast<uint64_t>(cloud.points.size()));
  for (const std::vector<uint32_t>& seen : cloud.views) {
    put(static_cast<uint32_t>(seen.size()));
    // A view with no entry in the map throws std::out_of_range, which leaves a partial file.
    for (const uint32_t view : seen) put(view_to_index.at(view));
  }
  // Closing flushes the buffer, so the check after it also catches errors from the last write.
  file.close();
  if (!file) throw std::runtime_error("Cannot write visibility file: " + vis_path.string());
}

SyntheticSurveyFiles WriteSyntheticSurvey(const SyntheticSurvey& survey,
                                          const SurveyCloudOptions& cloud_options,
                                          const std::filesystem::path& folder) {
  SyntheticSurveyFiles files;
  files.folder = folder;
  files.images = folder / "images";
  files.sparse = folder / "sparse";
  files.dense_ply = folder / "dense.ply";
  // Comes first because the model it returns is needed for the view translation below.
  DenseWorkspace workspace =
      WriteDenseWorkspace(survey.Scene(), survey.Views(), DenseWorkspaceOptions(), folder);
  files.image_names = std::move(workspace.image_names);
  files.model = std::move(workspace.sparse);
  const Eigen::Vector3d& origin = survey.Options().origin;
  EnuOrigin(origin.x(), origin.y(), origin.z()).WriteEnuOrigin(files.sparse.string());

  const std::vector<image_t> registered = files.model.RegImageIds();
  files.view_to_index.resize(survey.Views().size());
  for (size_t k = 0; k < survey.Views().size(); ++k) {
    // View k is image k + 1, but its position in the registered list is looked up, not assumed.
    // For ids 3, 1, 2, view 0 (image 1) maps to index 1.
    const auto at = std::find(registered.begin(), registered.end(), static_cast<image_t>(k + 1));
    THROW_CHECK(at != registered.end());
    files.view_to_index[k] = static_cast<uint32_t>(at - registered.begin());
  }
  // The cloud in memory keeps plain view indices; only the visibility file holds translated ones.
  files.cloud = MakeSurveyCloud(survey, cloud_options);
  WriteSurveyCloud(files.cloud, files.view_to_index, files.dense_ply);
  return files;
}

}  // namespace sfmkit
