/*
 * Turns rows of coefficients into a palette of k entries plus one label per row. ClusterShPalette
 * answers the small cases itself and otherwise drives a KMeansRun: Seed copies sampled rows into
 * the centroids, each Pass labels the rows tile by tile and sums them per label, and Update turns
 * the sums into new centroids. Update must follow an accumulating Pass, whose sums and counts it
 * reads. A source with resident data is used in place; another is read through two buffers, one
 * filling while the other is labelled.
 */
#include "sfmkit/mvs/sog_kmeans.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <utility>

#include "sfmkit/mvs/sog_palette_clusterer.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/vulkan.h"

namespace sfmkit::mvs {
namespace {

class ResidentShSource : public SogShSource {
 public:
  ResidentShSource(const float* data, uint64_t rows, uint64_t dims)
      : data_(data), rows_(rows), dims_(dims) {}
  uint64_t rows() const override { return rows_; }
  uint64_t dims() const override { return dims_; }
  void Read(uint64_t first_row, uint64_t num_rows, float* dst) override {
    THROW_CHECK_LE(first_row + num_rows, rows_);
    if (num_rows == 0) return;
    std::memcpy(dst, data_ + first_row * dims_, num_rows * dims_ * sizeof(float));
  }
  const float* data() const override { return data_; }

 private:
  const float* data_;
  uint64_t rows_;
  uint64_t dims_;
};

class StreamingShSource : public SogShSource {
 public:
  StreamingShSource(uint64_t rows, uint64_t dims, SogShReader reader)
      : rows_(rows), dims_(dims), reader_(std::move(reader)) {}
  uint64_t rows() const override { return rows_; }
  uint64_t dims() const override { return dims_; }
  void Read(uint64_t first_row, uint64_t num_rows, float* dst) override {
    reader_(first_row, num_rows, dst);  // an empty reader throws bad_function_call
  }
  // Null is what makes KMeansRun allocate buffers and call Read.
  const float* data() const override { return nullptr; }

 private:
  uint64_t rows_;
  uint64_t dims_;
  SogShReader reader_;
};

// One clustering run over n rows of d coefficients.
class KMeansRun {
 public:
  // The initializers rely on the order in which the members are declared: clusterer_ has to exist
  // before tile_ asks it for the tile size, and tile_labels_ is sized from tile_.
  KMeansRun(SogShSource& source, uint64_t k, const SogKMeansOptions& options)
      : source_(source), n_(source.rows()), d_(source.dims()), k_(k),
        clusterer_(options.gpu_index, d_, k, n_, options.max_tile_bytes),
        tile_(clusterer_.tile_rows()), resident_(source.data()),
        labels_(n_, 0), sums_(k * d_, 0.0), counts_(k, 0), norms_(k, 0.f), centroids_(k * d_, 0.f),
        tile_labels_(tile_) {
    if (resident_ == nullptr) {
      buffers_[0].resize(tile_ * d_);
      // With a single tile there is nothing to read ahead, so the second buffer stays empty.
      if (tile_ < n_) buffers_[1].resize(tile_ * d_);
    }
  }

  ~KMeansRun() {
    // If a pass throws, a read may still be writing into buffers_, so it has to end before the
    // members go. wait() leaves an exception from the reader unthrown, whereas get() would throw
    // it out of the destructor.
    if (read_ahead_.valid()) read_ahead_.wait();
  }

