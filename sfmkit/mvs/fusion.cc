/*
 * Turns per-image depth and normal maps into a fused point cloud, saves it with its visibility
 * lists, and can delete the maps afterwards. Run prepares matrices, sizes and consumed flags for
 * the images, then hands bands of rows to a thread pool, one image at a time; a band starts a
 * traversal at each pixel still unconsumed. That setup must be finished before the pool starts,
 * because workers read it without locks. Between images, with no band running, Run marks the image
 * as fused and picks the next one. At the end it joins the workers' separate result lists.
 */
#include "sfmkit/mvs/fusion.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <exception>
#include <fstream>
#include <future>
#include <system_error>

#include <glog/logging.h>

#include "sfmkit/math/percentile.h"
#include "sfmkit/util/file.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"
#include "sfmkit/util/threading.h"
#include "sfmkit/util/timer.h"

namespace sfmkit::mvs {
namespace {

namespace fs = std::filesystem;

// Rows per pool task. A map of height 25 gives bands starting at 0, 10 and 20, the last one
// holding 5 rows.
constexpr int kRowStride = 10;

template <typename T>
double Median(const std::vector<T>& values) {
  // The values are copied to double, so the caller's list keeps its order and byte colours can
  // yield a fractional median.
  return Percentile(std::vector<double>(values.begin(), values.end()), 50);
}

uint8_t RoundToByte(double value) {
  // Clamping comes before the cast because converting an out-of-range double to uint8_t is
  // undefined. Halves round away from zero, so 127.5 becomes 128.
  return static_cast<uint8_t>(std::clamp(std::round(value), 0.0, 255.0));
}

template <typename T>
void WriteLittleEndian(std::ostream& stream, T value) {
  // The bytes go out as they lie in memory, which is little-endian only on such a machine;
  // elsewhere the build stops here. Callers name T explicitly, as that fixes the width in the
  // file.
  static_assert(std::endian::native == std::endian::little);
  stream.write(reinterpret_cast<const char*>(&value), sizeof(T));
}

void RemoveQuietly(const fs::path& path) {
  // The error_code overload reports file-system errors without throwing, so cleanup inside a catch
  // block does not replace the exception being handled.
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

bool StereoFusionOptions::Check() const {
  CHECK_OPTION_GE(min_num_pixels, 0);
  // A minimum of 0 passes, so FuseFromSeed tests separately for a traversal that accepted nothing.
  // If both limits are 0, a traversal still accepts one pixel, since the upper limit is tested
  // after the pixel is added.
  CHECK_OPTION_LE(min_num_pixels, max_num_pixels);
  CHECK_OPTION_GT(max_traversal_depth, 0);
  CHECK_OPTION_GE(max_reproj_error, 0);
  CHECK_OPTION_GE(max_depth_error, 0);
  CHECK_OPTION_GE(max_normal_error, 0);
  // Must be positive because Run casts it to size_t, where a negative count would become huge.
  CHECK_OPTION_GT(check_num_images, 0);
  CHECK_OPTION_GT(cache_size, 0);
  return true;
}

void StereoFusionOptions::Print() const {
  // A path streams quoted with its backslashes doubled; a box corner as one
  // row with its coordinates padded to a common width.
  LOG(INFO) << "mask_path: " << mask_path;
  LOG(INFO) << "max_image_size: " << max_image_size;
  LOG(INFO) << "min_num_pixels: " << min_num_pixels;
  LOG(INFO) << "max_num_pixels: " << max_num_pixels;
  LOG(INFO) << "max_traversal_depth: " << max_traversal_depth;
  LOG(INFO) << "max_reproj_error: " << max_reproj_error;
  LOG(INFO) << "max_depth_error: " << max_depth_error;
  LOG(INFO) << "max_normal_error: " << max_normal_error;
  LOG(INFO) << "check_num_images: " << check_num_images;
  LOG(INFO) << "use_cache: " << use_cache;
  LOG(INFO) << "cache_size: " << cache_size;
  LOG(INFO) << "bbox_min: " << bounding_box.first.transpose();
  LOG(INFO) << "bbox_max: " << bounding_box.second.transpose();
}

// Run marks an image as fused before asking for the next, so an image is not returned twice and
// the loop ends. With neighbours {3, 1} of image 0, and 0 and 3 already fused, the result is 1.
// Neighbour indices must lie within the flag vectors, as they are used unchecked.
int SelectNextImage(const std::vector<std::vector<int>>& neighbour_lists,
                    const std::vector<char>& used_images, const std::vector<char>& fused_images,
                    const int prev_image_idx) {
  CHECK_EQ(used_images.size(), fused_images.size());
  const auto is_open = [&](int image_idx) {
    return used_images[static_cast<size_t>(image_idx)] &&
           !fused_images[static_cast<size_t>(image_idx)];
  };
  for (const int image_idx : neighbour_lists.at(static_cast<size_t>(prev_image_idx))) {
    if (is_open(image_idx)) return image_idx;
  }
  // Reached when the neighbours are used up; it picks up images that no neighbour list leads to.
  for (size_t image_idx = 0; image_idx < used_images.size(); ++image_idx) {
    if (is_open(static_cast<int>(image_idx))) return static_cast<int>(image_idx);
  }
  return -1;
}

// The limits are converted once into the form the inner loop compares: 2 pixels become a squared
// distance of 4, and 10 degrees become a cosine of about 0.985. This avoids a square root and an
// arccosine per candidate.
StereoFusion::StereoFusion(const StereoFusionOptions& options, const std::string& workspace_path)
    : options_(options),
      workspace_path_(workspace_path),
      squared_reproj_limit_(static_cast<float>(options.max_reproj_error * options.max_reproj_error)),
      min_normal_cosine_(
          static_cast<float>(std::cos(options.max_normal_error * 0.017453292519943295))) {
  THROW_CHECK(options_.Check());
}

void StereoFusion::Run() {
  Timer timer;
  timer.Start();
  fused_points_.clear();
  point_visibility_.clear();

  options_.Print();
  LOG(INFO) << "Reading workspace...";

  Workspace::Options workspace_options;
  workspace_options.cache_size = options_.cache_size;
  workspace_options.num_threads = options_.num_threads;
  workspace_options.max_image_size = options_.max_image_size;
  workspace_options.image_as_rgb = true;
  workspace_options.workspace_path = workspace_path_;
  workspace_options.input_type = "geometric";
  workspace_options.stereo_folder = "stereo";

  const fs::path stereo_path = fs::path(workspace_path_) / workspace_options.stereo_folder;
  VerifyStereoFormatVersion(stereo_path);
  const std::vector<std::string> image_names = ReadTextFileLines(stereo_path / "fusion.cfg");

  // Releases the maps held from an earlier run before a new workspace is read. An empty vector is
  // also what tells Data to fetch from the workspace.
  image_data_.clear();
  int num_workers = 1;
  if (options_.use_cache) {
    workspace_ = CachedWorkspace::Create(workspace_options);
  } else {
    workspace_ = std::make_unique<Workspace>(workspace_options);
    num_workers = GetEffectiveNumThreads(options_.num_threads);
  }
  const Model& model = workspace_->GetModel();
  // Used both to choose what to load and to choose what to fuse, so the two selections follow the
  // same rule.
  const auto has_inputs = [&](int image_idx) {
    return workspace_->HasBitmap(image_idx) && ExistsFile(workspace_->GetDepthMapPath(image_idx)) &&
           ExistsFile(workspace_->GetNormalMapPath(image_idx));
  };
  if (!options_.use_cache) {
    // Only images with all three inputs are loaded: the others are skipped
    // below with a warning instead of failing the load.
    std::vector<std::string> names_to_load;
    for (const std::string& image_name : image_names) {
      if (has_inputs(model.GetImageIdx(image_name))) names_to_load.push_back(image_name);
    }
    workspace_->Load(names_to_load);
  }

  // Stopping here leaves the results empty, as they were cleared at the start.
  if (CheckIfStopped()) {
    timer.PrintMinutes();
    return;
  }

  LOG(INFO) << "Reading configuration...";
  neighbour_lists_ =
      model.GetMaxOverlappingImages(static_cast<size_t>(options_.check_num_images), 0);

  const size_t num_images = model.images.size();
  // One slot per worker, indexed by the pool's thread index. The count must match the size of the
  // pool created below.
  worker_points_.assign(static_cast<size_t>(num_workers), {});
  worker_visibility_.assign(static_cast<size_t>(num_workers), {});
  traversals_.assign(static_cast<size_t>(num_workers), {});
  used_images_.assign(num_images, 0);
  fused_images_.assign(num_images, 0);
  // The masks are unique_ptrs and cannot be copied, so assign is not possible; clear and resize
  // leave null pointers. An image that is not used keeps its null mask, which is why the traversal
  // tests used_images_ before stepping into an image.
  visited_masks_.clear();
  visited_masks_.resize(num_images);
  map_sizes_.assign(num_images, {0, 0});
  colour_scales_.assign(num_images, {0.0f, 0.0f});
  projections_.assign(num_images, Eigen::Matrix<float, 3, 4, Eigen::RowMajor>::Zero());
  inverse_projections_.assign(num_images, Eigen::Matrix<float, 3, 4, Eigen::RowMajor>::Zero());
  inverse_rotations_.assign(num_images, Eigen::Matrix3f::Zero());
  if (!options_.use_cache) image_data_.assign(num_images, {});

  for (const std::string& image_name : image_names) {
    const int image_idx = model.GetImageIdx(image_name);
    const size_t idx = static_cast<size_t>(image_idx);
    if (!has_inputs(image_idx)) {
      LOG(WARNING) << FormatString("Ignoring image %s, because input does not exist.",
                                   image_name.c_str());
      continue;
    }
    ImageData data;
    // Read in both modes because the map's size drives the setup. With the cache, this reference
    // is dropped at the end of the iteration.
    data.depth_map = workspace_->GetDepthMap(image_idx);
    used_images_[idx] = 1;
    const int width = static_cast<int>(data.depth_map->GetWidth());
    const int height = static_cast<int>(data.depth_map->GetHeight());
    InitVisitedMask(image_idx, width, height);
    map_sizes_[idx] = {width, height};

    const Image& image = model.images[idx];
    // Map size over image size, for example 0.5 for a map 1000 wide and an image 2000 wide. The
    // same factors later lead from a map pixel back to the colour image.
    const float sx = static_cast<float>(width) / static_cast<float>(image.GetWidth());
    const float sy = static_cast<float>(height) / static_cast<float>(image.GetHeight());
    colour_scales_[idx] = {sx, sy};

    // The calibration of the map, with integer coordinates at pixel centres.
    float K[9];
    // Works on a copy, so the model's calibration stays unchanged. With a scale of 0.5, a
    // principal point at 1000 moves to 1000 * 0.5 - 0.5 = 499.5.
    std::memcpy(K, image.GetK(), sizeof(K));
    K[0] *= sx;
    K[2] = K[2] * sx - 0.5f;
    K[4] *= sy;
    K[5] = K[5] * sy - 0.5f;
    MakeProjectionMatrix(K, image.GetR(), image.GetT(), projections_[idx].data());
    MakeInverseProjectionMatrix(K, image.GetR(), image.GetT(), inverse_projections_[idx].data());
    // The inverse of a rotation is its transpose; it turns camera-frame normals into world-frame
    // ones.
    inverse_rotations_[idx] =
        Eigen::Map<const Eigen::Matrix<float, 3, 3, Eigen::RowMajor>>(image.GetR()).transpose();

    if (!options_.use_cache) {
      data.normal_map = workspace_->GetNormalMap(image_idx);
      data.bitmap = workspace_->GetBitmap(image_idx);
      // FuseFromSeed reads the normal map at an offset computed from the depth map's width,
      // without a bounds check, so the two must agree in size and have three values per pixel.
      THROW_CHECK(data.normal_map->GetWidth() == data.depth_map->GetWidth() &&
                  data.normal_map->GetHeight() == data.depth_map->GetHeight() &&
                  data.normal_map->GetDepth() == 3)
          << "The normal map of " << image_name << " does not match its depth map";
      image_data_[idx] = std::move(data);
    }
  }

  LOG(INFO) << FormatString("Starting fusion with %d threads", num_workers);
  thread_pool_ = std::make_unique<ThreadPool>(num_workers);

  size_t num_fused_images = 0;
  size_t total_num_points = 0;
  // Image 0 may be one that was skipped. Its size is then 0 by 0, so no band is queued, but it
  // still counts in the progress line and its neighbour list chooses the next image.
  int image_idx = num_images > 0 ? 0 : -1;
  while (image_idx >= 0) {
    // A stop takes effect between images; the points fused so far are still collected below.
    if (CheckIfStopped()) break;
    const auto [width, height] = map_sizes_[static_cast<size_t>(image_idx)];
    std::vector<std::future<void>> tasks;
    for (int row_start = 0; row_start < height; row_start += kRowStride) {
      tasks.push_back(thread_pool_->AddTask(&StereoFusion::FuseRowBand, this, image_idx, row_start,
                                          width, height));
    }
    thread_pool_->Wait();
    // Passes on an exception thrown in a band. As Wait came first, no other band is still using
    // the members while the stack unwinds.
    for (std::future<void>& task : tasks) task.get();

    ++num_fused_images;
    // Set only after the image's bands are done. Workers read these flags without synchronisation,
    // and until then a traversal may step back into this image from another one.
    fused_images_[static_cast<size_t>(image_idx)] = 1;
    total_num_points = 0;
    for (const std::vector<PlyPoint>& points : worker_points_) total_num_points += points.size();
    LOG(INFO) << "QUENDAR: "
              << FormatString("{\"current_image_fusing\": %zu, \"total_image_fusing\": %zu, "
                              "\"current_image_points_fused\": %zu}",
                              num_fused_images, num_images, total_num_points);
    image_idx = SelectNextImage(neighbour_lists_, used_images_, fused_images_, image_idx);
  }

  fused_points_.reserve(total_num_points);
  point_visibility_.reserve(total_num_points);
  // Points and visibility lists are joined in the same worker order, so entry k of one belongs to
  // entry k of the other.
  for (size_t worker = 0; worker < worker_points_.size(); ++worker) {
    fused_points_.insert(fused_points_.end(), worker_points_[worker].begin(),
                         worker_points_[worker].end());
    for (std::vector<int>& visibility : worker_visibility_[worker]) {
      point_visibility_.push_back(std::move(visibility));
    }
    worker_points_[worker].clear();
    worker_visibility_[worker].clear();
  }

  if (fused_points_.empty()) {
    LOG(WARNING) << "Could not fuse any points. This is likely caused by incorrect settings - "
                    "filtering must be enabled for the last call to patch match stereo.";
  }
  LOG(INFO) << "Number of fused points: " << fused_points_.size();
  timer.PrintMinutes();
  thread_pool_.reset();
}

void StereoFusion::InitVisitedMask(const int image_idx, const int width, const int height) {
  const size_t num_pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  auto& mask = visited_masks_[static_cast<size_t>(image_idx)];
  // The array form of make_unique zeroes the flags, so all pixels start unconsumed.
  mask = std::make_unique<std::atomic<uint8_t>[]>(num_pixels);
  if (options_.mask_path.empty()) return;

  const std::string& image_name = workspace_->GetModel().GetImageName(image_idx);
  // The suffix is appended to the full name: "a.jpg" looks for "a.jpg.png".
  fs::path mask_file = options_.mask_path / (image_name + ".png");
  std::string lower_name = image_name;
  StringToLower(&lower_name);
  if (!ExistsFile(mask_file) && HasFileExtension(lower_name, ".png")) {
    mask_file = options_.mask_path / image_name;
  }
  Bitmap bitmap;
  // Without a readable mask the flags stay zero and the whole image takes part.
  if (!ExistsFile(mask_file) || !bitmap.Read(mask_file.string(), /*as_rgb=*/false)) return;
  bitmap.Rescale(width, height);
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      BitmapColor<uint8_t> colour;
      bitmap.GetPixel(col, row, &colour);
      // Only a value of exactly 0 after rescaling masks a pixel; a value of 1 leaves it usable.
      // Relaxed order is enough because the masks are filled before the pool is created.
      mask[static_cast<size_t>(row) * static_cast<size_t>(width) + static_cast<size_t>(col)]
          .store(colour.r == 0 ? 1 : 0, std::memory_order_relaxed);
    }
  }
}

void StereoFusion::FuseRowBand(const int image_idx, const int row_start, const int width,
                               const int height) {
  const int worker = thread_pool_->GetThreadIndex();
  const std::atomic<uint8_t>* mask = visited_masks_[static_cast<size_t>(image_idx)].get();
  const int row_end = std::min(row_start + kRowStride, height);
  for (int row = row_start; row < row_end; ++row) {
    for (int col = 0; col < width; ++col) {
      // Saves starting a traversal for pixels that earlier seeds have consumed. FuseFromSeed tests
      // the flag again, since it may change in between.
      if (mask[static_cast<size_t>(row) * static_cast<size_t>(width) + static_cast<size_t>(col)]
              .load(std::memory_order_relaxed) > 0) {
        continue;
      }
      FuseFromSeed(worker, image_idx, row, col);
    }
  }
}

// With the cache, the returned reference points to `scratch` and is valid until the next call with
// the same scratch; its shared pointers keep the maps alive meanwhile. The size check is repeated
// here because Run read only the depth map in that mode.
const StereoFusion::ImageData& StereoFusion::Data(const int image_idx, ImageData* scratch) {
  if (!image_data_.empty()) return image_data_[static_cast<size_t>(image_idx)];
  scratch->depth_map = workspace_->GetDepthMap(image_idx);
  scratch->normal_map = workspace_->GetNormalMap(image_idx);
  scratch->bitmap = workspace_->GetBitmap(image_idx);
  THROW_CHECK(scratch->normal_map->GetWidth() == scratch->depth_map->GetWidth() &&
              scratch->normal_map->GetHeight() == scratch->depth_map->GetHeight() &&
              scratch->normal_map->GetDepth() == 3)
      << "The normal map of image " << image_idx << " does not match its depth map";
  return *scratch;
}

// Grows one point from a seed pixel using an explicit stack, last in first out, so chains are
// followed depth first. Candidates are tested when popped, not when pushed, so the same pixel may
// sit on the stack several times. A pixel that fails a test against this seed stays unconsumed and
// can join another point.
void StereoFusion::FuseFromSeed(const int worker, const int image_idx, const int row,
                                const int col) {
  // The worker's lists, emptied but keeping their room from seed to seed.
  Traversal& traversal = traversals_[static_cast<size_t>(worker)];
  traversal.Clear();
  std::vector<FusionCandidate>& stack = traversal.stack;
  std::vector<float>& xs = traversal.xs;
  std::vector<float>& ys = traversal.ys;
  std::vector<float>& zs = traversal.zs;
  std::vector<float>& nxs = traversal.nxs;
  std::vector<float>& nys = traversal.nys;
  std::vector<float>& nzs = traversal.nzs;
  std::vector<uint8_t>& reds = traversal.reds;
  std::vector<uint8_t>& greens = traversal.greens;
  std::vector<uint8_t>& blues = traversal.blues;
  std::vector<int>& images = traversal.images;
  stack.push_back({image_idx, row, col, 0});
  Eigen::Vector4f reference_point = Eigen::Vector4f::Zero();
  Eigen::Vector3f reference_normal = Eigen::Vector3f::Zero();
  const size_t max_num_pixels = static_cast<size_t>(options_.max_num_pixels);
  const auto& [box_min, box_max] = options_.bounding_box;

  ImageData scratch;
  while (!stack.empty()) {
    const FusionCandidate candidate = stack.back();
    stack.pop_back();
    const int i = candidate.image_idx;
    const size_t idx = static_cast<size_t>(i);
    const int r = candidate.row;
    const int c = candidate.col;
    const int t = candidate.traversal_depth;
    const int width = map_sizes_[idx].first;
    const size_t pixel = static_cast<size_t>(r) * static_cast<size_t>(width) + static_cast<size_t>(c);

    std::atomic<uint8_t>& visited = visited_masks_[idx][pixel];
    if (visited.load(std::memory_order_relaxed) > 0) continue;

    const ImageData& data = Data(i, &scratch);
    const float depth = data.depth_map->GetData()[pixel];
    if (depth <= 0) continue;

    // Candidates are compared with the seed, not with the pixel that led to them, so small
    // deviations cannot add up along a chain.
    if (t > 0) {
      const Eigen::Vector3f proj = projections_[idx] * reference_point;
      // Rejects points behind or almost at the camera before the division below. The negated form
      // also rejects NaN.
      if (!(proj.z() > 1e-6f)) continue;
      // Relative to the candidate's own depth: for a measured 10 and a projected 10.05 the error
      // is 0.005, which passes a limit of 0.01, while 10.2 gives 0.02 and fails.
      if (std::abs((proj.z() - depth) / depth) > options_.max_depth_error) continue;
      const float du = proj.x() / proj.z() - static_cast<float>(c);
      const float dv = proj.y() / proj.z() - static_cast<float>(r);
      // With a limit of 2 pixels, offsets of 1.5 and 1.5 give 4.5, more than 4, so the candidate
      // is rejected.
      if (du * du + dv * dv > squared_reproj_limit_) continue;
    }

    // Normals are stored as three consecutive floats per pixel: row 1, column 2 of a map 100 wide
    // is pixel 102, whose normal starts at 306.
    const float* normal_values = data.normal_map->GetData().data() + 3 * pixel;
    const Eigen::Vector3f normal =
        inverse_rotations_[idx] *
        Eigen::Vector3f(normal_values[0], normal_values[1], normal_values[2]);
    // A larger angle means a smaller cosine. The dot product equals the cosine only for normals of
    // unit length.
    if (t > 0 && min_normal_cosine_ > reference_normal.dot(normal)) continue;

    // Multiplying column and row by the depth undoes the perspective division, so projecting this
    // point again gives back (c, r) at that depth.
    const Eigen::Vector3f point =
        inverse_projections_[idx] *
        Eigen::Vector4f(static_cast<float>(c) * depth, static_cast<float>(r) * depth, depth, 1);

    BitmapColor<uint8_t> colour;
    const auto [sx, sy] = colour_scales_[idx];
    // Goes through pixel centres: column 3 at a scale of 0.5 gives 3.5 / 0.5 - 0.5 = 6.5, rounded
    // to 7. A position the bitmap does not cover gets the default colour and still counts in the
    // median.
    const int x = static_cast<int>(std::round((static_cast<float>(c) + 0.5f) / sx - 0.5f));
    const int y = static_cast<int>(std::round((static_cast<float>(r) + 0.5f) / sy - 0.5f));
    if (!data.bitmap->GetPixel(x, y, &colour)) colour = {};

    // Set before the box test, so a pixel outside the box is consumed as well. If that pixel is
    // the seed, the stack is empty and no point results.
    visited.store(1, std::memory_order_relaxed);

    if ((point.array() < box_min.array()).any() || (point.array() > box_max.array()).any()) {
      continue;
    }

    xs.push_back(point.x());
    ys.push_back(point.y());
    zs.push_back(point.z());
    nxs.push_back(normal.x());
    nys.push_back(normal.y());
    nzs.push_back(normal.z());
    reds.push_back(colour.r);
    greens.push_back(colour.g);
    blues.push_back(colour.b);
    if (std::find(images.begin(), images.end(), i) == images.end()) images.push_back(i);

    // Only an accepted seed pushes candidates, so the reference is set before any candidate with t
    // > 0 is compared with it.
    if (t == 0) {
      reference_point << point, 1;
      reference_normal = normal;
    }

    // Leaves the loop but still makes the point. Candidates left on the stack are dropped by Clear
    // at the next seed.
    if (xs.size() >= max_num_pixels) break;

    // With a max_traversal_depth of 3, t runs from 0 to 2; with 1, only the seed itself is
    // accepted.
    if (t < options_.max_traversal_depth - 1) {
      // The next pixel is found from this pixel's own world point, though it is then judged
      // against the seed's.
      const Eigen::Vector4f homogeneous(point.x(), point.y(), point.z(), 1);
      for (const int j : neighbour_lists_[idx]) {
        const size_t jdx = static_cast<size_t>(j);
        if (!used_images_[jdx] || fused_images_[jdx]) continue;
        const Eigen::Vector3f proj = projections_[jdx] * homogeneous;
        if (!(proj.z() > 1e-6f)) continue;
        // Compared as floats first, so that no far-off value is cast.
        const float col_j = std::round(proj.x() / proj.z());
        const float row_j = std::round(proj.y() / proj.z());
        // In a map 100 wide, 99.4 rounds to column 99 and is kept, while 99.5 rounds to 100 and is
        // dropped. NaN fails these comparisons too.
        if (col_j >= 0 && col_j < static_cast<float>(map_sizes_[jdx].first) && row_j >= 0 &&
            row_j < static_cast<float>(map_sizes_[jdx].second)) {
          stack.push_back({j, static_cast<int>(row_j), static_cast<int>(col_j), t + 1});
        }
      }
    }
  }

  // The empty test matters when min_num_pixels is 0. Pixels accepted by a traversal that ends here
  // stay consumed.
  if (xs.empty() || xs.size() < static_cast<size_t>(options_.min_num_pixels)) return;

  const float nx = static_cast<float>(Median(nxs));
  const float ny = static_cast<float>(Median(nys));
  const float nz = static_cast<float>(Median(nzs));
  const float length = std::sqrt(nz * nz + ny * ny + nx * nx);
  // Medians are taken per coordinate, so they can cancel out: (1,0,0), (0,1,0) and (0,0,1) give
  // (0,0,0) if the angle limit admits them. Dividing by such a length would yield unusable
  // normals.
  if (length < FLT_EPSILON) return;

  PlyPoint fused;
  fused.x = static_cast<float>(Median(xs));
  fused.y = static_cast<float>(Median(ys));
  fused.z = static_cast<float>(Median(zs));
  fused.nx = nx / length;
  fused.ny = ny / length;
  fused.nz = nz / length;
  fused.r = RoundToByte(Median(reds));
  fused.g = RoundToByte(Median(greens));
  fused.b = RoundToByte(Median(blues));
  worker_points_[static_cast<size_t>(worker)].push_back(fused);
  // Pushed together with the point to keep both lists aligned. The list is copied, not moved,
  // because the traversal reuses its buffer.
  worker_visibility_[static_cast<size_t>(worker)].push_back(images);
}

void WritePointsVisibility(const fs::path& path, const std::vector<std::vector<int>>& visibility) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  THROW_CHECK_FILE_OPEN(file, path);
  // One point seen in images 4 and 7 gives 8 bytes for the count, 4 for its list length and 8 for
  // the indices, 20 in all.
  WriteLittleEndian<uint64_t>(file, visibility.size());
  for (const std::vector<int>& images : visibility) {
    WriteLittleEndian<uint32_t>(file, static_cast<uint32_t>(images.size()));
    for (const int image_idx : images) WriteLittleEndian<uint32_t>(file, static_cast<uint32_t>(image_idx));
  }
  // Closing flushes the buffer, so a late write error, such as a full disk, shows up in the test
  // that follows.
  file.close();
  if (file.fail()) THROW_ERROR() << "Failed to write " << path;
}

