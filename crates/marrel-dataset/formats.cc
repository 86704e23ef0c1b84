/*
 * Turns the output of an SFMKIT reconstruction into training views, optional evaluation views and
 * optional starting splats. LoadDataset settles which model files to read, either given ones or
 * the best it finds, and LoadSparseModel reads them in two jobs on one actor thread: cameras and
 * images become views, points become splats. A starting PLY then takes the place of the point
 * splats, and ApplyUnitsPerMeter rescales the whole at the end. A missing image or a non-finite
 * camera costs one view and leaves a message, while an unknown camera ID or an unsupported lens
 * model fails the load.
 */
#include "crates/marrel-dataset/formats.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "crates/marrel-async/actor.h"
#include "crates/marrel-error/text.h"
#include "crates/marrel-serde/ply_rows.h"
#include "crates/sfmkit-reader/parse_field.h"
#include "platform/log/log.h"

namespace marrel::dataset {
namespace fs = std::filesystem;
using sfmkit_reader::CameraModel;

namespace {

constexpr const char* kSfmkitTarget = "marrel_dataset::formats::sfmkit";
constexpr const char* kFormatsTarget = "marrel_dataset::formats";

// The extension of a path's file name, letter case kept.
std::optional<std::string_view> Extension(const fs::path& path, std::string& name_storage) {
  // The result is a view, so the caller provides the string it points into and must keep that
  // string alive while using the result.
  name_storage = path.filename().native();
  return vfs::NameExtension(name_storage);
}

// The comparison is exact, so a name ending in ".BIN" counts as text wherever this picks the
// format.
bool HasBinExtension(const fs::path& path) {
  std::string name;
  const auto ext = Extension(path, name);
  return ext && *ext == "bin";
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast matters for bytes above 127, as in UTF-8 names: std::tolower is undefined for
    // negative values other than EOF.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

DatasetError CantParse(const fs::path& folder, const fs::path& file, const IoError& error) {
  return FormatError::InvalidFormat(
      sfmkit_reader::FormatErrorValue(folder, file.native(), error).message);
}

// ---- View assembly ----

struct CameraValues {
  double fx, fy, cx, cy;
};

bool AllFinite(std::initializer_list<double> values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// Sorts the images by name, picks the wanted ones and joins each with its camera, image file and
// mask. The second part of the result holds one message per skipped image.
DatasetResult<std::pair<Dataset, std::vector<std::string>>> AssembleViews(
    const std::map<int32_t, sfmkit_reader::Camera>& cameras, std::vector<sfmkit_reader::Image> images,
    const std::shared_ptr<const vfs::MarrelVfs>& dataset_vfs, const LoadDatasetConfig& config) {
  // Subsampling and the evaluation split go by position, so sorting first makes the choice depend
  // on names and not on the order in the model file.
  std::stable_sort(images.begin(), images.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  platform::log::Info(kSfmkitTarget, "Loading {} images for sfmkit dataset", images.size());
  const uint64_t step = config.subsample_frames.value_or(1);
  const uint64_t limit = config.max_frames.value_or(UINT64_MAX);
  std::vector<std::string> skipped;
  std::vector<SceneView> views;
  uint64_t visited = 0;
  // Skipped images count towards the limit too, so max_frames bounds the images visited, not the
  // views returned. With ten images, a step of 3 and a limit of 2, images 0 and 3 are visited. The
  // step must be at least 1.
  for (uint64_t i = 0; i < images.size() && visited < limit; i += step, ++visited) {
    const sfmkit_reader::Image& image = images[i];
    auto found = cameras.find(image.camera_id);
    // Unlike a missing image file, this means the model contradicts itself, so the whole load
    // fails.
    if (found == cameras.end()) {
      return std::unexpected(FormatError::InvalidFormat(
          fmt::format("Image '{}' references camera ID {} which doesn't exist in camera data",
                      image.name, image.camera_id)));
    }
    const sfmkit_reader::Camera& camera = found->second;
    auto model = CameraModelFromId(camera);
    if (!model) return std::unexpected(model.error());
    const auto& info = sfmkit_reader::ModelInfo(camera.model);
    const double fx = camera.params[info.fx_index], fy = camera.params[info.fy_index];
    // The centre's y directly follows its x in the parameter list, so one index serves both.
    const double cx = camera.params[info.cx_index], cy = camera.params[info.cx_index + 1];
    const auto width = static_cast<uint32_t>(camera.width);
    const auto height = static_cast<uint32_t>(camera.height);
    ViewCamera view_camera;
    view_camera.model = *model;
    view_camera.fov_x = render::fov_from_focal(fx, width, *model);
    view_camera.fov_y = render::fov_from_focal(fy, height, *model);
    auto path = FindImagePath(*dataset_vfs, image.name);
    if (!path) {
      skipped.push_back(fmt::format("Skipped '{}': image file not found", image.name));
      continue;
    }
    auto mask = FindMaskPath(*dataset_vfs, *path);
    // The model stores world-to-camera poses, while a view holds the camera's own rotation and
    // position in the world.
    std::tie(view_camera.rotation, view_camera.position) = InvertPose(image.rotation, image.translation);
    // Stored as a fraction of the image size, so it holds at any resolution: cx 960 in a width of
    // 1920 gives 0.5.
    view_camera.center_uv = {static_cast<float>(cx) / static_cast<float>(camera.width),
                             static_cast<float>(cy) / static_cast<float>(camera.height)};
    const auto& r = view_camera.rotation;
    const auto& p = view_camera.position;
    // Checked on the derived values, which also catches bad input that surfaces through division,
    // such as a zero image width or a pose without an inverse.
    if (!AllFinite({view_camera.fov_x, view_camera.fov_y, view_camera.center_uv[0],
                    view_camera.center_uv[1], p[0], p[1], p[2], r[0], r[1], r[2], r[3]})) {
      skipped.push_back(fmt::format("Skipped '{}': camera contains nan or inf values", image.name));
      continue;
    }
    SceneView view;
    view.image.path = *path;
    view.image.mask = mask;
    view.image.vfs = dataset_vfs;
    view.image.width = width;
    view.image.height = height;
    view.image.max_resolution = config.max_resolution;
    view.image.resolution_scale = 1.0f;
    // An explicit setting wins; otherwise the presence of a mask file decides.
    view.image.alpha_mode =
        config.alpha_mode.value_or(mask ? AlphaMode::kMasked : AlphaMode::kTransparent);
    view.image.invert_masks = config.invert_masks;
    view.camera = view_camera;
    views.push_back(std::move(view));
  }
  // Split after skipping, so the evaluation stride counts usable views.
  auto [train, eval] = SplitEval(std::move(views), config.eval_split_every);
  return std::pair{DatasetFromViews(std::move(train), std::move(eval)), std::move(skipped)};
}

// Sets just positions and colours; log_scales is left alone, which is why ApplyUnitsPerMeter tests
// for it. The step must be at least 1, or the loop would not advance.
serde::SplatMessage InitialPoints(const std::vector<sfmkit_reader::Point3D>& points,
                                  const LoadDatasetConfig& config) {
  const size_t step = config.subsample_points.value_or(1);
  serde::SplatMessage message;
  std::vector<float> sh;
  for (size_t i = 0; i < points.size(); i += step) {
    const auto& point = points[i];
    message.data.means.insert(message.data.means.end(), point.position.begin(), point.position.end());
    // Inverts colour = 0.5 + kShC0 * coefficient. A byte of 255 becomes 0.5 / kShC0, and 0 becomes
    // -0.5 / kShC0.
    for (uint8_t c : point.color) sh.push_back((static_cast<float>(c) / 255.0f - 0.5f) / serde::kShC0);
  }
  message.data.sh_coeffs = std::move(sh);
  message.total_splats = static_cast<uint32_t>(message.data.num_splats());
  message.progress = 1.0f;
  platform::log::Info(kSfmkitTarget, "Starting from sfmkit points: {}", message.total_splats);
  return message;
}

using Job1Result = DatasetResult<std::pair<Dataset, std::vector<std::string>>>;
using Job2Result = DatasetResult<std::optional<serde::SplatMessage>>;

Job1Result RunCamerasAndImages(const ModelReadRequest& request) {
  // One flag serves both files, because LoadDataset pairs a binary cameras file with a binary
  // images file.
  const bool binary = request.cameras.filename() == "cameras.bin";
  auto cameras_in = request.model_vfs->OpenFile(request.cameras);
  if (!cameras_in) return std::unexpected(FormatError::Io(cameras_in.error()));
  auto cameras = sfmkit_reader::ReadCameras(**cameras_in, binary);
  if (!cameras) return std::unexpected(CantParse(request.folder, request.cameras, cameras.error()));
  // The cameras are parsed by now, so the file is let go before the next one is opened.
  cameras_in->reset();
  std::map<int32_t, sfmkit_reader::Camera> by_id;
  // If an ID occurs twice, the later camera replaces the earlier one.
  for (auto& camera : *cameras) by_id.insert_or_assign(camera.id, std::move(camera));
  auto images_in = request.model_vfs->OpenFile(request.images);
  if (!images_in) return std::unexpected(FormatError::Io(images_in.error()));
  auto images = sfmkit_reader::ReadImages(**images_in, binary, false);
  if (!images) return std::unexpected(CantParse(request.folder, request.images, images.error()));
  images_in->reset();
  return AssembleViews(by_id, std::move(*images), request.dataset_vfs, request.config);
}

Job2Result RunPoints(const ModelReadRequest& request) {
  if (!request.points) return std::optional<serde::SplatMessage>();
  // Gathers open and parse errors in one result, so both meet the same choice below: an error when
  // the points are required, no starting splats when they are not.
  auto read = [&]() -> IoResult<std::vector<sfmkit_reader::Point3D>> {
    auto in = request.model_vfs->OpenFile(*request.points);
    if (!in) return std::unexpected(in.error());
    return sfmkit_reader::ReadPoints3d(**in, HasBinExtension(*request.points), false);
  };
  auto points = read();
  if (!points) {
    if (request.points_required) {
      return std::unexpected(CantParse(request.folder, *request.points, points.error()));
    }
    return std::optional<serde::SplatMessage>();
  }
  // A points file without points starts training from random splats.
  if (points->empty()) return std::optional<serde::SplatMessage>();
  return std::optional<serde::SplatMessage>(InitialPoints(*points, request.config));
}

// ---- Model search ----

fs::path ImagesFileOf(const fs::path& cameras) {
  // Keeps the pair in one folder and one format: sparse/0/cameras.txt leads to
  // sparse/0/images.txt.
  return cameras.parent_path() / (HasBinExtension(cameras) ? "images.bin" : "images.txt");
}

// Picks the model with the most registered images when there are several. To count them it parses
// each candidate's images file in full, and candidates whose file can't be read drop out with a
// warning.
DatasetResult<fs::path> ChooseCameras(const vfs::MarrelVfs& vfs) {
  std::vector<fs::path> candidates = vfs.FilesEndingIn("cameras.bin");
  for (auto& path : vfs.FilesEndingIn("cameras.txt")) candidates.push_back(std::move(path));
  if (candidates.empty()) return std::unexpected(DatasetError::FormatNotSupported());
  // A lone candidate is returned without a look at its images file; if that is broken, the later
  // read reports the exact error.
  if (candidates.size() == 1) return candidates[0];
  std::optional<fs::path> best;
  uint64_t best_count = 0;
  for (const fs::path& candidate : candidates) {
    const fs::path folder = candidate.parent_path();
    auto count = [&]() -> IoResult<uint64_t> {
      auto in = vfs.OpenFile(ImagesFileOf(candidate));
      if (!in) return std::unexpected(in.error());
      auto images = sfmkit_reader::ReadImages(**in, HasBinExtension(candidate), false);
      if (!images) return std::unexpected(images.error());
      return images->size();
    }();
    if (!count) {
      platform::log::Warn(kSfmkitTarget, "Skipping sfmkit model '{}': can't read images",
                          PathText(folder));
      continue;
    }
    platform::log::Info(kSfmkitTarget, "Sfmkit model '{}' registered {} images", PathText(folder),
                        *count);
    // Ties go to the smaller path, so the result does not depend on the listing order. With 80
    // images each, sparse/0 beats sparse/1, and cameras.bin beats cameras.txt in the same folder.
    if (!best || *count > best_count || (*count == best_count && candidate < *best)) {
      best = candidate;
      best_count = *count;
    }
  }
  // No candidate was readable. Choosing one anyway lets the real read fail with its own message
  // instead of claiming that no model exists.
  if (!best) best = *std::min_element(candidates.begin(), candidates.end());
  platform::log::Info(kSfmkitTarget, "Selected sfmkit model '{}'", PathText(best->parent_path()));
  return *best;
}

// Takes a file from the chosen model's own folder, since points of another model would lie in a
// different coordinate frame. Text is tried before binary.
std::optional<fs::path> FindPointsFile(const vfs::MarrelVfs& vfs, const fs::path& folder) {
  for (const char* name : {"points3d.txt", "points3d.bin"}) {
    for (const fs::path& path : vfs.FilesEndingIn(name)) {
      if (path.parent_path() == folder) return path;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> ChooseInitPly(const vfs::MarrelVfs& vfs) {
  std::vector<fs::path> plys = vfs.FilesWithExtension("ply");
  if (plys.empty()) return std::nullopt;
  // Sorting settles both choices below: the first init.ply by path, or else the last PLY. Of
  // export_05000.ply and export_30000.ply the latter wins, but names compare as text, so
  // step_900.ply comes after step_7000.ply.
  std::sort(plys.begin(), plys.end());
  for (const fs::path& ply : plys) {
    if (ply.filename() == "init.ply") return ply;
  }
  return plys.back();
}

// Whether the PLY's header (within its first bytes) declares a vertex
// element without rows; such a file holds no starting splat.
bool DeclaresNoVertices(std::span<const uint8_t> head) {
  size_t length = 0;
  const auto header = serde::ply::ParseHeader(head, &length);
  // An unreadable header does not count as empty, which leaves the error to the full reader.
  if (!header) return false;
  for (const auto& element : header->elements) {
    if (element.name == "vertex") return element.count == 0;
  }
  return false;
}

// The initial splats of a PLY file; none when it declares no vertices.
DatasetResult<std::optional<serde::SplatMessage>> LoadInitPly(const vfs::MarrelVfs& vfs,
                                                              const fs::path& path,
                                                              const LoadDatasetConfig& config) {
  platform::log::Info(kFormatsTarget, "Using ply {} as initial point cloud.", PathText(path));
  auto reader = vfs.OpenFile(path);
  if (!reader) return std::unexpected(DatasetError::InitialPointCloud(reader.error()));
  std::vector<uint8_t> head(65536);
  size_t filled = 0;
  // A read may return fewer bytes than asked for, so this goes on until the buffer is full or the
  // file ends.
  while (filled < head.size()) {
    auto n = (*reader)->Read(std::span<uint8_t>(head).subspan(filled));
    if (!n) return std::unexpected(DatasetError::InitialPointCloud(n.error()));
    if (*n == 0) break;
    filled += *n;
  }
  // Cuts off the unread rest of the buffer, which would otherwise be replayed as file content.
  head.resize(filled);
  if (DeclaresNoVertices(head)) return std::optional<serde::SplatMessage>();
  // The file is already past the bytes in head, so they are put in front of it again for the splat
  // reader.
  serde::SplatPlyReader ply(vfs::MakeReplayReader(std::move(head), std::move(*reader)),
                            config.subsample_points, false);
  auto first = ply.Next();
  // Two layers to check: an empty optional means the reader ended without a splat message, and the
  // value inside may itself be an error. Just the first message is used.
  if (!first) {
    return std::unexpected(
        DatasetError::InitialPointCloud(InvalidDataError("Couldn't load single splat from ply")));
  }
  if (!*first) return std::unexpected(DatasetError::InitialPointCloud(first->error()));
  return std::optional<serde::SplatMessage>(std::move(**first));
}

// Whether the components of `path` from `from` up to its file name equal
// the trailing components of `folder`.
bool TrailingFoldersMatch(const std::vector<std::string>& mask_parts, size_t from,
                          const fs::path& folder) {
  std::vector<std::string> folder_parts;
  for (const auto& part : folder) folder_parts.push_back(part.native());
  // The number of folders between the masks folder and the file name. For masks/cam0/a.png with
  // from = 1 it is 3 - 1 - 1 = 1, so cam0 must be the last part of the image's folder. With none
  // in between, any folder matches. The caller keeps from at or below the index of the file name.
  const size_t wanted = mask_parts.size() - 1 - from;
  if (wanted > folder_parts.size()) return false;
  for (size_t k = 0; k < wanted; ++k) {
    if (mask_parts[from + k] != folder_parts[folder_parts.size() - wanted + k]) return false;
  }
  return true;
}

}  // namespace

// ---- Errors ----

std::string FormatError::Text() const {
  switch (kind_) {
    case Kind::kIo: return "I/O error while loading dataset: " + detail_;
    case Kind::kInvalidCamera: return "Error decoding camera parameters: " + detail_;
    case Kind::kInvalidFormat: return "Error when decoding format: " + detail_;
    case Kind::kPlyError: return "Error loading splat data: " + detail_;
    case Kind::kImageError: return "Error loading image in data: " + detail_;
  }
  return detail_;
}

// Lists the causes from the outermost to the root. The kinds that read io_ rely on it being set.
std::vector<std::string> FormatError::Causes() const {
  switch (kind_) {
    case Kind::kIo:
    case Kind::kImageError: return {io_->message()};
    case Kind::kPlyError: return {detail_, io_->message()};
    default: return {};
  }
}

std::string DatasetError::Text() const {
  switch (kind_) {
    case Kind::kFormat: return format_->Text();
    case Kind::kInitialPointCloud:
      return "Failed to load initial point cloud: Error while deserializing ply: " + io_->message();
    case Kind::kFormatNotSupported:
      return "No SFMKIT model found: expected cameras.bin/.txt and images.bin/.txt (e.g. in sparse/0)";
    case Kind::kModelDir: return fmt::format("Model folder {}: {}", PathText(dir_), problem_);
  }
  return {};
}

std::vector<std::string> DatasetError::Causes() const {
  switch (kind_) {
    case Kind::kFormat: return format_->Causes();
    case Kind::kInitialPointCloud: return {"Error while deserializing ply: " + io_->message(), io_->message()};
    default: return {};
  }
}

Error DatasetError::ToError() const {
  const std::vector<std::string> causes = Causes();
  if (causes.empty()) return Error(Text());
  // Builds the chain from the inside out. With causes A and B, B becomes the root, A wraps it and
  // Text() ends up outermost.
  Error error(causes.back());
  for (size_t i = causes.size() - 1; i-- > 0;) error = std::move(error).Context(causes[i]);
  return std::move(error).Context(Text());
}

// ---- Pieces ----

DatasetResult<render::RenderCameraModel> CameraModelFromId(const sfmkit_reader::Camera& camera) {
  // The lens terms start at index 3 or 4, depending on the model. Indices are not checked here, so
  // the camera must carry as many parameters as its model calls for.
  const std::vector<double>& p = camera.params;
  auto f = [&](size_t i) { return static_cast<float>(p[i]); };
  // Terms that a model lacks keep the values BrownParams starts with.
  render::BrownParams b;
  switch (camera.model) {
    case CameraModel::kSimplePinhole:
    case CameraModel::kPinhole: return render::PinholeModel{};
    case CameraModel::kSimpleRadial: b.k1 = f(3); return b;
    case CameraModel::kRadial: b.k1 = f(3), b.k2 = f(4); return b;
    case CameraModel::kOpenCv: b.k1 = f(4), b.k2 = f(5), b.p1 = f(6), b.p2 = f(7); return b;
    case CameraModel::kFullOpenCv:
      b.k1 = f(4), b.k2 = f(5), b.p1 = f(6), b.p2 = f(7), b.k3 = f(8);
      b.q1 = f(9), b.q2 = f(10), b.q3 = f(11);
      return b;
    case CameraModel::kFov:
    case CameraModel::kSphereCamera:
      return std::unexpected(FormatError::InvalidCamera(
          fmt::format("camera {} uses the {} model, which is not supported", camera.id,
                      sfmkit_reader::ModelInfo(camera.model).name)));
    case CameraModel::kOpenCvDrone:
      b.k1 = f(4), b.k2 = f(5), b.p1 = f(6), b.p2 = f(7), b.k3 = f(8);
      return b;
    case CameraModel::kOpenCvFrame:
      b.k1 = f(4), b.k2 = f(5), b.p1 = f(6), b.p2 = f(7), b.k3 = f(8), b.k4 = f(9);
      return b;
    case CameraModel::kRadialExtended: b.k1 = f(3), b.k2 = f(4), b.k3 = f(5); return b;
    // Here k3 comes before p1 and p2, whereas in the OpenCV family it follows them; the index
    // order can't be shared.
    case CameraModel::kFrameBrown:
      b.k1 = f(3), b.k2 = f(4), b.k3 = f(5), b.p1 = f(6), b.p2 = f(7);
      return b;
    case CameraModel::kFrameBrownFull:
      b.k1 = f(3), b.k2 = f(4), b.k3 = f(5), b.p1 = f(6), b.p2 = f(7), b.k4 = f(8);
      return b;
    case CameraModel::kScaramuzza: {
      // The parameters can be rejected here, and AssembleViews then fails the whole load.
      auto params = render::make_scaramuzza_params(f(3), f(4), f(5), f(6), f(7), f(8));
      if (!params) {
        return std::unexpected(FormatError::InvalidCamera(fmt::format(
            "camera {} has SCARAMUZZA parameters that don't describe a lens", camera.id)));
      }
      return *params;
    }
  }
  return render::PinholeModel{};
}

// Matches by the end of the path, so a name from the model is found below whatever folder holds
// the images. Paths with a masks folder are passed over, since a mask may bear the same name as
// its image. The smallest path wins.
std::optional<fs::path> FindImagePath(const vfs::MarrelVfs& vfs, std::string_view name) {
  std::optional<fs::path> best;
  for (const fs::path& path : vfs.FilesEndingIn(name)) {
    if (std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part == "masks"; }))
      continue;
    if (!best || path < *best) best = path;
  }
  return best;
}

std::optional<fs::path> FindMaskPath(const vfs::MarrelVfs& vfs, const fs::path& image) {
  const std::string name = image.filename().native();
  const std::string stem(vfs::NameStem(name));
  const std::string mask_stem = stem + ".mask";
  const fs::path folder = image.parent_path();
  std::optional<fs::path> best;
  for (const fs::path& path : vfs.Files()) {
    const std::string file = path.filename().native();
    const std::string_view file_stem = vfs::NameStem(file);
    if (!EqualsIgnoringAsciiCase(file_stem, name) && !EqualsIgnoringAsciiCase(file_stem, stem) &&
        !EqualsIgnoringAsciiCase(file_stem, mask_stem)) {
      continue;
    }
    std::vector<std::string> parts;
    for (const auto& part : path) parts.push_back(part.native());
    size_t masks = parts.size();
    // Stops before the last part, so a file that is itself called masks does not count as the
    // folder. The first such folder is the one used.
    for (size_t k = 0; k + 1 < parts.size(); ++k) {
      if (EqualsIgnoringAsciiCase(parts[k], "masks")) {
        masks = k;
        break;
      }
    }
    if (masks == parts.size() || !TrailingFoldersMatch(parts, masks + 1, folder)) continue;
    if (!best || path < *best) best = path;
  }
  return best;
}

// Sends views 0, n, 2n and so on to evaluation and the rest to training; with n = 8 these are 0,
// 8, 16. An n of 1 leaves nothing to train on, which LoadDataset reports as an error. n must not
// be zero, as it is a divisor.
std::pair<std::vector<SceneView>, std::vector<SceneView>> SplitEval(
    std::vector<SceneView> views, std::optional<uint64_t> eval_split_every) {
  if (!eval_split_every) return {std::move(views), {}};
  std::vector<SceneView> train, eval;
  for (size_t i = 0; i < views.size(); ++i) {
    (i % *eval_split_every == 0 ? eval : train).push_back(std::move(views[i]));
  }
  return {std::move(train), std::move(eval)};
}

Dataset DatasetFromViews(std::vector<SceneView> train, std::vector<SceneView> eval) {
  Dataset dataset{Scene(std::move(train)), std::nullopt};
  // An empty split stays nullopt, so a present eval scene has at least one view.
  if (!eval.empty()) dataset.eval = Scene(std::move(eval));
  return dataset;
}

DatasetResult<DatasetLoad> ApplyUnitsPerMeter(DatasetLoad load, float u) {
  // Written as a negated comparison so that NaN, for which u > 0 is false, is refused as well.
  if (!(u > 0) || !std::isfinite(u)) {
    const std::string shown = std::isnan(u) ? "NaN" : fmt::format("{}", u);
    return std::unexpected(FormatError::InvalidFormat(
        fmt::format("units_per_meter must be a positive number, got {}", shown)));
  }
  if (u == 1.0f) return load;
  // Lengths shrink by the number of units in a metre: at u = 100 a position of 250 becomes 2.5.
  // Rotations and fields of view do not depend on scale and stay as they are.
  const float s = 1.0f / u;
  auto rescale = [s](const Scene& scene) {
    std::vector<SceneView> views = scene.views();
    for (SceneView& view : views)
      for (float& v : view.camera.position) v *= s;
    return Scene(std::move(views));
  };
  load.dataset.train = rescale(load.dataset.train);
  if (load.dataset.eval) load.dataset.eval = rescale(*load.dataset.eval);
  if (load.init) {
    for (float& v : load.init->data.means) v *= s;
    if (load.init->data.log_scales) {
      // Scales are stored as logarithms, so multiplying by s becomes adding ln(s), about -4.6 for
      // u = 100.
      const float ln = std::log(s);
      for (float& v : *load.init->data.log_scales) v += ln;
    }
  }
  return load;
}

// Turns a world-to-camera pose into the camera's rotation and position in the world. Quaternions
// are ordered x, y, z, w on both sides. With the identity rotation and t = (1, 2, 3) the position
// is (-1, -2, -3).
std::pair<std::array<float, 4>, std::array<float, 3>> InvertPose(
    const std::array<float, 4>& q, const std::array<float, 3>& t) {
  const float x = q[0], y = q[1], z = q[2], w = q[3];
  // R for p_camera = R·p_world + t, rows r[0..2].
  const float r[3][3] = {
      {1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
      {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
      {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)},
  };
  const float det = r[0][0] * (r[1][1] * r[2][2] - r[1][2] * r[2][1]) -
                    r[0][1] * (r[1][0] * r[2][2] - r[1][2] * r[2][0]) +
                    r[0][2] * (r[1][0] * r[2][1] - r[1][1] * r[2][0]);
  // A transpose would do for a pure rotation, but a quaternion that is not of unit length gives a
  // matrix that isn't one. A zero determinant leads to non-finite values, and AssembleViews then
  // skips the view.
  float m[3][3];  // the general inverse
  m[0][0] = (r[1][1] * r[2][2] - r[1][2] * r[2][1]) / det;
  m[0][1] = (r[0][2] * r[2][1] - r[0][1] * r[2][2]) / det;
  m[0][2] = (r[0][1] * r[1][2] - r[0][2] * r[1][1]) / det;
  m[1][0] = (r[1][2] * r[2][0] - r[1][0] * r[2][2]) / det;
  m[1][1] = (r[0][0] * r[2][2] - r[0][2] * r[2][0]) / det;
  m[1][2] = (r[0][2] * r[1][0] - r[0][0] * r[1][2]) / det;
  m[2][0] = (r[1][0] * r[2][1] - r[1][1] * r[2][0]) / det;
  m[2][1] = (r[0][1] * r[2][0] - r[0][0] * r[2][1]) / det;
  m[2][2] = (r[0][0] * r[1][1] - r[0][1] * r[1][0]) / det;
  std::array<float, 3> position{};
  // Solves R·p + t = 0 for p. This needs the true inverse, so it must come before the columns are
  // normalised.
  for (int i = 0; i < 3; ++i) position[i] = -(m[i][0] * t[0] + m[i][1] * t[1] + m[i][2] * t[2]);
  // Columns normalised; the first takes the sign of the determinant.
  const float inv_det = 1.0f / det;
  for (int c = 0; c < 3; ++c) {
    float length = std::sqrt(m[0][c] * m[0][c] + m[1][c] * m[1][c] + m[2][c] * m[2][c]);
    if (c == 0 && inv_det < 0) length = -length;
    for (int row = 0; row < 3; ++row) m[row][c] /= length;
  }
  std::array<float, 4> out{};
  // The four branches pick a quaternion component that is large enough to divide by: the value
  // under the root is at least 1 in each, so the component is at least 0.5. The identity takes the
  // last one, with qw = 0.5 * sqrt(4) = 1 and the other three 0.
  if (m[2][2] <= 0) {
    const float dif10 = m[1][1] - m[0][0];
    if (dif10 <= 0) {
      const float qx = 0.5f * std::sqrt(1 - m[2][2] - dif10);
      const float k = 0.25f / qx;
      out = {qx, (m[0][1] + m[1][0]) * k, (m[0][2] + m[2][0]) * k, (m[2][1] - m[1][2]) * k};
    } else {
      const float qy = 0.5f * std::sqrt(1 - m[2][2] + dif10);
      const float k = 0.25f / qy;
      out = {(m[0][1] + m[1][0]) * k, qy, (m[1][2] + m[2][1]) * k, (m[0][2] - m[2][0]) * k};
    }
  } else {
    const float sum10 = m[1][1] + m[0][0];
    if (sum10 <= 0) {
      const float qz = 0.5f * std::sqrt(1 + m[2][2] - sum10);
      const float k = 0.25f / qz;
      out = {(m[0][2] + m[2][0]) * k, (m[1][2] + m[2][1]) * k, qz, (m[1][0] - m[0][1]) * k};
    } else {
      const float qw = 0.5f * std::sqrt(1 + m[2][2] + sum10);
      const float k = 0.25f / qw;
      out = {(m[2][1] - m[1][2]) * k, (m[0][2] - m[2][0]) * k, (m[1][0] - m[0][1]) * k, qw};
    }
  }
  return {out, position};
}

// ---- Loading ----

DatasetResult<SparseModelLoad> LoadSparseModel(ModelReadRequest request) {
  platform::log::Info(kSfmkitTarget, "Parsing sfmkit camera info");
  // Starting values, replaced once the jobs have been awaited.
  Job1Result views = std::unexpected(DatasetError::FormatNotSupported());
  Job2Result points = std::optional<serde::SplatMessage>();
  {
    // The handle stays until both jobs are done: queued jobs end with it.
    const async::Actor loader = async::SpawnActorThread("sfmkit-loader");
    // The jobs hold their own copies of the request. If the first await rethrows a fault, this
    // function is left while the second job may still be running.
    auto job1 = loader.Run([request] { return RunCamerasAndImages(request); });
    auto job2 = loader.Run([request] { return RunPoints(request); });
    views = job1.Await();
    points = job2.Await();
  }
  // When both jobs fail, the camera and image error is the one reported.
  if (!views) return std::unexpected(views.error());
  if (!points) return std::unexpected(points.error());
  return SparseModelLoad{std::move(views->first), std::move(views->second), std::move(*points)};
}

// Reads the model first, then the optional starting PLY, then applies the unit scale. With an
// explicit model, the model files come from that model's vfs, while images and masks are still
// looked up in the dataset's.
DatasetResult<DatasetLoad> LoadDataset(std::shared_ptr<const vfs::MarrelVfs> vfs,
                                       const LoadDatasetConfig& config,
                                       const std::optional<ExplicitModel>& explicit_model) {
  ModelReadRequest request;
  request.dataset_vfs = vfs;
  request.config = config;
  if (explicit_model) {
    platform::log::Info(kSfmkitTarget, "Loading sfmkit model from {}", PathText(explicit_model->folder));
    request.folder = explicit_model->folder;
    request.cameras = "cameras.bin";
    request.images = "images.bin";
    request.points = "points3D.bin";
    request.model_vfs = explicit_model->vfs;
    // Someone who names a model expects its points, so failing to read them is an error here; in a
    // searched dataset it just means no starting splats.
    request.points_required = true;
  } else {
    platform::log::Info(kSfmkitTarget, "Loading sfmkit dataset");
    auto cameras = ChooseCameras(*vfs);
    if (!cameras) return std::unexpected(cameras.error());
    request.cameras = *cameras;
    request.images = ImagesFileOf(*cameras);
    request.points = FindPointsFile(*vfs, cameras->parent_path());
    request.model_vfs = vfs;
  }
  auto model = LoadSparseModel(std::move(request));
  if (!model) return std::unexpected(model.error());
  DatasetLoad load{std::move(model->skipped), std::move(model->init), std::move(model->dataset)};

  std::optional<fs::path> ply;
  // Borrowed pointer; the shared pointers in the arguments keep the vfs alive for the whole call.
  const vfs::MarrelVfs* ply_vfs = vfs.get();
  if (explicit_model) {
    if (explicit_model->init_ply) ply = explicit_model->folder / *explicit_model->init_ply;
    ply_vfs = explicit_model->vfs.get();
  } else {
    ply = ChooseInitPly(*vfs);
  }
  // Tested before the PLY is read, so a dataset without training views fails early.
  if (load.dataset.train.empty()) {
    return std::unexpected(FormatError::InvalidFormat(
        "dataset contains no usable training views (all images missing or filtered out)"));
  }
  if (ply) {
    auto splats = LoadInitPly(*ply_vfs, *ply, config);
    if (!splats) return std::unexpected(splats.error());
    // A starting PLY without rows counts as none.
    load.init = std::move(*splats);
  }
  // Comes last so that cameras and splats, from points or PLY alike, are scaled together exactly
  // once.
  return ApplyUnitsPerMeter(std::move(load), config.units_per_meter);
}

}  // namespace marrel::dataset
