/*
 * Matches the descriptors of two images on the GPU and filters the results on the CPU. Match and
 * MatchGuided check their input, take the mutex of the GPU index, bring image 1 into buffer 0 and
 * image 2 into buffer 1, and run the library forward and, for the cross check, backward. The
 * filter then applies the distance, ratio and mutual tests and the limit on the number of matches.
 * The matcher remembers what each buffer holds so that an image used in several pairs is uploaded
 * once; those fields must be reset whenever a buffer changes or a call fails. Match also
 * translates record positions back to feature rows, which guided matching does not need.
 */
#include "sfmkit/feature/sift_matcher.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <numeric>

#include "sfmkit/feature/sift_extractor.h"
#include "sfmkit/feature/utils.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {
namespace {

// Serialises every matcher creation, including the GPU mutex lookup.
std::mutex& MatcherCreationMutex() {
  // A function-local static is initialised on first use, and the language guarantees that this
  // happens once even when several threads arrive together.
  static std::mutex mutex;
  return mutex;
}

// One mutex per GPU index for the matchers, separate from the extractors';
// entries live until the process exits. Called under the creation mutex.
std::mutex* GetGpuMutex(int gpu_index) {
  static std::map<int, std::unique_ptr<std::mutex>> mutexes;
  // The first request for an index inserts a null entry, which the next line fills. Later matchers
  // on that index receive the same pointer, and it stays valid because entries are never removed.
  std::unique_ptr<std::mutex>& entry = mutexes[gpu_index];
  if (entry == nullptr) entry = std::make_unique<std::mutex>();
  return entry.get();
}

constexpr int kDescriptorBytes = 128;
// Guided matching always applies this ratio test.
constexpr float kGuidedMaxRatio = 0.8f;

// A forward match that passed the tests. Both indices are positions in the uploaded record lists;
// they equal feature rows only if the upload kept every row in order.
struct MatchCandidate {
  uint32_t idx1;
  uint32_t idx2;
  float distance;
};
static_assert(sizeof(MatchCandidate) == 12);

// The rows 0 to count - 1. This is the fallback selection, and for the full count it is the
// identity mapping that the spatial limit in Match depends on.
std::vector<uint32_t> FirstRows(size_t count) {
  std::vector<uint32_t> rows(count);
  std::iota(rows.begin(), rows.end(), 0u);
  return rows;
}

// Reports 0 x 0 for a missing camera. The selection and the filter read a zero size as unknown and
// then work without an image grid.
void CameraSize(const std::shared_ptr<const Camera>& camera, float* width, float* height) {
  *width = camera != nullptr ? static_cast<float>(camera->width) : 0.0f;
  *height = camera != nullptr ? static_cast<float>(camera->height) : 0.0f;
}

}  // namespace

