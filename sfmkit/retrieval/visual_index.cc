/*
 * Maps feature descriptors to visual words, ranks indexed images by the words they share with a
 * query, and can re-rank the best ones by geometric agreement. A faiss index finds the nearest
 * words, while an inverted index holds the image entries per word and does the scoring. A word
 * index comes from Build or from a file, then images are added, then Prepare must run before a
 * query is accepted. Retrieval first shortens the image list; verification then pairs features one
 * to one and adds a geometric score. The on-disk form is a short header, the faiss index and the
 * inverted index, in that order.
 */
#include "sfmkit/retrieval/visual_index.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/heap/fibonacci_heap.hpp>
#include <faiss/Clustering.h>
#include <faiss/IndexFlat.h>
#include <faiss/IndexIVF.h>
#include <faiss/index_factory.h>
#include <faiss/index_io.h>

#include "sfmkit/retrieval/vote_and_verify.h"
#include "sfmkit/util/file.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/threading.h"

namespace sfmkit {
namespace {

// VisualIndex::Read compares against a literal 1, so a new value here needs the same change there.
constexpr int32_t kFileVersion = 1;
// Three int32 values, the version and the two dimensions, take 3 * 4 = 12 bytes; the faiss data
// starts right after them.
constexpr int64_t kHeaderBytes = 12;

// The calling thread's OpenMP thread count for the next faiss call.
void SetFaissThreads(const int num_threads) {
  // With one active level, a parallel region nested inside another runs on a single thread, so the
  // thread count below is not multiplied.
  omp_set_max_active_levels(1);
  omp_set_num_threads(GetEffectiveNumThreads(num_threads));
}

// Closes a C file handle when it goes out of scope.
struct FileCloser {
  void operator()(FILE* file) const {
    if (file != nullptr) std::fclose(file);
  }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

// A query feature's or database feature's candidate partner.
template <int kEmbeddingDim>
struct Candidate {
  float weight = 0;
  // Neither pointer owns its entry, so the query entries and the inverted index must stay in place
  // while candidates are in use.
  const InvertedFileEntry<kEmbeddingDim>* query_entry = nullptr;
  const InvertedFileEntry<kEmbeddingDim>* database_entry = nullptr;
};

// Candidates keyed by the feature index of one side. One image has two such tables holding the
// same candidates, one keyed by query feature and one by database feature.
template <int kEmbeddingDim>
using CandidateTable = std::unordered_map<int, std::vector<Candidate<kEmbeddingDim>>>;

// Greedy one-to-one selection over the candidates of one image: the feature
// (of either side) with the fewest available candidates is matched first, to
// its best live partner.
template <int kEmbeddingDim>
std::vector<FeatureGeometryMatch> SelectOneToOneMatches(CandidateTable<kEmbeddingDim>* by_query,
                                                        CandidateTable<kEmbeddingDim>* by_database) {
  using Key = std::pair<int, int>;  // (-available candidates, feature index)
  using Heap = boost::heap::fibonacci_heap<Key>;
  // Best weight first, so the first live partner met in the selection loop is also the best one.
  // The stable sort keeps insertion order between equal weights.
  for (auto* table : {by_query, by_database}) {
    for (auto& [idx, candidates] : *table) {
      std::stable_sort(candidates.begin(), candidates.end(),
                       [](const auto& a, const auto& b) { return a.weight > b.weight; });
    }
  }
  // The heaps yield the largest key first. Counts are stored negated, so a feature with 1
  // candidate (-1) comes out before one with 3 (-3).
  Heap heaps[2];
  // A feature is live while its handle is here. Matching a partner erases the handle but leaves
  // the heap node, which is skipped when it is popped later.
  std::unordered_map<int, typename Heap::handle_type> handles[2];
  CandidateTable<kEmbeddingDim>* tables[2] = {by_query, by_database};
  for (int side = 0; side < 2; ++side) {
    for (const auto& [idx, candidates] : *tables[side]) {
      handles[side][idx] = heaps[side].push({-static_cast<int>(candidates.size()), idx});
    }
  }
  // The feature index of a candidate on one side (0 query, 1 database).
  const auto feature_idx = [](const Candidate<kEmbeddingDim>& candidate, int side) {
    return side == 0 ? candidate.query_entry->feature_idx : candidate.database_entry->feature_idx;
  };
  // Losing one candidate raises the negated count, for example from -3 to -2, which is why the
  // heap operation is an increase. The handle must belong to a node still in the heap.
  const auto decrease_available = [&](int side, typename Heap::handle_type handle) {
    Key key = *handle;
    key.first += 1;
    heaps[side].increase(handle, key);
  };

  std::vector<FeatureGeometryMatch> matches;
  // Example: query 0 fits database 5 (0.9) and 6 (0.5), query 1 fits only 5 (0.3). Query 1 has one
  // candidate and goes first, taking 5. Query 0 drops to one candidate, finds 5 gone and takes 6.
  // Picking the highest weight first would pair 0 with 5 and leave query 1 without a partner.
  while (!heaps[0].empty() && !heaps[1].empty()) {
    // On equal counts the query side goes first.
    const int side1 = heaps[0].top().first >= heaps[1].top().first ? 0 : 1;
    const int side2 = 1 - side1;
    const int idx1 = heaps[side1].top().second;
    heaps[side1].pop();
    const auto live1 = handles[side1].find(idx1);
    if (live1 == handles[side1].end()) continue;
    // Erased before the partners are scanned: the node has been popped, so the update loop below
    // must not find this handle when it meets idx1 among the partner's candidates.
    handles[side1].erase(live1);
    bool matched = false;
    for (const Candidate<kEmbeddingDim>& candidate : (*tables[side1])[idx1]) {
      const int idx2 = feature_idx(candidate, side2);
      const auto live2 = handles[side2].find(idx2);
      if (live2 == handles[side2].end()) continue;
      // idx1 is already taken, so its remaining live partners each have one candidate fewer.
      if (matched) {
        decrease_available(side2, live2->second);
        continue;
      }
      matched = true;
      matches.push_back({candidate.query_entry->geometry, candidate.database_entry->geometry});
      handles[side2].erase(live2);
      // The chosen partner is used up as well, so the live features that also had it as a
      // candidate lose one option.
      for (const Candidate<kEmbeddingDim>& other : (*tables[side2])[idx2]) {
        const auto live = handles[side1].find(feature_idx(other, side1));
        if (live != handles[side1].end()) decrease_available(side1, live->second);
      }
    }
  }
  return matches;
}

// Holds the word index and the inverted index for one pair of descriptor and embedding sizes fixed
// at compile time. Word ids link the two: the id faiss returns for a word is also the number of
// its inverted file.
template <int kDescDim, int kEmbeddingDim>
class FaissVisualIndex : public VisualIndex {
 public:
  using WordIds = typename InvertedIndex<kDescDim, kEmbeddingDim>::WordIds;
  using Entry = InvertedFileEntry<kEmbeddingDim>;