  void Seed() {
    uint64_t state = kSogSeedState;
    const std::vector<uint32_t> seeds = SampleSeedRows(n_, k_, &state);
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    pairs.reserve(seeds.size());
    for (uint32_t slot = 0; slot < seeds.size(); ++slot) pairs.emplace_back(seeds[slot], slot);
    // Sorting by row lets one ascending sweep over the tiles collect every seed, while the slot
    // kept in each pair preserves the order of the draw.
    std::sort(pairs.begin(), pairs.end());
    uint64_t next = 0;
    for (uint64_t f = 0; f < n_ && next < pairs.size(); f += tile_) {
      const uint64_t c = std::min(n_ - f, tile_);
      // A tile without a seed is skipped before it is read.
      if (pairs[next].first >= f + c) continue;
      const float* rows = resident_ != nullptr ? resident_ + f * d_ : buffers_[0].data();
      if (resident_ == nullptr) source_.Read(f, c, buffers_[0].data());
      while (next < pairs.size() && pairs[next].first < f + c) {
        std::memcpy(&centroids_[pairs[next].second * d_], rows + (pairs[next].first - f) * d_,
                    d_ * sizeof(float));
        ++next;
      }
    }
    THROW_CHECK(next == k_) << "Palette seeding missed " << (k_ - next) << " entries";
  }

  // Labels every row against the current centroids and returns how many labels changed. With
  // accumulate set it also refills the sums and counts for Update. Labels start at 0, so the first
  // pass counts the rows whose nearest entry is not entry 0.
  uint64_t Pass(bool accumulate) {
    for (uint64_t j = 0; j < k_; ++j) {
      double norm = 0.0;
      for (uint64_t c = 0; c < d_; ++c) {
        const double v = centroids_[j * d_ + c];
        norm += v * v;
      }
      norms_[j] = static_cast<float>(norm);
    }
    clusterer_.SetCentroids(centroids_, norms_);
    if (accumulate) {
      std::fill(sums_.begin(), sums_.end(), 0.0);
      std::fill(counts_.begin(), counts_.end(), 0u);
    }
    uint64_t moved = 0;
    int buffer = 0;
    for (uint64_t f = 0; f < n_; f += tile_, buffer ^= 1) {
      const uint64_t c = std::min(n_ - f, tile_);
      const float* rows;
      if (resident_ != nullptr) {
        rows = resident_ + f * d_;
      } else {
        if (read_ahead_.valid()) {
          // The previous round started this read into the buffer that is now current; get() waits
          // for it and rethrows a failure of the reader.
          read_ahead_.get();
        } else {
          source_.Read(f, c, buffers_[buffer].data());
        }
        rows = buffers_[buffer].data();
        // No read starts after the last tile, so the next pass begins with none pending and reads
        // row 0 into buffer 0 itself.
        if (f + tile_ < n_) {
          const uint64_t next_first = f + tile_;
          const uint64_t next_count = std::min(n_ - next_first, tile_);
          float* dst = buffers_[buffer ^ 1].data();
          read_ahead_ = std::async(std::launch::async, [this, next_first, next_count, dst] {
            source_.Read(next_first, next_count, dst);
          });
        }
      }
      clusterer_.AssignTile(rows, c, tile_labels_.data());
      // Rows are added in ascending order on this thread, whatever the source, so the rounding of
      // the sums is the same for resident and streamed data.
      for (uint64_t i = 0; i < c; ++i) {
        const uint32_t label = tile_labels_[i];
        if (label != labels_[f + i]) ++moved;
        labels_[f + i] = label;
        if (!accumulate) continue;
        ++counts_[label];
        double* sum = &sums_[label * d_];
        const float* row = rows + i * d_;
        for (uint64_t x = 0; x < d_; ++x) sum[x] += static_cast<double>(row[x]);
      }
    }
    return moved;
  }

  void Update() {
    for (uint64_t j = 0; j < k_; ++j) {
      // An entry that won no row keeps its old centroid, which also avoids dividing by zero.
      if (counts_[j] == 0) continue;
      const double inv = 1.0 / static_cast<double>(counts_[j]);
      for (uint64_t x = 0; x < d_; ++x) {
        centroids_[j * d_ + x] = static_cast<float>(inv * sums_[j * d_ + x]);
      }
    }
  }

  // Moves the centroids and labels out, so the run must not be used afterwards.
  SogShPalette Result() {
    SogShPalette palette;
    palette.centroids = std::move(centroids_);
    palette.labels = std::move(labels_);
    palette.num_entries = k_;
    return palette;
  }

  uint64_t rows() const { return n_; }