namespace internal {

// Chooses `count` rows so that each octave of scale is represented, and spreads the choice within
// an octave over the image. Keypoints must be ordered by decreasing scale, which is the
// extractor's order. Rows come back band by band, and the position of a row in the result becomes
// its record number on the GPU.
std::vector<uint32_t> SelectFeaturesForMatching(const FeatureKeypoints* keypoints, size_t num_rows,
                                                size_t count, float width, float height) {
  const size_t n = num_rows;
  const size_t wanted = count;
  count = std::min(n, wanted);
  // Asking for all rows returns them in their original order. This also covers an empty image, for
  // which the access to the first and last keypoint below would be out of range.
  if (wanted >= n || keypoints == nullptr || keypoints->size() != n) return FirstRows(count);
  const float s_first = (*keypoints)[0].ComputeScale();
  const float s_last = (*keypoints)[n - 1].ComputeScale();
  // Written as a negation so that NaN scales take the fallback too. Only the two ends are
  // compared; the order in between is the caller's responsibility.
  if (!(s_first > 0 && s_last > 0 && s_first >= s_last)) return FirstRows(count);

  // Octave-wide scale bands from the largest scale down.
  const size_t num_bands =
      std::max<size_t>(1, static_cast<size_t>(std::ceil(std::log2(s_first / s_last))));
  // Band i covers the rows from bounds[i] up to bounds[i + 1]. Scales from 16 down to 2 give
  // log2(8) = 3 bands: above 8, above 4 up to 8, and the rest. If all scales are equal, the
  // logarithm is 0 and a single band remains.
  std::vector<size_t> bounds(num_bands + 1, 0);
  bounds[num_bands] = n;
  for (size_t i = 1; i < num_bands; ++i) {
    const float limit = s_first / std::pow(2.0f, static_cast<float>(i));
    // Starting at the previous bound keeps the bounds ascending, so no band size can underflow.
    // The binary search is valid because decreasing scales put all keypoints above the limit
    // first.
    const auto begin = keypoints->begin() + static_cast<std::ptrdiff_t>(bounds[i - 1]);
    const auto first_not_above = std::partition_point(
        begin, keypoints->end(),
        [limit](const FeatureKeypoint& kp) { return kp.ComputeScale() > limit; });
    bounds[i] = static_cast<size_t>(first_not_above - keypoints->begin());
  }

  std::vector<size_t> sizes(num_bands);
  size_t non_empty = 0;
  for (size_t i = 0; i < num_bands; ++i) {
    sizes[i] = bounds[i + 1] - bounds[i];
    if (sizes[i] > 0) ++non_empty;
  }
  // Protects the division by the number of non-empty bands below.
  if (non_empty == 0) return FirstRows(count);
  std::vector<size_t> quota(num_bands);
  size_t assigned = 0;
  for (size_t i = 0; i < num_bands; ++i) {
    // Each non-empty band gets an equal share, limited by its size. For a count of 10 and bands of
    // 2, 20 and 30 rows the share is 3, giving 2, 3 and 3.
    quota[i] = std::min(sizes[i], count / non_empty);
    assigned += quota[i];
  }
  // Hands out the rest one row at a time, starting with the largest scales. In the example the two
  // missing rows go to the second and third band, which end with 4 each.
  while (assigned < count) {
    bool added = false;
    for (size_t i = 0; i < num_bands && assigned < count; ++i) {
      if (quota[i] < sizes[i]) {
        ++quota[i];
        ++assigned;
        added = true;
      }
    }
    if (!added) break;
  }

  const bool spatial = width > 0 && height > 0;
  std::vector<size_t> stratum_of_item;
  if (spatial) {
    stratum_of_item.resize(n);
    for (size_t i = 0; i < n; ++i) {
      // Strata are stored per feature row and not per position within a band, because the
      // selection below looks them up by row. The 8 x 8 grid matches the 64 strata passed there.
      stratum_of_item[i] = static_cast<size_t>(
          GridCellIndex((*keypoints)[i].x, (*keypoints)[i].y, width, height, 8));
    }
  }
  std::vector<uint32_t> selection;
  selection.reserve(count);
  for (size_t i = 0; i < num_bands; ++i) {
    const size_t q = quota[i];
    if (q == 0) continue;
    // A band that is taken whole needs no choice. Without an image size the first q rows are used,
    // which are the largest scales of the band.
    if (spatial && q < sizes[i]) {
      std::vector<size_t> rows(sizes[i]);
      std::iota(rows.begin(), rows.end(), bounds[i]);
      for (const size_t row : SelectRoundRobinByStratum(stratum_of_item, rows, 64, q)) {
        selection.push_back(static_cast<uint32_t>(row));
      }
    } else {
      for (size_t row = bounds[i]; row < bounds[i] + q; ++row) {
        selection.push_back(static_cast<uint32_t>(row));
      }
    }
  }
  return selection;
}

// Record k carries the descriptor of row selection[k], so the library's match indices are
// positions in the selection. Positions stay zero and sigma is set to 1, as plain matching
// compares descriptors without geometry.
std::vector<gpusift_Feature> MakeSelectedFeatureRecords(const FeatureDescriptors& descriptors,
                                                        const std::vector<uint32_t>& selection) {
  THROW_CHECK_EQ(descriptors.cols(), kDescriptorBytes);
  std::vector<gpusift_Feature> records(selection.size());  // zero-filled
  for (size_t k = 0; k < selection.size(); ++k) {
    const uint32_t src = selection[k];
    // Checked before the copy, since a row beyond the matrix would read foreign memory. The copy
    // itself relies on the 128 bytes of a row lying next to each other.
    THROW_CHECK(src < static_cast<uint32_t>(descriptors.rows()));
    records[k].sigma = 1.0f;
    std::memcpy(records[k].descriptor, descriptors.row(src).data(), kDescriptorBytes);
  }
  return records;
}

// Record i is feature row i, with position, scale and orientation for the geometric test. Nothing
// is selected or reordered, so guided match indices are feature rows already.
std::vector<gpusift_Feature> MakeGuidedFeatureRecords(const FeatureDescriptors& descriptors,
                                                      const FeatureKeypoints& keypoints) {
  THROW_CHECK_EQ(descriptors.cols(), kDescriptorBytes);
  std::vector<gpusift_Feature> records(static_cast<size_t>(descriptors.rows()));
  for (size_t i = 0; i < records.size(); ++i) {
    gpusift_Feature& record = records[i];
    if (i < keypoints.size()) {
      record.x = keypoints[i].x;
      record.y = keypoints[i].y;
      record.sigma = keypoints[i].ComputeScale();
      record.orientation = keypoints[i].ComputeOrientation();
    } else {
      // Rows without a keypoint keep position (0, 0) and get scale 1. MatchGuided requires equal
      // counts and so does not come here.
      record.sigma = 1.0f;
    }
    std::memcpy(record.descriptor, descriptors.row(static_cast<Eigen::Index>(i)).data(),
                kDescriptorBytes);
  }
  return records;
}

// The best distance must be strictly smaller than `ratio` times the second best. A finite best
// distance with an infinite second one gives 0 and passes for any positive ratio.
bool PassesRatioTest(const gpusift_Match& m, float ratio) {
  // A NaN quotient (two zero or two infinite distances) fails.
  return m.nn1_dist / m.nn2_dist < ratio;
}

// The option is scaled by 512 to compare with the library's distances, so 0.7 means a limit of
// 358.4. A distance equal to the limit passes, and a maximum of zero or less turns this test off.
bool PassesForwardTests(const gpusift_Match& m, float ratio, double max_distance) {
  const float distance_limit = 512.0f * static_cast<float>(max_distance);
  if (max_distance > 0 && m.nn1_dist > distance_limit) return false;
  return PassesRatioTest(m, ratio);
}

// Lists the records of image 2 that a surviving forward match points to, ascending and without
// repeats, so that the cross check matches only these. It must use the same tests and limits as
// the final filter: a forward match left out here is one the filter would reject anyway.
std::vector<uint32_t> ReverseQueries(const std::vector<gpusift_Match>& forward, float ratio,
                                     double max_distance, size_t num_records2) {
  std::vector<bool> needed(num_records2, false);
  for (const gpusift_Match& m : forward)
    if (m.nn1_idx < num_records2 && PassesForwardTests(m, ratio, max_distance))
      needed[m.nn1_idx] = true;
  std::vector<uint32_t> rows;
  for (size_t j = 0; j < num_records2; ++j)
    if (needed[j]) rows.push_back(static_cast<uint32_t>(j));
  return rows;
}

// Appends the accepted matches to `out`. An empty `reverse` means that no cross check is wanted.
// The mutual test compares with the position i in `forward`, so the entry at i has to belong to
// query i. A cap of 0 means no limit.
void FilterNearestNeighborMatches(const std::vector<gpusift_Match>& forward,
                                  const std::vector<gpusift_Match>& reverse, float ratio,
                                  double max_distance, size_t cap,
                                  const FeatureKeypoints* cap_keypoints1, float width,
                                  float height, FeatureMatches* out) {
  std::vector<MatchCandidate> candidates;
  for (size_t i = 0; i < forward.size(); ++i) {
    const gpusift_Match& m = forward[i];
    const uint32_t j = m.nn1_idx;
    if (!reverse.empty()) {
      // A match is kept only if both sides choose each other: with forward[3] pointing to 7,
      // reverse[7] must point back to 3.
      if (j >= reverse.size() || reverse[j].nn1_idx != i) continue;
    }
    if (!PassesForwardTests(m, ratio, max_distance)) continue;
    // The ratio test is repeated from the side of image 2. The distance limit is tested in the
    // forward direction only.
    if (!reverse.empty() && !PassesRatioTest(reverse[j], ratio)) continue;
    candidates.push_back({m.query_idx, j, m.nn1_dist});
  }

  if (cap > 0 && candidates.size() > cap) {
    if (cap_keypoints1 != nullptr && width > 0 && height > 0) {
      std::vector<size_t> order(candidates.size());
      std::iota(order.begin(), order.end(), 0);
      // Sorts positions and leaves the candidates in place, because the strata below are stored
      // per position. Stability keeps equal distances in query order, and NaN distances cannot
      // occur since they fail the ratio test.
      std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return candidates[a].distance < candidates[b].distance;
      });
      constexpr size_t kScaleBins = 9;
      std::vector<size_t> stratum_of_item(candidates.size());
      for (size_t pos = 0; pos < candidates.size(); ++pos) {
        // This treats a record position as a keypoint index, so callers may pass keypoints only if
        // image 1 was uploaded completely and in order.
        const size_t idx = candidates[pos].idx1;
        THROW_CHECK(idx < cap_keypoints1->size());
        const FeatureKeypoint& kp = (*cap_keypoints1)[idx];
        const float scale = kp.ComputeScale();
        size_t bin = 0;
        if (scale > 0) {
          // One bin per doubling of the scale: 5 has a logarithm of about 2.3 and falls into bin
          // 2, values below 2 into bin 0, and 256 or more into bin 8. Scales that are not positive
          // skip the logarithm and stay in bin 0.
          bin = static_cast<size_t>(std::clamp(std::floor(std::log2(scale)), 0.0f, 8.0f));
        }
        stratum_of_item[pos] = GridScaleStratum(kp.x, kp.y, width, height, bin, kScaleBins);
      }
      // The 16 grid cells times 9 scale bins make 144 strata. The candidates are passed in order
      // of increasing distance.
      const std::vector<size_t> chosen =
          SelectRoundRobinByStratum(stratum_of_item, order, 16 * kScaleBins, cap);
      std::vector<MatchCandidate> kept;
      kept.reserve(chosen.size());
      for (const size_t pos : chosen) kept.push_back(candidates[pos]);
      candidates = std::move(kept);
    } else {
      // Moves the `cap` smallest distances to the front without sorting them fully, so the order
      // of the kept matches is unspecified. The iterator is valid because there are more
      // candidates than the cap.
      std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(cap),
                       candidates.end(), [](const MatchCandidate& a, const MatchCandidate& b) {
                         return a.distance < b.distance;
                       });
      candidates.resize(cap);
    }
  }

  out->reserve(out->size() + candidates.size());
  for (const MatchCandidate& c : candidates) out->emplace_back(c.idx1, c.idx2);
}