  // Build adds one vector per visual word, so the faiss total is the word count. It is 0 while no
  // word index is present.
  size_t NumVisualWords() const override {
    return index_ == nullptr ? 0 : static_cast<size_t>(index_->ntotal);
  }
  size_t NumImages() const override { return image_ids_.size(); }
  int DescDim() const override { return kDescDim; }
  int EmbeddingDim() const override { return kEmbeddingDim; }

  // Adding an image id a second time does nothing, even with different features. An image without
  // descriptors is registered but gets no entries, and needs no word index.
  void Add(const IndexOptions& options, const int image_id, const FeatureKeypoints& keypoints,
           const VisualIndexDescriptors& descriptors) override {
    THROW_CHECK_EQ(descriptors.cols(), kDescDim);
    const FeatureKeypoints& geometries = keypoints;
    THROW_CHECK_EQ(geometries.size(), descriptors.rows());
    if (image_ids_.count(image_id) > 0) return;
    image_ids_.insert(image_id);
    // New entries make the finalized weights stale, so queries are refused until Prepare runs
    // again.
    prepared_ = false;
    if (descriptors.rows() == 0) return;
    const WordIds word_ids =
        FindWordIds(descriptors, options.num_neighbors, options.num_checks, options.num_threads);
    for (Eigen::Index i = 0; i < descriptors.rows(); ++i) {
      const FeatureGeometry geometry =
          FeatureGeometryFromKeypoint(keypoints[static_cast<size_t>(i)]);
      // With several neighbours one feature is entered under several words, with the same feature
      // index each time. faiss fills the missing places with -1 when it finds fewer words than
      // asked for.
      for (Eigen::Index j = 0; j < word_ids.cols(); ++j) {
        if (word_ids(i, j) == -1) continue;
        inverted_index_.AddEntry(image_id, word_ids(i, j), static_cast<int>(i), descriptors.row(i),
                                 geometry);
      }
    }
  }

