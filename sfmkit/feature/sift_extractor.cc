/*
 * Extracts SIFT keypoints and descriptors from grey bitmaps with the GpuSift library. Create turns
 * the options into a library configuration, makes the instance and attaches the mutex of its GPU,
 * which Extract needs. Extract then detects and downloads features under that mutex, sorts them,
 * thins them if there are too many, and converts them to the output types. Library errors arrive
 * through a callback that stores them per thread, so Extract collects the stored error after each
 * call before it uses the result.
 */
#include "sfmkit/feature/sift_extractor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "sfmkit/feature/utils.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {
namespace {

// Serialises every extractor creation, including the GPU mutex lookup.
std::mutex& ExtractorCreationMutex() {
  static std::mutex mutex;
  return mutex;
}

// One mutex per GPU index for the extractors (the matchers keep their own);
// entries live until the process exits. Called under the creation mutex.
std::mutex* GetGpuMutex(int gpu_index) {
  static std::map<int, std::unique_ptr<std::mutex>> mutexes;
  std::unique_ptr<std::mutex>& entry = mutexes[gpu_index];
  if (entry == nullptr) entry = std::make_unique<std::mutex>();
  return entry.get();
}

// Per thread, so extractors running on different threads don't see each other's errors. This
// relies on the library invoking the callback on the thread that made the call.
thread_local gpusift_Result recorded_error = GPUSIFT_SUCCESS;

constexpr uint32_t kFeatureBuffer = 0;
constexpr int kDescriptorBytes = 128;

}  // namespace