// Returns the fraction of matches whose squared Sampson error under F is at most max_error
// squared. Matches with an index out of range count as inconsistent, since they remain in the
// divisor.
double ComputeFundamentalInlierRatio(const Eigen::Matrix3d& F, const FeatureKeypoints& keypoints1,
                                     const FeatureKeypoints& keypoints2,
                                     const FeatureMatches& inlier_matches, double max_error) {
  // An absent or unusable F gives 0, which keeps MatchGuided from choosing the mode that needs a
  // consistent F.
  if (inlier_matches.empty() || !F.allFinite() || (F.array() == 0.0).all()) return 0.0;
  const double max_error_sq = max_error * max_error;
  size_t consistent = 0;
  for (const FeatureMatch& match : inlier_matches) {
    if (match.point2D_idx1 >= keypoints1.size() || match.point2D_idx2 >= keypoints2.size()) {
      continue;
    }
    const FeatureKeypoint& k1 = keypoints1[match.point2D_idx1];
    const FeatureKeypoint& k2 = keypoints2[match.point2D_idx2];
    const Eigen::Vector3d x1(k1.x, k1.y, 1.0);
    const Eigen::Vector3d x2(k2.x, k2.y, 1.0);
    const Eigen::Vector3d Fx1 = F * x1;
    const Eigen::Vector3d Ftx2 = F.transpose() * x2;
    const double numerator = x2.dot(Fx1);
    const double denominator =
        Fx1(0) * Fx1(0) + Fx1(1) * Fx1(1) + Ftx2(0) * Ftx2(0) + Ftx2(1) * Ftx2(1);
    // Multiplying instead of dividing avoids a quotient: with max_error 2, a denominator of 4 and
    // a numerator of 3, 16 >= 9 holds. A zero denominator is excluded, because 0 >= 0 would
    // otherwise count as consistent.
    if (denominator > 0 && max_error_sq * denominator >= numerator * numerator) ++consistent;
  }
  return static_cast<double>(consistent) / static_cast<double>(inlier_matches.size());
}