  bool IsImageIndexed(const int image_id) const override { return image_ids_.count(image_id) > 0; }

  // Ranks by retrieval score first, then gathers feature pairs for the images that survived,
  // reduces them to one-to-one matches and adds the verification score. A zero or negative
  // num_images_after_verification returns the plain ranking, and the keypoints are then not looked
  // at.
  void QueryWithVerification(const QueryOptions& options, const FeatureKeypoints& keypoints,
                             const VisualIndexDescriptors& descriptors,
                             std::vector<ImageScore>* image_scores) const override {
    THROW_CHECK_EQ(descriptors.cols(), kDescDim);
    WordIds word_ids;
    QueryAndFindWordIds(options, descriptors, image_scores, &word_ids);
    if (options.num_images_after_verification <= 0) return;
    const FeatureKeypoints& geometries = keypoints;
    THROW_CHECK_EQ(descriptors.rows(), geometries.size());

    std::unordered_set<int> verified_ids;
    // Restricting the search to retrieved images keeps the candidate tables small; other images
    // could not enter the result anyway.
    for (const ImageScore& score : *image_scores) verified_ids.insert(score.image_id);

    // Candidates point into this vector, which is never resized.
    std::vector<Entry> query_entries(static_cast<size_t>(descriptors.rows()));
    // The outer key is the image id, since one-to-one selection runs separately for each image.
    std::unordered_map<int, CandidateTable<kEmbeddingDim>> by_query;
    std::unordered_map<int, CandidateTable<kEmbeddingDim>> by_database;
    std::vector<const Entry*> word_matches;
    for (Eigen::Index i = 0; i < descriptors.rows(); ++i) {
      Entry& query_entry = query_entries[static_cast<size_t>(i)];
      query_entry.image_id = -1;
      query_entry.feature_idx = static_cast<int>(i);
      query_entry.geometry = FeatureGeometryFromKeypoint(keypoints[static_cast<size_t>(i)]);
      // image -> database feature -> best (weight, entry) for this query
      // feature over all its words.
      std::unordered_map<int, std::unordered_map<int, std::pair<float, const Entry*>>> best;
      for (Eigen::Index j = 0; j < word_ids.cols(); ++j) {
        const int64_t word_id = word_ids(i, j);
        if (word_id == -1) continue;
        // The binary thresholds belong to the word, so the query descriptor is converted again for
        // each word before it is compared with that word's entries.
        inverted_index_.ConvertToBinaryDescriptor(word_id, descriptors.row(i),
                                                  &query_entry.descriptor);
        const float idf = inverted_index_.GetIDFWeight(word_id);
        inverted_index_.FindMatches(word_id, verified_ids, &word_matches);
        for (const Entry* match : word_matches) {
          const size_t distance = (query_entry.descriptor ^ match->descriptor).count();
          if (distance > static_cast<size_t>(kMaxHammingDistance)) continue;
          // Closer descriptors and rarer words weigh more. With 64 bits, distance 8 gives 0.7788;
          // an idf of ln 3 = 1.0986 then yields 0.7788 * 1.2069, about 0.94.
          const float weight = HammingDistWeight<kEmbeddingDim>::Get(distance) * idf * idf;
          // The same two features can meet in more than one word. Keeping just the best weight
          // makes them a single candidate, so the list lengths used in the selection count
          // distinct partners.
          auto& stored = best[match->image_id];
          const auto it = stored.find(match->feature_idx);
          if (it == stored.end()) {
            stored.emplace(match->feature_idx, std::make_pair(weight, match));
          } else if (weight > it->second.first) {
            it->second = {weight, match};
          }
        }
      }
      for (const auto& [image_id, features] : best) {
        for (const auto& [database_idx, weighted] : features) {
          const Candidate<kEmbeddingDim> candidate{weighted.first, &query_entry, weighted.second};
          // The candidate goes into both tables, because the selection starts from either side and
          // needs the counts of both to agree.
          by_query[image_id][static_cast<int>(i)].push_back(candidate);
          by_database[image_id][database_idx].push_back(candidate);
        }
      }
    }

    const VoteAndVerifyOptions vote_options;
    for (ImageScore& score : *image_scores) {
      auto& query_table = by_query[score.image_id];
      // An image without any candidate keeps its retrieval score unchanged.
      if (query_table.empty()) continue;
      const std::vector<FeatureGeometryMatch> matches =
          SelectOneToOneMatches<kEmbeddingDim>(&query_table, &by_database[score.image_id]);
      // The verification result is added to the retrieval score, not put in its place, so both
      // influence the final order.
      score.score += static_cast<float>(VoteAndVerify(vote_options, matches));
    }

    const auto by_score = [](const ImageScore& a, const ImageScore& b) {
      return a.score > b.score;
    };
    const size_t num_kept = std::min(image_scores->size(),
                                     static_cast<size_t>(options.num_images_after_verification));
    if (num_kept == image_scores->size()) {
      std::sort(image_scores->begin(), image_scores->end(), by_score);
    } else {
      // Just the first num_kept places are put in order; the rest is cut off right after.
      std::partial_sort(image_scores->begin(), image_scores->begin() + static_cast<long>(num_kept),
                        image_scores->end(), by_score);
      image_scores->resize(num_kept);
    }
  }

