#include "sfmkit/exe/classify_ground.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <fstream>
#include <future>
#include <limits>
#include <system_error>

#include <Eigen/Core>

#include "sfmkit/controllers/option_manager.h"
#include "sfmkit/exe/raster_internal.h"
#include "sfmkit/mvs/dsm_terrain.h"
#include "sfmkit/util/file.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"
#include "sfmkit/util/ply.h"
#include "sfmkit/util/system_memory.h"
#include "sfmkit/util/threading.h"
#include "sfmkit/util/timer.h"

namespace sfmkit {
namespace {

// Points labelled by one task of the pool.
constexpr uint64_t kLabelBlock = 262144;
constexpr uint32_t kPointClassFormatVersion = 1;
constexpr size_t kPointClassHeaderBytes = 24;

void PutLittleEndian(uint64_t value, int bytes, uint8_t* out) {
  for (int b = 0; b < bytes; ++b) out[b] = static_cast<uint8_t>(value >> (8 * b));
}

std::array<uint8_t, kPointClassHeaderBytes> PointClassHeader(uint64_t count,
                                                             int32_t class_version) {
  std::array<uint8_t, kPointClassHeaderBytes> header{};
  header[0] = 'P';
  header[1] = 'C';
  header[2] = 'L';
  header[3] = 'S';
  PutLittleEndian(kPointClassFormatVersion, 4, &header[4]);
  PutLittleEndian(count, 8, &header[8]);
  PutLittleEndian(static_cast<uint32_t>(class_version), 4, &header[16]);
  // Bytes 20 to 23 are reserved and stay 0.
  return header;
}

uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

double Share(uint64_t count, uint64_t total) {
  return static_cast<double>(count) * 100.0 / static_cast<double>(total);
}

}  // namespace

uint8_t PointClassCode(double d, double class_threshold, double low_point_threshold) {
  if (std::abs(d) < class_threshold) return kPointGround;
  if (d < -low_point_threshold) return kPointLowPoint;
  return kPointUnclassified;
}

bool WritePointClassFile(const std::filesystem::path& path, int32_t class_version,
                         const std::vector<uint8_t>& classes,
                         const std::function<void(uint64_t)>& progress) {
  // A folder in the output's place can never become the file: refuse it
  // before anything is written.
  std::error_code status_error;
  if (std::filesystem::is_directory(path, status_error)) {
    LOG(ERROR) << "Failed to create output file: " << path.string();
    return false;
  }
  const std::filesystem::path temp = MakeTempPath(path);
  std::ofstream file(temp, std::ios::binary | std::ios::trunc);
  if (!file.is_open()) {
    LOG(ERROR) << "Failed to create output file: " << path.string();
    return false;
  }
  const auto header = PointClassHeader(classes.size(), class_version);
  file.write(reinterpret_cast<const char*>(header.data()), header.size());
  uint64_t chunks = 0;
  for (uint64_t start = 0; start < classes.size() && file; start += kPointClassWriteChunk) {
    const uint64_t size = std::min<uint64_t>(kPointClassWriteChunk, classes.size() - start);
    file.write(reinterpret_cast<const char*>(classes.data() + start),
               static_cast<std::streamsize>(size));
    if (!file) break;
    ++chunks;
    if (progress) progress(chunks);
  }
  file.close();
  bool written = static_cast<bool>(file);
  if (written) {
    try {
      ReplaceFileAtomically(path, temp);
    } catch (const std::filesystem::filesystem_error&) {
      written = false;
    }
  }
  if (!written) {
    LOG(ERROR) << "Failed to write output file: " << path.string();
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return false;
  }
  return true;
}

int RunClassifyGround(int argc, char** argv) {
  std::filesystem::path dense_ply_path;
  std::filesystem::path output_path;
  int32_t class_version = 0;
  double low_point_threshold = 0.0;
  ClothGroundFilterOptions cloth;

  OptionManager options;
  options.AddRequiredOption("dense_ply_path", &dense_ply_path);
  options.AddRequiredOption("output_path", &output_path);
  options.AddRequiredOption("class_version", &class_version);
  options.AddDefaultOption("low_point_threshold", &low_point_threshold);
  options.AddDtmOptions(&cloth);
  if (!options.Parse(argc, argv)) return 1;

  if (class_version < 1) {
    LOG(ERROR) << "class_version must be >= 1, got " << class_version;
    return 1;
  }
  cloth.Check();
  if (low_point_threshold == 0.0) low_point_threshold = cloth.class_threshold;
  if (cloth.class_threshold > low_point_threshold) {
    LOG(ERROR) << "low_point_threshold (" << low_point_threshold
               << ") must be 0 or at least dtm_class_threshold (" << cloth.class_threshold << ")";
    return 1;
  }

  RasterStageReporter reporter("classify_ground", ClassifyGroundStages(), "task");

  // Stage "load".
  reporter.BeginStage(1000);
  LOG(INFO) << "Reading dense point cloud: " << dense_ply_path.string();
  std::vector<Eigen::Vector3d> points =
      ReadPlyPositions(dense_ply_path, [&reporter](size_t done, size_t total) {
        if (total > 0) reporter.Update(static_cast<uint64_t>(done) * 1000 / total);
      });
  const uint64_t n = points.size();
  LOG(INFO) << "Loaded " << n << " points";
  if (n == 0) {
    LOG(ERROR) << "Empty point cloud";
    return 1;
  }
  reporter.FinishStage();

  // Stage "csf".
  double min_x = std::numeric_limits<double>::infinity();
  double min_y = min_x;
  double max_x = -min_x;
  double max_y = -min_x;
  // Points with a non-finite coordinate take no part in the cloth and stay
  // unclassified.
  uint64_t num_finite = 0;
  for (const Eigen::Vector3d& point : points) {
    if (!point.allFinite()) continue;
    ++num_finite;
    min_x = std::min(min_x, point.x());
    min_y = std::min(min_y, point.y());
    max_x = std::max(max_x, point.x());
    max_y = std::max(max_y, point.y());
  }
  if (num_finite == 0) {
    LOG(ERROR) << "The point cloud " << dense_ply_path
               << " has no point with finite coordinates";
    return 1;
  }
  if (num_finite < n) {
    LOG(WARNING) << (n - num_finite)
                 << " points have a non-finite coordinate; they are left unclassified";
  }
  const ClothGrid grid =
      MakeClothGrid(min_x, min_y, max_x - min_x, max_y - min_y, cloth.cloth_resolution);
  const int threads = GetEffectiveNumThreads(0);
  reporter.BeginStage(static_cast<uint64_t>(cloth.NumProgressSteps()));
  const uint64_t estimate_mb = grid.MemoryEstimateBytes() >> 20;
  LOG(INFO) << "Cloth of " << grid.width << " x " << grid.height << " particles at " << grid.res
            << " m (about " << estimate_mb << " MB), rigidness " << cloth.rigidness;
  // Half the machine's memory at most, so that a too fine lattice is refused
  // before it is allocated rather than failing (or being killed) on the way.
  const uint64_t allowed_bytes = PhysicalMemoryBytes() / 2;
  if (allowed_bytes > 0 && grid.MemoryEstimateBytes() > allowed_bytes) {
    LOG(ERROR) << "Cloth of " << grid.width << " x " << grid.height << " particles needs about "
               << estimate_mb << " MB, more than the " << (allowed_bytes >> 20)
               << " MB this machine allows; raise dtm_cloth_resolution";
    return 1;
  }
  Timer timer;
  timer.Start();
  ClothGroundResult terrain =
      ClothGroundFilter(points, grid, cloth, threads, [&reporter](int64_t count) {
        reporter.Update(static_cast<uint64_t>(count));
      });
  LOG(INFO) << terrain.iterations << " iterations"
            << (terrain.converged ? "" : " (did not settle; raise dtm_max_iterations)") << " in "
            << FormatString("%.2f", timer.ElapsedSeconds()) << " s";
  reporter.FinishStage();

  // Stage "classify".
  std::vector<uint8_t> classes(n, 0);
  const uint64_t blocks = CeilDiv(n, kLabelBlock);
  reporter.BeginStage(blocks);
  {
    std::atomic<uint64_t> finished{0};
    ThreadPool pool(threads);
    std::vector<std::future<void>> tasks;
    tasks.reserve(blocks);
    for (uint64_t block = 0; block < blocks; ++block) {
      tasks.push_back(pool.AddTask([&, block] {
        const uint64_t end = std::min(n, (block + 1) * kLabelBlock);
        for (uint64_t k = block * kLabelBlock; k < end; ++k) {
          if (!points[k].allFinite()) {
            classes[k] = kPointUnclassified;
            continue;
          }
          const float ground = terrain.HeightAt(points[k].x(), points[k].y());
          classes[k] = PointClassCode(points[k].z() - static_cast<double>(ground),
                                      cloth.class_threshold, low_point_threshold);
        }
        reporter.Update(++finished);
      }));
    }
    pool.Wait();
    pool.Stop();
    for (std::future<void>& task : tasks) task.get();
  }
  reporter.FinishStage();
  // The cloud is not needed for the write.
  std::vector<Eigen::Vector3d>().swap(points);
  terrain = ClothGroundResult();

  std::array<uint64_t, 256> counts{};
  for (const uint8_t code : classes) ++counts[code];
  LOG(INFO) << "Classified " << n << " points: " << counts[kPointGround] << " ground ("
            << FormatString("%.1f", Share(counts[kPointGround], n)) << "%), "
            << counts[kPointUnclassified] << " unclassified ("
            << FormatString("%.1f", Share(counts[kPointUnclassified], n)) << "%), "
            << counts[kPointLowPoint] << " low points ("
            << FormatString("%.1f", Share(counts[kPointLowPoint], n)) << "%) [class_threshold "
            << cloth.class_threshold << " m, low_point_threshold " << low_point_threshold
            << " m]";

  // Stage "write".
  reporter.BeginStage(CeilDiv(n, kPointClassWriteChunk));
  if (!WritePointClassFile(output_path, class_version, classes,
                           [&reporter](uint64_t chunks) { reporter.Update(chunks); })) {
    return 1;
  }
  reporter.FinishStage();
  LOG(INFO) << "Classification written to " << output_path.string() << " (class_version "
            << class_version << ")";
  return 0;
}

}  // namespace sfmkit