// Inverts a 3 x 3 matrix as the transposed cofactors divided by the determinant. The matrix must
// be invertible.
Eigen::Matrix3f InvertByCofactors(const Eigen::Matrix3f& m) {
  Eigen::Matrix3f cofactors;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      // Taking the next two rows and columns cyclically gives each cofactor its sign without a
      // separate factor. For r = 0, c = 1 the result is m(1,2) m(2,0) - m(1,0) m(2,2), which is
      // the negated minor.
      const int r0 = (r + 1) % 3, r1 = (r + 2) % 3;
      const int c0 = (c + 1) % 3, c1 = (c + 2) % 3;
      cofactors(r, c) = m(r0, c0) * m(r1, c1) - m(r0, c1) * m(r1, c0);
    }
  }
  const float det = m.row(0).dot(cofactors.row(0));
  return cofactors.transpose() / det;
}

}  // namespace internal

GpuSiftFeatureMatcher::GpuSiftFeatureMatcher(const SiftMatchingOptions& options)
    : options_(options) {
  THROW_CHECK(options_.Check());
}

GpuSiftFeatureMatcher::~GpuSiftFeatureMatcher() {
  if (instance_ != nullptr) gpusift_destroyInstance(&instance_);
}

// Builds a matcher for exactly one GPU index. Wrong options throw, while a library that cannot
// create the instance leads to a logged error and null. The lock covers the whole function because
// the mutex lookup at the end changes a shared map.
std::unique_ptr<FeatureMatcher> GpuSiftFeatureMatcher::Create(const SiftMatchingOptions& options) {
  std::lock_guard<std::mutex> lock(MatcherCreationMutex());
  const std::vector<int> gpu_indices = CSVToVector<int>(options.gpu_index);
  THROW_CHECK_EQ(gpu_indices.size(), 1)
      << "GpuSift matcher instance can only run on one GPU per instance";
  std::unique_ptr<GpuSiftFeatureMatcher> matcher(new GpuSiftFeatureMatcher(options));
  gpusift_Config config = gpusift_getDefaultConfig();
  config.gpu_device_idx = gpu_indices[0];
  // The callback stores errors per thread, which is how the upload and matching steps below learn
  // about failures. They have to read the error on the thread that made the call.
  config.on_error_callback = internal::RecordGpuSiftError;
  if (gpusift_createInstance(&matcher->instance_, &config) != GPUSIFT_SUCCESS) {
    LOG(ERROR) << "Failed to create GpuSift instance";
    return nullptr;
  }
  matcher->gpu_mutex_ = GetGpuMutex(gpu_indices[0]);
  return matcher;
}