  void Query(const QueryOptions& options, const VisualIndexDescriptors& descriptors,
             std::vector<ImageScore>* image_scores) const override {
    // The keypoint list is empty, so for a non-empty query the size check passes only when
    // verification is switched off in the options.
    QueryWithVerification(options, FeatureKeypoints(), descriptors, image_scores);
  }

  // Must follow the last Add: it finalizes the inverted index, on whose weights the scores depend,
  // and unlocks querying.
  void Prepare() override {
    inverted_index_.Finalize();
    prepared_ = true;
  }

  // Learns the words by k-means, puts them in a searchable faiss index, then derives the binary
  // embedding from the same training descriptors. The descriptors train the index but are not
  // entered as an image.
  void Build(const BuildOptions& options, const VisualIndexDescriptors& descriptors) override {
    THROW_CHECK_EQ(descriptors.cols(), kDescDim);
    const int num_words = options.num_visual_words;
    THROW_CHECK_GT(num_words, 0);

    faiss::Clustering clustering(kDescDim, num_words);
    clustering.niter = options.num_iterations;
    clustering.nredo = options.num_rounds;
    clustering.verbose = false;
    faiss::IndexFlatL2 assignment_index(kDescDim);
    // k-means runs with the index's thread count too, so that it does not
    // take every hardware thread when the caller asked for fewer.
    SetFaissThreads(options.num_threads);
    clustering.train(descriptors.rows(), descriptors.data(), assignment_index);
    // A view of the centroids without a copy, so clustering must outlive its use below.
    const Eigen::Map<const VisualIndexDescriptors> visual_words(clustering.centroids.data(),
                                                                num_words, kDescDim);
    THROW_CHECK_EQ(visual_words.cols(), kDescDim);

    const std::string description = VisualIndexFactoryString(num_words, kDescDim);
    // This is a global faiss setting, so the old value is put back on both the normal and the
    // throwing path.
    const int verbose = faiss::index_factory_verbose;
    faiss::index_factory_verbose = 0;
    std::unique_ptr<faiss::Index> created;
    try {
      created.reset(faiss::index_factory(kDescDim, description.c_str(), faiss::METRIC_L2));
    } catch (...) {
      faiss::index_factory_verbose = verbose;
      throw;
    }
    faiss::index_factory_verbose = verbose;
    auto* ivf = dynamic_cast<faiss::IndexIVF*>(created.get());
    THROW_CHECK_NOTNULL(ivf);
    // Ownership moves only after the cast is known to have worked; if the check throws, created
    // still frees the index.
    created.release();
    std::unique_ptr<faiss::IndexIVF> index(ivf);
    SetFaissThreads(options.num_threads);
    index->train(num_words, visual_words.data());
    // The words are added in centroid order and faiss numbers them from 0, so a search result can
    // be used directly as a word id.
    index->add(num_words, visual_words.data());
    index_ = std::move(index);

    inverted_index_ = InvertedIndex<kDescDim, kEmbeddingDim>();
    // The order matters: the files per word must exist and the projection must be set before the
    // thresholds are computed from the projected descriptors.
    inverted_index_.Initialize(static_cast<int>(NumVisualWords()));
    inverted_index_.GenerateHammingEmbeddingProjection();
    // Each training descriptor counts toward its single nearest word.
    const WordIds word_ids = FindWordIds(descriptors, 1, options.num_checks, options.num_threads);
    inverted_index_.ComputeHammingEmbedding(descriptors, word_ids);
  }

