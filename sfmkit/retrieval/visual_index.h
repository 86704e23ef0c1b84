// The visual index: which indexed images look most like a given image.
//
// Descriptors are quantized into visual words learned by k-means; the words
// are searched through a faiss IVF spectral-hash index (ITQ rotation). Every
// indexed feature is filed in the inverted file of its nearest word(s) with a
// Hamming signature (sfmkit/retrieval/inverted_index.h); a query scores the
// indexed images by their Hamming-weighted shared words and can re-rank the
// best of them by spatial verification of one-to-one feature matches
// (sfmkit/retrieval/vote_and_verify.h).
//
// Calling order: Create -> Build -> Write (training); Read -> Add... ->
// Prepare -> queries. Add after Prepare is allowed but requires Prepare again
// before the next query. Prepared indexes may be queried from several threads
// at once; everything else is for one thread at a time. Before every faiss
// training and search call the index sets the calling thread's OpenMP thread
// count (a positive num_threads, else the hardware concurrency) and switches
// nested parallelism off.
//
// Index file: i32 file_version (1), i32 descriptor dimension, i32 embedding
// dimension, faiss's serialization of the word index, then the inverted-index
// block. The file is written through "<path>.tmp" and renamed over the path,
// so a failed write never leaves a partial index behind.
//
// Errors throw: failed checks by the engine's check convention
// (std::invalid_argument), unknown dimensions, remote paths and damaged files
// std::runtime_error, faiss's own failures as faiss exceptions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "sfmkit/feature/types.h"
#include "sfmkit/retrieval/inverted_index.h"

namespace sfmkit {

// One row per feature, DescDim() columns.
using VisualIndexDescriptors = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// A thread count of -1 (or anything below 1) means all hardware threads.
struct VisualIndexBuildOptions {
  // k-means clusters, the visual words.
  int num_visual_words = 65536;
  // k-means iterations per run.
  int num_iterations = 100;
  // k-means runs; the best is kept.
  int num_rounds = 3;
  // Lists probed when the training descriptors are assigned to words.
  int num_checks = 256;
  int num_threads = -1;
};

struct VisualIndexIndexOptions {
  // Nearest words each added feature is filed under.
  int num_neighbors = 1;
  // Lists probed per descriptor.
  int num_checks = 64;
  int num_threads = -1;
};

struct VisualIndexQueryOptions {
  // Best images kept; negative keeps all.
  int max_num_images = -1;
  // Nearest words looked up per query descriptor.
  int num_neighbors = 5;
  // Images re-ranked by spatial verification and kept; 0 or less disables it.
  int num_images_after_verification = 0;
  // Lists probed per descriptor.
  int num_checks = 64;
  int num_threads = -1;
};

// x, y copied; scale = mean length of the shape's two columns; orientation =
// angle of the first column.
FeatureGeometry FeatureGeometryFromKeypoint(const FeatureKeypoint& keypoint);

// The faiss factory description of the word index over num_words words of
// desc_dim components: "IVF<nlist>,ITQ<nbits>,SH" with
// nlist = min(floor(2 sqrt(num_words)), num_words) and
// nbits = min(desc_dim / 2, num_words).
std::string VisualIndexFactoryString(int num_words, int desc_dim);

class VisualIndex {
 public:
  using BuildOptions = VisualIndexBuildOptions;
  using IndexOptions = VisualIndexIndexOptions;
  using QueryOptions = VisualIndexQueryOptions;

  virtual ~VisualIndex() = default;

  virtual size_t NumVisualWords() const = 0;
  virtual size_t NumImages() const = 0;
  virtual int DescDim() const = 0;
  virtual int EmbeddingDim() const = 0;

  // Files every feature of a not yet indexed image under its nearest words;
  // an image indexed before is left alone. Keypoints and descriptor rows
  // correspond one to one.
  virtual void Add(const IndexOptions& options, int image_id, const FeatureKeypoints& keypoints,
                   const VisualIndexDescriptors& descriptors) = 0;
  virtual bool IsImageIndexed(int image_id) const = 0;

  // Best-matching images, best first, then (when num_images_after_verification
  // is positive) re-ranked by spatial verification.
  virtual void QueryWithVerification(const QueryOptions& options,
                                     const FeatureKeypoints& keypoints,
                                     const VisualIndexDescriptors& descriptors,
                                     std::vector<ImageScore>* image_scores) const = 0;
  // QueryWithVerification without keypoints (so without verification).
  virtual void Query(const QueryOptions& options, const VisualIndexDescriptors& descriptors,
                     std::vector<ImageScore>* image_scores) const = 0;

  // Sorts the inverted files and computes IDF weights and normalizations;
  // required before any query.
  virtual void Prepare() = 0;

  // Learns the visual words, the word search index and the Hamming-embedding
  // thresholds from training descriptors.
  virtual void Build(const BuildOptions& options, const VisualIndexDescriptors& descriptors) = 0;

  virtual void Write(const std::string& path) const = 0;

  // An empty index for (128, 64) or (32, 8); other pairs throw
  // std::runtime_error.
  static std::unique_ptr<VisualIndex> Create(int desc_dim = 128, int embedding_dim = 64);

  // The index stored in the file (not prepared).
  static std::unique_ptr<VisualIndex> Read(const std::string& path);

 protected:
  // Reads the body of an index file from `offset` (after the header).
  virtual void Read(const std::string& path, int64_t offset) = 0;
};

}  // namespace sfmkit