// Makes the buffer hold the records of the image, or does nothing if it already does. The caller
// must hold the GPU mutex. The cache key is image id, row count and kind, so the features behind
// an id must not change while the matcher is in use.
bool GpuSiftFeatureMatcher::Upload(uint32_t buffer, const Image& image, uint64_t count,
                                   UploadKind kind, float width, float height) {
  image_t& cached_id = buffer == 0 ? cached_image_id_A_ : cached_image_id_B_;
  uint64_t& cached_count = buffer == 0 ? cached_num_features_A_ : cached_num_features_B_;
  UploadKind& cached_kind = buffer == 0 ? cached_kind_A_ : cached_kind_B_;
  // On a hit the record list and the selection from the earlier upload are still in place, and the
  // matching steps go on using them. The kind is part of the key because a guided upload replaces
  // the records but not the selection.
  if (cached_id == image.image_id && cached_count == count && cached_kind == kind) return true;

  std::vector<gpusift_Feature>& features = buffer == 0 ? features_A_ : features_B_;
  if (kind == UploadKind::PLAIN) {
    std::vector<uint32_t>& selection = buffer == 0 ? selection_A_ : selection_B_;
    selection = internal::SelectFeaturesForMatching(
        image.keypoints.get(), static_cast<size_t>(image.descriptors->rows()),
        static_cast<size_t>(count), width, height);
    features = internal::MakeSelectedFeatureRecords(*image.descriptors, selection);
  } else {
    features = internal::MakeGuidedFeatureRecords(*image.descriptors, *image.keypoints);
  }

  // Until the upload is known to have succeeded the buffer holds nothing
  // the cache can vouch for.
  cached_id = kInvalidImageId;
  cached_count = 0;
  cached_kind = UploadKind::NONE;
  THROW_CHECK_LE(features.size(), std::numeric_limits<uint32_t>::max());
  // Discards an error left from earlier calls, so that the one read after the upload belongs to
  // the upload.
  internal::TakeGpuSiftError();
  gpusift_uploadFeatures(instance_, features.data(), static_cast<uint32_t>(features.size()),
                         buffer);
  if (const gpusift_Result error = internal::TakeGpuSiftError(); error != GPUSIFT_SUCCESS) {
    LOG(ERROR) << "GpuSift refused the " << features.size() << " features of image "
               << image.image_id << " (" << internal::GpuSiftErrorName(error) << ")";
    return false;
  }
  cached_id = image.image_id;
  cached_count = count;
  cached_kind = kind;
  return true;
}

// Runs one matching call and downloads its results. Errors are checked after starting the call and
// again after the download. On any failure the matches are empty and the cached contents of both
// buffers are given up, so the next pair uploads again.
template <typename MatchCall>
bool GpuSiftFeatureMatcher::RunMatching(MatchCall call, std::vector<gpusift_Match>* matches) {
  matches->clear();
  internal::TakeGpuSiftError();
  call();
  gpusift_Result error = internal::TakeGpuSiftError();
  if (error == GPUSIFT_SUCCESS) {
    const uint32_t m = gpusift_getMatchesNumber(instance_);
    // The vector must have its full size before the download, as the library writes straight into
    // its memory. With no matches the download is skipped and the result is an empty success.
    matches->resize(m);  // zero-filled
    gpusift_waitForMatchingCompletion(instance_);
    if (m > 0) gpusift_downloadMatches(instance_, matches->data());
    error = internal::TakeGpuSiftError();
  }
  if (error == GPUSIFT_SUCCESS) return true;
  LOG(ERROR) << "GpuSift matching failed (" << internal::GpuSiftErrorName(error) << ")";
  matches->clear();
  InvalidateCache();
  return false;
}