  // Writes three parts to a temporary file beside the target and renames it at the end, so a
  // failure while writing leaves an existing file at path as it was.
  void Write(const std::string& path) const override {
    ThrowCheckNotNull(__FILE__, __LINE__, "'index_' Must be non NULL", index_.get());
    const std::string tmp_path = path + ".tmp";
    try {
      {
        std::ofstream file(tmp_path, std::ios::binary | std::ios::trunc);
        THROW_CHECK_FILE_OPEN(file, path);
        internal::WriteBinary(&file, kFileVersion);
        internal::WriteBinary(&file, static_cast<int32_t>(kDescDim));
        internal::WriteBinary(&file, static_cast<int32_t>(kEmbeddingDim));
        // Closing flushes the header, so the append handle opened next continues after it. A
        // failed flush shows up in the check that follows.
        file.close();
        THROW_CHECK(!file.fail()) << "Could not write " << path;
      }
      {
        FileHandle fout(std::fopen(tmp_path.c_str(), "ab"));
        ThrowCheckNotNull(__FILE__, __LINE__, "'fout' Must be non NULL", fout.get());
        faiss::write_index(index_.get(), fout.get());
        // The handle is released first so that the result of closing can be checked and the file
        // is not closed twice.
        THROW_CHECK_EQ(std::fclose(fout.release()), 0) << "Could not write " << path;
      }
      {
        std::ofstream file(tmp_path, std::ios::binary | std::ios::app);
        THROW_CHECK_FILE_OPEN(file, path);
        inverted_index_.Write(&file);
        file.close();
        THROW_CHECK(!file.fail()) << "Could not write " << path;
      }
      std::filesystem::rename(tmp_path, path);
    } catch (...) {
      std::error_code ignored;
      // The error_code overload does not throw, so the original exception is the one that reaches
      // the caller.
      std::filesystem::remove(tmp_path, ignored);
      throw;
    }
  }