namespace internal {

// Keeps the first error until it is taken; later ones are dropped, so the reported cause is the
// earliest.
void RecordGpuSiftError(gpusift_Result error_kind) {
  if (recorded_error == GPUSIFT_SUCCESS) recorded_error = error_kind;
}

// Reading also resets the record, so the next call reports only errors raised after this one.
gpusift_Result TakeGpuSiftError() {
  const gpusift_Result error = recorded_error;
  recorded_error = GPUSIFT_SUCCESS;
  return error;
}

const char* GpuSiftErrorName(gpusift_Result error_kind) {
  switch (error_kind) {
    case GPUSIFT_SUCCESS:
      return "no error";
    case GPUSIFT_INVALID_INPUT:
      return "invalid input";
    case GPUSIFT_VULKAN_ERROR:
      return "Vulkan error";
    default:
      return "unknown error";
  }
}

gpusift_Config MakeGpuSiftExtractionConfig(const SiftExtractionOptions& options, int gpu_index) {
  gpusift_Config config = gpusift_getDefaultConfig();
  const uint32_t max_size = static_cast<uint32_t>(options.max_image_size);
  config.input_image_max_size = max_size * max_size;
  // The floor of 100000 applies up to 12500 features: the default 8192 gives 8 * 8192 = 65536,
  // which is below it, while 20000 gives 160000.
  config.max_nb_sift_per_buffer =
      std::max(100000u, 8u * static_cast<uint32_t>(options.max_num_features));
  config.use_input_upsampling = 1;
  config.nb_scales_per_octave = static_cast<uint8_t>(options.octave_resolution & 0xff);
  // The threshold scales with the scales per octave; the defaults give 3 * 0.01 = 0.03.
  config.dog_intensity_threshold =
      static_cast<float>(static_cast<double>(options.octave_resolution) * options.peak_threshold);
  config.dog_edge_threshold = static_cast<float>(options.edge_threshold);
  config.max_nb_orientations = static_cast<uint32_t>(options.max_num_orientations);
  switch (options.normalization) {
    case SiftExtractionOptions::Normalization::L1_ROOT:
      config.descriptor_normalization = 1;
      break;
    case SiftExtractionOptions::Normalization::L2:
      config.descriptor_normalization = 0;
      break;
    // Check doesn't look at the normalization, so a value outside the enum is stopped here.
    default:
      THROW_ERROR() << "Normalization type not supported";
  }
  config.use_domain_size_pooling = options.domain_size_pooling ? 1 : 0;
  config.gpu_device_idx = gpu_index;
  config.on_error_callback = RecordGpuSiftError;
  return config;
}

// Orders by higher octave, then higher scale index, then stronger absolute response. Position and
// orientation break the remaining ties, so the result doesn't depend on the order in which the
// library delivered distinct features.
void SortDetectedFeatures(std::vector<gpusift_Feature>* features) {
  std::stable_sort(features->begin(), features->end(),
                   [](const gpusift_Feature& a, const gpusift_Feature& b) {
                     if (a.octave != b.octave) return a.octave > b.octave;
                     if (a.scale_index != b.scale_index) return a.scale_index > b.scale_index;
                     const float ra = std::abs(a.response), rb = std::abs(b.response);
                     if (ra != rb) return ra > rb;
                     if (a.y != b.y) return a.y < b.y;
                     if (a.x != b.x) return a.x < b.x;
                     return a.orientation < b.orientation;
                   });
}

void SelectDetectedFeatures(int width, int height, size_t max_num_features,
                            std::vector<gpusift_Feature>* features) {
  // Being strictly above the limit also means the list isn't empty, so the minimum and maximum
  // below come from real features.
  THROW_CHECK_GT(features->size(), max_num_features);
  int32_t o_min = std::numeric_limits<int32_t>::max();
  int32_t o_max = std::numeric_limits<int32_t>::min();
  uint32_t l_max = 0;
  for (const gpusift_Feature& f : *features) {
    o_min = std::min(o_min, f.octave);
    o_max = std::max(o_max, f.octave);
    l_max = std::max(l_max, f.scale_index);
  }
  // Scale bins number the (octave, scale index) pairs without gaps. With octaves -1 to 2 and a
  // largest scale index of 3 there are 4 levels and 16 bins, and a feature at octave 0, scale
  // index 2 falls into bin 4 * 1 + 2 = 6.
  const size_t levels = static_cast<size_t>(l_max) + 1;
  const size_t num_scale_bins = static_cast<size_t>(o_max - o_min + 1) * levels;
  const size_t n = features->size();
  std::vector<size_t> stratum_of_item(n);
  std::vector<size_t> items(n);
  for (size_t i = 0; i < n; ++i) {
    const gpusift_Feature& f = (*features)[i];
    const size_t scale_bin = levels * static_cast<size_t>(f.octave - o_min) + f.scale_index;
    stratum_of_item[i] = GridScaleStratum(f.x, f.y, static_cast<float>(width),
                                          static_cast<float>(height), scale_bin, num_scale_bins);
    items[i] = i;
  }
  const std::vector<size_t> chosen =
      SelectProportionalByStratum(stratum_of_item, items, 16 * num_scale_bins, max_num_features);
  // Chosen indices come in ascending order, so each is at or after its
  // destination and the records move forward in place.
  for (size_t k = 0; k < chosen.size(); ++k) (*features)[k] = (*features)[chosen[k]];
  // Cuts off the leftover records behind the kept ones, which still have the sorted order.
  features->resize(chosen.size());
}

void ConvertDetectedFeatures(const std::vector<gpusift_Feature>& features,
                             FeatureKeypoints* keypoints, FeatureDescriptors* descriptors) {
  const size_t m = features.size();
  keypoints->resize(m);
  descriptors->resize(static_cast<Eigen::Index>(m), kDescriptorBytes);
  for (size_t i = 0; i < m; ++i) {
    const gpusift_Feature& f = features[i];
    (*keypoints)[i] = FeatureKeypoint(f.x, f.y, f.sigma, f.orientation);
    // Writes 128 contiguous bytes from the start of the row, so the descriptor matrix must store
    // its rows contiguously.
    std::memcpy(descriptors->row(static_cast<Eigen::Index>(i)).data(), f.descriptor,
                kDescriptorBytes);
  }
}

}  // namespace internal

GpuSiftFeatureExtractor::GpuSiftFeatureExtractor(const SiftExtractionOptions& options)
    : options_(options) {
  THROW_CHECK(options_.Check());
}

GpuSiftFeatureExtractor::~GpuSiftFeatureExtractor() {
  // The instance is still null when creation failed before setting it.
  if (instance_ != nullptr) gpusift_destroyInstance(&instance_);
}