// Matches image 2 against image 1, but only for the records that the cross check will read. They
// are uploaded to buffer 1 as a compact list, and the results are then put back at their full
// positions. If records 4, 9 and 700 are needed, the third result goes to reverse[700].
template <typename MatchCall>
bool GpuSiftFeatureMatcher::RunReverseMatching(MatchCall call,
                                               const std::vector<gpusift_Match>& forward,
                                               float ratio, std::vector<gpusift_Match>* reverse) {
  const std::vector<uint32_t> rows =
      internal::ReverseQueries(forward, ratio, options_.max_distance, features_B_.size());
  // If every record is needed, buffer 1 already holds the right list. Matching it directly saves
  // an upload and keeps the cache entry valid.
  if (rows.size() == features_B_.size()) return RunMatching(call, reverse);

  // Records that no forward match consults: a nearest neighbour that no
  // query of image 1 has and a ratio test that fails.
  const float inf = std::numeric_limits<float>::infinity();
  reverse->assign(features_B_.size(),
                  gpusift_Match{0, std::numeric_limits<uint32_t>::max(), 0, inf, inf});
  // The placeholders are returned rather than an empty list, because an empty list would tell the
  // filter to skip the cross check.
  if (rows.empty()) return true;
  std::vector<gpusift_Feature> queries(rows.size());
  for (size_t k = 0; k < rows.size(); ++k) queries[k] = features_B_[rows[k]];
  // Buffer 1 holds only these rows from here on.
  cached_image_id_B_ = kInvalidImageId;
  cached_num_features_B_ = 0;
  cached_kind_B_ = UploadKind::NONE;
  internal::TakeGpuSiftError();
  gpusift_uploadFeatures(instance_, queries.data(), static_cast<uint32_t>(queries.size()), 1);
  if (const gpusift_Result error = internal::TakeGpuSiftError(); error != GPUSIFT_SUCCESS) {
    LOG(ERROR) << "GpuSift refused " << queries.size() << " features of image 2 ("
               << internal::GpuSiftErrorName(error) << ")";
    reverse->clear();
    InvalidateCache();
    return false;
  }
  std::vector<gpusift_Match> found;
  if (!RunMatching(call, &found)) {
    reverse->clear();
    return false;
  }
  // Results are assigned by position, so there must be exactly one per uploaded query. Only the
  // query index needs translating; the neighbours refer to buffer 0, which was not changed.
  THROW_CHECK_EQ(found.size(), rows.size());
  for (size_t k = 0; k < rows.size(); ++k) {
    (*reverse)[rows[k]] = found[k];
    (*reverse)[rows[k]].query_idx = rows[k];
  }
  return true;
}

// Marks both buffers as unknown. The invalid id can never produce a hit, because both matching
// methods refuse images that carry it.
void GpuSiftFeatureMatcher::InvalidateCache() {
  cached_image_id_A_ = cached_image_id_B_ = kInvalidImageId;
  cached_num_features_A_ = cached_num_features_B_ = 0;
  cached_kind_A_ = cached_kind_B_ = UploadKind::NONE;
}