 protected:
  // Loads the part after the header in two steps, through a C handle for faiss and a stream for
  // the inverted index. It does not set prepared_, so Prepare is still needed before querying.
  void Read(const std::string& path, const int64_t offset) override {
    int64_t inverted_offset = 0;
    {
      FileHandle fin(std::fopen(path.c_str(), "rb"));
      ThrowCheckNotNull(__FILE__, __LINE__, "'fin' Must be non NULL", fin.get());
      THROW_CHECK_EQ(std::fseek(fin.get(), offset, SEEK_SET), 0);
      std::unique_ptr<faiss::Index> read(faiss::read_index(fin.get()));
      ThrowCheckNotNull(__FILE__, __LINE__, "'faiss::read_index(fin)' Must be non NULL", read.get());
      // A stored index of another type leaves the word index absent.
      index_.reset(dynamic_cast<faiss::IndexIVF*>(read.get()));
      // If the cast gave null, read keeps the object and frees it; otherwise index_ now owns it
      // and read must let go.
      if (index_ != nullptr) read.release();
      // The file stores no length for the faiss part, so the position where its reader stopped
      // marks the start of the inverted index.
      inverted_offset = std::ftell(fin.get());
    }
    std::ifstream file(path, std::ios::binary);
    THROW_CHECK_FILE_OPEN(file, path);
    const uint64_t file_size = std::filesystem::file_size(path);
    THROW_CHECK_LE(static_cast<uint64_t>(inverted_offset), file_size);
    file.seekg(inverted_offset);
    // The number of bytes left lets the reader reject counts that cannot fit in the file.
    inverted_index_.Read(&file, file_size - static_cast<uint64_t>(inverted_offset));
    // Image ids have no section of their own in the file; they are recovered from the inverted
    // index.
    image_ids_.clear();
    inverted_index_.GetImageIds(&image_ids_);
  }

 private:
  // Returns one row per descriptor with its nearest words, padded with -1. Needs a word index and
  // at least one descriptor; the callers return early on empty input.
  WordIds FindWordIds(const VisualIndexDescriptors& descriptors, const int num_neighbors,
                      const int num_checks, const int num_threads) const {
    THROW_CHECK_EQ(descriptors.cols(), kDescDim);
    THROW_CHECK_GT(descriptors.rows(), 0);
    THROW_CHECK_GT(num_neighbors, 0);
    ThrowCheckNotNull(__FILE__, __LINE__, "'index_' Must be non NULL", index_.get());
    WordIds word_ids(descriptors.rows(), num_neighbors);
    std::vector<float> distances(static_cast<size_t>(word_ids.size()));
    faiss::SearchParametersIVF params;
    // num_checks is the number of faiss lists probed, with at least one. More lists make the
    // result more exact and the search slower.
    params.nprobe = static_cast<size_t>(std::max(num_checks, 1));
    // Zero means no limit on the vectors compared within the probed lists.
    params.max_codes = 0;
    SetFaissThreads(num_threads);
    index_->search(descriptors.rows(), descriptors.data(), num_neighbors, distances.data(),
                   word_ids.data(), &params);
    return word_ids;
  }

  // Ranks the indexed images by retrieval score and keeps the best
  // max_num_images; also returns the query's word ids.
  void QueryAndFindWordIds(const QueryOptions& options, const VisualIndexDescriptors& descriptors,
                           std::vector<ImageScore>* image_scores, WordIds* word_ids) const {
    // Guards against scoring with weights that are missing or out of date after an Add.
    THROW_CHECK(prepared_);
    THROW_CHECK_EQ(descriptors.cols(), kDescDim);
    image_scores->clear();
    if (descriptors.rows() == 0) return;
    *word_ids =
        FindWordIds(descriptors, options.num_neighbors, options.num_checks, options.num_threads);
    inverted_index_.Query(descriptors, *word_ids, image_scores);
    const auto by_score = [](const ImageScore& a, const ImageScore& b) {
      return a.score > b.score;
    };
    // A negative limit keeps all images. The sign is tested before the cast, which would otherwise
    // turn -1 into a huge number; a limit of 0 gives an empty list.
    if (options.max_num_images >= 0 &&
        static_cast<size_t>(options.max_num_images) < image_scores->size()) {
      std::partial_sort(image_scores->begin(), image_scores->begin() + options.max_num_images,
                        image_scores->end(), by_score);
      image_scores->resize(static_cast<size_t>(options.max_num_images));
    } else {
      std::sort(image_scores->begin(), image_scores->end(), by_score);
    }
  }