 private:
  SogShSource& source_;
  uint64_t n_;
  uint64_t d_;
  uint64_t k_;
  SogPaletteClusterer clusterer_;
  uint64_t tile_;
  const float* resident_;
  std::vector<uint32_t> labels_;
  std::vector<double> sums_;
  std::vector<uint32_t> counts_;
  std::vector<float> norms_;
  std::vector<float> centroids_;
  std::vector<uint32_t> tile_labels_;
  std::vector<float> buffers_[2];
  std::future<void> read_ahead_;
};

}  // namespace

std::unique_ptr<SogShSource> MakeResidentShSource(const float* data, uint64_t rows,
                                                  uint64_t dims) {
  return std::make_unique<ResidentShSource>(data, rows, dims);
}

std::unique_ptr<SogShSource> MakeStreamingShSource(uint64_t rows, uint64_t dims,
                                                   SogShReader reader) {
  return std::make_unique<StreamingShSource>(rows, dims, std::move(reader));
}

void RequireSogVulkanDevice() {
  RequireVulkanInstance();
  const size_t num_devices = VulkanPhysicalDevices().size();
  THROW_CHECK_GT(num_devices, 0u)
      << "SOG conversion requires a Vulkan device, and none is available on this machine.";
}

uint64_t SplitMix64Next(uint64_t* state) {
  *state += 0x9E3779B97F4A7C15ull;
  uint64_t z = *state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::vector<uint32_t> SampleSeedRows(uint64_t n, uint64_t k, uint64_t* state) {
  std::vector<uint32_t> p(n);
  for (uint64_t i = 0; i < n; ++i) p[i] = static_cast<uint32_t>(i);
  const uint64_t picks = std::min(n, k);
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (uint64_t i = 0; i < picks; ++i) {
    const uint64_t m = n - i;
    uint64_t j = 0;
    if (m > 1) {
      // Draws from the largest multiple of m upwards are rejected, so each remainder is equally
      // likely. For m = 10 the maximum ends in 5, so the limit is 5 below it and the accepted
      // draws split evenly over the ten remainders.
      const uint64_t limit = kMax - (kMax % m);
      uint64_t z;
      do {
        z = SplitMix64Next(state);
      } while (z >= limit);
      // When one candidate is left, j stays 0 and the generator does not advance.
      j = z % m;
    }
    // Slot i is final after this swap; later rounds pick only from the slots behind it.
    std::swap(p[i], p[i + j]);
  }
  p.resize(picks);
  return p;
}

SogShPalette ClusterShPalette(SogShSource& source, uint64_t k, const SogKMeansOptions& options) {
  const uint64_t n = source.rows();
  const uint64_t d = source.dims();
  SogShPalette palette;
  if (n == 0 || d == 0 || k == 0) {
    palette.labels.assign(n, 0);
    return palette;
  }
  // With n equal to k the clustering still runs.
  if (n < k) {
    palette.centroids.resize(n * d);
    source.Read(0, n, palette.centroids.data());
    palette.labels.resize(n);
    for (uint64_t i = 0; i < n; ++i) palette.labels[i] = static_cast<uint32_t>(i);
    palette.num_entries = n;
    return palette;
  }
  KMeansRun run(source, k, options);
  run.Seed();
  // At most one row in a thousand may still move: 5 for 5000 rows, and 1 for 700, where the
  // division gives 0.
  const uint64_t threshold = std::max<uint64_t>(n / 1000, 1);
  for (int32_t pass = 1; pass <= options.iterations; ++pass) {
    const uint64_t moved = run.Pass(true);
    if (moved <= threshold) {
      LOG(INFO) << "  k-means settled after " << pass << " of " << options.iterations
                << " passes (" << moved << " splats moved, threshold " << threshold << ")";
      // Returning before Update keeps the labels matched to the centroids they were computed from.
      return run.Result();
    }
    run.Update();
  }
  // The last Update moved the centroids after the labels were set, so one more pass labels against
  // the final ones. With zero iterations this is the only pass, and it labels against the seeds.
  run.Pass(false);
  return run.Result();
}

}  // namespace sfmkit::mvs