// Matches by descriptor alone. Returns false with no matches when an upload or a GPU call fails;
// an image without features is a success with no matches.
bool GpuSiftFeatureMatcher::Match(const Image& image1, const Image& image2,
                                  FeatureMatches* matches) {
  THROW_CHECK_NOTNULL(matches);
  THROW_CHECK_NE(image1.image_id, kInvalidImageId);
  THROW_CHECK_NE(image2.image_id, kInvalidImageId);
  THROW_CHECK_SHARED_NOTNULL(image1.descriptors);
  THROW_CHECK_SHARED_NOTNULL(image2.descriptors);
  THROW_CHECK_EQ(image1.descriptors->cols(), 128);
  THROW_CHECK_EQ(image2.descriptors->cols(), 128);

  matches->clear();
  const uint64_t rows1 = static_cast<uint64_t>(image1.descriptors->rows());
  const uint64_t rows2 = static_cast<uint64_t>(image2.descriptors->rows());
  if (rows1 == 0 || rows2 == 0) return true;

  // Held until the method returns, so that no other matcher on this GPU index runs between the
  // uploads and the last download.
  std::lock_guard<std::mutex> lock(*gpu_mutex_);
  uint64_t count1 = rows1;
  // The limit applies to image 1 only and takes effect if it is positive and below the row count.
  // Image 2 is always uploaded completely.
  if (options_.max_num_image1_features > 0 &&
      static_cast<uint64_t>(options_.max_num_image1_features) < rows1) {
    count1 = static_cast<uint64_t>(options_.max_num_image1_features);
  }
  float width1, height1, width2, height2;
  CameraSize(image1.camera, &width1, &height1);
  CameraSize(image2.camera, &width2, &height2);
  if (!Upload(0, image1, count1, UploadKind::PLAIN, width1, height1) ||
      !Upload(1, image2, rows2, UploadKind::PLAIN, width2, height2)) {
    return false;
  }

  std::vector<gpusift_Match> forward, reverse;
  if (!RunMatching([this] { gpusift_matchFeatures(instance_, 0, 1); }, &forward)) return false;
  if (options_.cross_check && !forward.empty() &&
      !RunReverseMatching([this] { gpusift_matchFeatures(instance_, 1, 0); }, forward,
                          static_cast<float>(options_.max_ratio), &reverse)) {
    return false;
  }

  size_t cap = 0;
  const FeatureKeypoints* cap_keypoints = nullptr;
  // A limit on the features of image 1 replaces the limit on matches. Without it, image 1 was
  // uploaded in full and in order, so record positions are keypoint indices, as the filter's
  // spatial limit requires. A negative match limit becomes 0, meaning none.
  if (options_.max_num_image1_features <= 0) {
    cap = static_cast<size_t>(std::max(options_.max_num_matches, 0));
    cap_keypoints = image1.keypoints.get();
  }
  internal::FilterNearestNeighborMatches(forward, reverse, static_cast<float>(options_.max_ratio),
                                         options_.max_distance, cap, cap_keypoints, width1,
                                         height1, matches);
  // The filter returns record positions. This step turns them into feature rows and has to come
  // after the limit has been applied.
  for (FeatureMatch& match : *matches) {
    THROW_CHECK(match.point2D_idx1 < selection_A_.size());
    THROW_CHECK(match.point2D_idx2 < selection_B_.size());
    match.point2D_idx1 = selection_A_[match.point2D_idx1];
    match.point2D_idx2 = selection_B_[match.point2D_idx2];
  }
  return true;
}