  // Null until Build or Read supplies a word index; searching and writing check for that.
  std::unique_ptr<faiss::IndexIVF> index_;
  InvertedIndex<kDescDim, kEmbeddingDim> inverted_index_;
  std::unordered_set<int> image_ids_;
  // Set by Prepare and cleared by Add.
  bool prepared_ = false;
};

}  // namespace

// Reduces the affine shape to a similarity: scale is the mean length of the two matrix columns,
// orientation the angle of the first. For a11 = 0, a21 = 2, a12 = -2, a22 = 0 this gives scale 2
// and orientation pi / 2.
FeatureGeometry FeatureGeometryFromKeypoint(const FeatureKeypoint& keypoint) {
  FeatureGeometry geometry;
  geometry.x = keypoint.x;
  geometry.y = keypoint.y;
  geometry.scale = 0.5f * (std::sqrt(keypoint.a11 * keypoint.a11 + keypoint.a21 * keypoint.a21) +
                           std::sqrt(keypoint.a12 * keypoint.a12 + keypoint.a22 * keypoint.a22));
  geometry.orientation = std::atan2(keypoint.a21, keypoint.a11);
  return geometry;
}

// For 256 words and dimension 128 there are 2 * 16 = 32 lists and min(64, 256) = 64 bits, giving
// "IVF32,ITQ64,SH". The caps matter for tiny vocabularies: one word gives "IVF1,ITQ1,SH" instead
// of two lists for one vector.
std::string VisualIndexFactoryString(const int num_words, const int desc_dim) {
  const int num_lists =
      std::min(static_cast<int>(2.0 * std::sqrt(static_cast<double>(num_words))), num_words);
  const int num_bits = std::min(desc_dim / 2, num_words);
  return "IVF" + std::to_string(num_lists) + ",ITQ" + std::to_string(num_bits) + ",SH";
}

// The sizes are template arguments, so a new combination needs its own branch here; others throw.
std::unique_ptr<VisualIndex> VisualIndex::Create(const int desc_dim, const int embedding_dim) {
  if (desc_dim == 128 && embedding_dim == 64) {
    return std::make_unique<FaissVisualIndex<128, 64>>();
  }
  if (desc_dim == 32 && embedding_dim == 8) {
    return std::make_unique<FaissVisualIndex<32, 8>>();
  }
  throw std::runtime_error("Visual index with descriptor dimension " + std::to_string(desc_dim) +
                           " and embedding dimension " + std::to_string(embedding_dim) +
                           " not implemented.");
}

// Reads the header to learn which sizes to create, then lets that object reopen the file and load
// the rest from behind the header.
std::unique_ptr<VisualIndex> VisualIndex::Read(const std::string& path) {
  if (IsUri(path)) {
    throw std::runtime_error("Remote resource URIs are not supported: '" + path +
                             "'. Provide a local filesystem path instead.");
  }
  std::ifstream file(path, std::ios::binary);
  THROW_CHECK_FILE_OPEN(file, path);
  const int32_t file_version = internal::ReadBinary<int32_t>(&file);
  THROW_CHECK_EQ(file_version, 1)
      << "Failed to read faiss index. This may be caused by reading a legacy index in an older "
         "format, which is no longer supported. Rebuild the index with the vocab_tree_builder "
         "command.";
  const int32_t desc_dim = internal::ReadBinary<int32_t>(&file);
  const int32_t embedding_dim = internal::ReadBinary<int32_t>(&file);
  file.close();
  // Sizes read from the file that Create does not know end in its exception, before the faiss data
  // is touched.
  std::unique_ptr<VisualIndex> index = Create(desc_dim, embedding_dim);
  index->Read(path, kHeaderBytes);
  return index;
}

}  // namespace sfmkit