void WriteFusedPointsAndVisibility(const fs::path& ply_path, const std::vector<PlyPoint>& points,
                                   const std::vector<std::vector<int>>& visibility) {
  // Checked before any file is touched, as readers pair points and lists by position alone.
  THROW_CHECK_EQ(points.size(), visibility.size());
  const fs::path vis_path = ply_path.string() + ".vis";
  CheckNotExistingDir(ply_path);
  CheckNotExistingDir(vis_path);
  const fs::path ply_tmp = MakeTempPath(ply_path);
  const fs::path vis_tmp = MakeTempPath(vis_path);
  try {
    WritePlyPoints(ply_tmp, points, /*write_normals=*/true);
    WritePointsVisibility(vis_tmp, visibility);
    ReplaceFileAtomically(vis_path, vis_tmp);
    ReplaceFileAtomically(ply_path, ply_tmp);
  } catch (...) {
    // A temporary that was already moved into place is simply not found here.
    RemoveQuietly(ply_tmp);
    RemoveQuietly(vis_tmp);
    throw;
  }
}

uint64_t CleanupStereoMaps(const fs::path& workspace_path) {
  uint64_t num_freed_bytes = 0;
  for (const char* folder : {"depth_maps", "normal_maps", "consistency_graphs"}) {
    const fs::path folder_path = workspace_path / "stereo" / folder;
    std::error_code error;
    // A missing folder is not an error: it is skipped and adds nothing to the total.
    if (!fs::is_directory(fs::status(folder_path, error)) || error) continue;
    fs::directory_iterator it(folder_path, error);
    if (error) continue;
    // increment reports through `error` where ++ would throw. A failure ends the loop and is
    // raised after it.
    for (; it != fs::directory_iterator(); it.increment(error)) {
      if (error) break;
      // Kept apart from `error`, so a problem with a single file is not taken for a failed listing
      // after the loop.
      std::error_code file_error;
      if (!it->is_regular_file(file_error) || file_error) continue;
      // The size must be read before the file is removed. On failure file_size returns the largest
      // possible value, which would spoil the sum, so it is replaced by 0.
      uint64_t num_bytes = it->file_size(file_error);
      if (file_error) num_bytes = 0;
      // remove gives false when the file is already gone, so its bytes are not counted.
      if (fs::remove(it->path(), file_error) && !file_error) num_freed_bytes += num_bytes;
    }
    // Files deleted before this point stay deleted, and the remaining folders are not visited.
    if (error) throw fs::filesystem_error("directory_iterator::operator++", folder_path, error);
  }
  return num_freed_bytes;
}

}  // namespace sfmkit::mvs