// Replaces the inlier matches by a new search restricted to the given geometry. Configurations
// with neither an epipolar nor a homography relation end with an empty list and success. The list
// also stays empty when the GPU fails, and the method then returns false.
bool GpuSiftFeatureMatcher::MatchGuided(double max_error, const Image& image1,
                                        const Image& image2,
                                        TwoViewGeometry* two_view_geometry) {
  THROW_CHECK_NOTNULL(two_view_geometry);
  THROW_CHECK_NE(image1.image_id, kInvalidImageId);
  THROW_CHECK_NE(image2.image_id, kInvalidImageId);
  THROW_CHECK_SHARED_NOTNULL(image1.descriptors);
  THROW_CHECK_SHARED_NOTNULL(image1.keypoints);
  THROW_CHECK_SHARED_NOTNULL(image2.descriptors);
  THROW_CHECK_SHARED_NOTNULL(image2.keypoints);
  THROW_CHECK_EQ(image1.descriptors->rows(), image1.keypoints->size());
  THROW_CHECK_EQ(image2.descriptors->rows(), image2.keypoints->size());
  THROW_CHECK_EQ(image1.descriptors->cols(), 128);
  THROW_CHECK_EQ(image2.descriptors->cols(), 128);

  const int32_t config = two_view_geometry->config;
  const bool epipolar =
      config == TwoViewGeometry::CALIBRATED || config == TwoViewGeometry::UNCALIBRATED;
  const bool homography = config == TwoViewGeometry::PLANAR ||
                          config == TwoViewGeometry::PANORAMIC ||
                          config == TwoViewGeometry::PLANAR_OR_PANORAMIC;
  // Has to be computed before the inliers are cleared, as it measures how well F explains the old
  // ones. The value -1 stands for configurations where it is not used.
  const double fundamental_ratio =
      homography ? internal::ComputeFundamentalInlierRatio(
                       two_view_geometry->F, *image1.keypoints, *image2.keypoints,
                       two_view_geometry->inlier_matches, max_error)
                 : -1.0;
  FeatureMatches& inliers = two_view_geometry->inlier_matches;
  inliers.clear();
  if (!epipolar && !homography) return true;
  const uint64_t rows1 = static_cast<uint64_t>(image1.descriptors->rows());
  const uint64_t rows2 = static_cast<uint64_t>(image2.descriptors->rows());
  if (rows1 == 0 || rows2 == 0) return true;

  std::lock_guard<std::mutex> lock(*gpu_mutex_);
  if (!Upload(0, image1, rows1, UploadKind::GUIDED, 0, 0) ||
      !Upload(1, image2, rows2, UploadKind::GUIDED, 0, 0)) {
    return false;
  }

  // The spherical path needs both cameras to be present and of the sphere model; every other
  // combination is matched in pixel coordinates.
  const bool sphere = image1.camera != nullptr && image2.camera != nullptr &&
                      image1.camera->model_id == CameraModelId::kSphereCamera &&
                      image2.camera->model_id == CameraModelId::kSphereCamera;
  uint32_t mode = epipolar ? 1u : 2u;
  // If 30 of 50 old inliers agree with F, the ratio is 0.6 and mode 3 is used; with 20 of 50 it
  // stays at mode 2.
  if (homography && fundamental_ratio >= 0.5) mode = 3u;
  const float threshold = static_cast<float>(max_error);

  // Column-major as stored, like the library expects.
  const Eigen::Matrix3f F = two_view_geometry->F.cast<float>();
  const Eigen::Matrix3f H = two_view_geometry->H.cast<float>();
  // Swapping the images turns x2' F x1 = 0 into x1' F' x2 = 0, so the backward run needs the
  // transpose. A homography maps points and must be inverted instead.
  const Eigen::Matrix3f F_reverse = F.transpose();
  // The inverse is taken only when the configuration relies on H, since otherwise H need not be
  // invertible.
  const Eigen::Matrix3f H_reverse = homography && !sphere ? internal::InvertByCofactors(H) : H;

  std::vector<gpusift_Match> forward, reverse;
  if (sphere) {
    const Camera& camera1 = *image1.camera;
    const Camera& camera2 = *image2.camera;
    const Eigen::Matrix3f E = two_view_geometry->E.cast<float>();
    const Eigen::Matrix3f E_reverse = E.transpose();
    const float cx1 = static_cast<float>(camera1.PrincipalPointX());
    const float cy1 = static_cast<float>(camera1.PrincipalPointY());
    const float cx2 = static_cast<float>(camera2.PrincipalPointX());
    const float cy2 = static_cast<float>(camera2.PrincipalPointY());
    // With the principal point in the image centre this is the longer side: a centre at (2000,
    // 1000) gives 4000.
    const float size1 = std::max(2 * cx1, 2 * cy1);
    const float size2 = std::max(2 * cx2, 2 * cy2);
    // Converts the pixel error to an angle, taking the longer image side as a full turn. An error
    // of 4 pixels in a 4000 pixel wide image is 4 x 2 pi / 4000, about 0.0063 radians.
    const auto tolerance = [max_error](const Camera& camera) {
      return max_error * 2 * M_PI /
             std::max(static_cast<double>(camera.width), static_cast<double>(camera.height));
    };
    // The smaller angle is used, so that the error stays within the limit in both images.
    const float angle = static_cast<float>(std::min(tolerance(camera1), tolerance(camera2)));
    const float max_abs_sin_latitude = static_cast<float>(std::sin(85.0 * M_PI / 180.0));
    if (!RunMatching(
            [&] {
              gpusift_matchFeaturesGuidedSphere(instance_, 0, 1, E.data(), cx1, cy1, size1, cx2,
                                                cy2, size2, angle, max_abs_sin_latitude);
            },
            &forward)) {
      return false;
    }
    if (options_.cross_check && !forward.empty() &&
        !RunReverseMatching(
            [&] {
              // Buffers, matrix and camera values must all change sides together, while the angle
              // and the latitude limit are the same in both directions.
              gpusift_matchFeaturesGuidedSphere(instance_, 1, 0, E_reverse.data(), cx2, cy2,
                                                size2, cx1, cy1, size1, angle,
                                                max_abs_sin_latitude);
            },
            forward, kGuidedMaxRatio, &reverse)) {
      return false;
    }
  } else {
    if (!RunMatching(
            [&] {
              gpusift_matchFeaturesGuided(instance_, 0, 1, F.data(), H.data(), mode, threshold);
            },
            &forward)) {
      return false;
    }
    if (options_.cross_check && !forward.empty() &&
        !RunReverseMatching(
            [&] {
              gpusift_matchFeaturesGuided(instance_, 1, 0, F_reverse.data(), H_reverse.data(),
                                          mode, threshold);
            },
            forward, kGuidedMaxRatio, &reverse)) {
      return false;
    }
  }

  float width1, height1;
  CameraSize(image1.camera, &width1, &height1);
  // The fixed guided ratio is used here as in the backward run, so both agree on which matches
  // survive. Record positions are feature rows, so the keypoints can always be passed and no
  // translation follows.
  internal::FilterNearestNeighborMatches(
      forward, reverse, kGuidedMaxRatio, options_.max_distance,
      static_cast<size_t>(std::max(options_.max_num_matches, 0)), image1.keypoints.get(), width1,
      height1, &inliers);
  return true;
}

}  // namespace sfmkit