std::unique_ptr<FeatureExtractor> GpuSiftFeatureExtractor::Create(
    const SiftExtractionOptions& options) {
  // Held until Create returns, because GetGpuMutex changes a shared map without a lock of its own.
  std::lock_guard<std::mutex> lock(ExtractorCreationMutex());
  const std::vector<int> gpu_indices = CSVToVector<int>(options.gpu_index);
  // Check accepts longer lists, but "0,1" throws here; a caller using several GPUs needs one
  // extractor for each.
  THROW_CHECK_EQ(gpu_indices.size(), 1)
      << "GpuSift extractor instance can only run on one GPU per instance";
  std::unique_ptr<GpuSiftFeatureExtractor> extractor(new GpuSiftFeatureExtractor(options));
  const gpusift_Config config =
      internal::MakeGpuSiftExtractionConfig(extractor->options_, gpu_indices[0]);
  if (gpusift_createInstance(&extractor->instance_, &config) != GPUSIFT_SUCCESS) {
    LOG(ERROR) << "Failed to create GpuSift instance";
    return nullptr;
  }
  extractor->gpu_mutex_ = GetGpuMutex(gpu_indices[0]);
  return extractor;
}

bool GpuSiftFeatureExtractor::Extract(const Bitmap& bitmap, FeatureKeypoints* keypoints,
                                      FeatureDescriptors* descriptors) {
  THROW_CHECK(bitmap.IsGrey());
  THROW_CHECK_NOTNULL(keypoints);
  THROW_CHECK_NOTNULL(descriptors);

  // Extractors with the same GPU index share this mutex, and it stays locked through sorting and
  // conversion as well as the library calls.
  std::lock_guard<std::mutex> lock(*gpu_mutex_);
  const uint32_t width = static_cast<uint32_t>(bitmap.Width());
  const uint32_t height = static_cast<uint32_t>(bitmap.Height());

  // A refused or failed library call leaves buffer 0 with whatever an
  // earlier image put there; nothing is read from it then.
  const auto fail = [&](const char* step, gpusift_Result error) {
    LOG(ERROR) << "GpuSift " << step << " failed for a " << width << "x" << height
               << " image (" << internal::GpuSiftErrorName(error) << ")";
    keypoints->clear();
    descriptors->resize(0, kDescriptorBytes);
    return false;
  };

  // Discards an error left over on this thread, so that the check after detection concerns this
  // image only.
  internal::TakeGpuSiftError();
  gpusift_detectFeatures(instance_, bitmap.RowMajorData().data(), width, height, kFeatureBuffer);
  if (const gpusift_Result error = internal::TakeGpuSiftError(); error != GPUSIFT_SUCCESS)
    return fail("feature detection", error);
  const uint32_t n = gpusift_getFeaturesNumber(instance_, kFeatureBuffer);
  if (const gpusift_Result error = internal::TakeGpuSiftError(); error != GPUSIFT_SUCCESS)
    return fail("feature counting", error);
  std::vector<gpusift_Feature> features(n);  // zero-filled
  if (n > 0) {
    gpusift_downloadFeatures(instance_, features.data(), kFeatureBuffer);
    if (const gpusift_Result error = internal::TakeGpuSiftError(); error != GPUSIFT_SUCCESS)
      return fail("feature download", error);
  }

  // An image without features is a success with a 0 x 128 descriptor matrix; a failure leaves the
  // same empty outputs, so only the return value tells them apart.
  if (n == 0) {
    keypoints->clear();
    descriptors->resize(0, kDescriptorBytes);
    return true;
  }

  // Sorting comes before selection because selection refers to features by their position in this
  // list.
  internal::SortDetectedFeatures(&features);
  const size_t max_num_features = static_cast<size_t>(options_.max_num_features);
  // A count equal to the limit skips selection, which requires strictly more features than the
  // limit.
  if (max_num_features < features.size()) {
    internal::SelectDetectedFeatures(bitmap.Width(), bitmap.Height(), max_num_features, &features);
  }
  internal::ConvertDetectedFeatures(features, keypoints, descriptors);
  return true;
}

}  // namespace sfmkit
