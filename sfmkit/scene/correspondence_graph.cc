/*
 * Records keypoint matches between images and answers lookups on them. AddCorrespondences stores
 * each accepted match on both keypoints, so the graph can be walked from either side, and keeps
 * the image and pair counters in step. Finalize then packs the per-keypoint lists and frees them.
 * After that, FindCorrespondences is the single reader of the packed arrays; the copying,
 * transitive and per-pair queries go through it and share its range checks.
 */
#include "sfmkit/scene/correspondence_graph.h"

#include <algorithm>
#include <map>
#include <set>

#include "sfmkit/scene/database.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {

// Stays 0 until Finalize counts the keypoints whose list is not empty.
uint32_t CorrespondenceGraph::NumObservationsForImage(image_t image_id) const {
  return images_.at(image_id).num_observations;
}

uint32_t CorrespondenceGraph::NumCorrespondencesForImage(image_t image_id) const {
  return images_.at(image_id).num_correspondences;
}

uint32_t CorrespondenceGraph::NumCorrespondencesBetweenImages(image_t image_id1,
                                                              image_t image_id2) const {
  return image_pairs_.at(ImagePairToPairId(image_id1, image_id2)).num_correspondences;
}

// The keypoint count given here fixes the valid index range that AddCorrespondences checks
// against.
void CorrespondenceGraph::AddImage(image_t image_id, size_t num_points2D) {
  THROW_CHECK(!ExistsImage(image_id));
  images_[image_id].corrs.resize(num_points2D);
}

void CorrespondenceGraph::AddCorrespondences(image_t image_id1, image_t image_id2,
                                             const FeatureMatches& matches) {
  // Tested before any lookup, so a self-match creates no pair record.
  if (image_id1 == image_id2) {
    LOG(WARNING) << "Cannot use self-matches for image_id=" << image_id1;
    return;
  }
  // Both images are looked up before the pair entry is created, so an unknown image throws without
  // leaving a pair record or changed counters behind.
  ImageRecord& image1 = images_.at(image_id1);
  ImageRecord& image2 = images_.at(image_id2);
  const uint32_t num_matches = static_cast<uint32_t>(matches.size());
  // Creates the record on first use. It stays even if every match is then rejected, with a count
  // of 0.
  PairRecord& pair = image_pairs_[ImagePairToPairId(image_id1, image_id2)];
  // The counters start from the full list and reject() takes one back per skipped match: four
  // matches with two refused leave 2.
  image1.num_correspondences += num_matches;
  image2.num_correspondences += num_matches;
  pair.num_correspondences += num_matches;

  auto reject = [&]() {
    image1.num_correspondences -= 1;
    image2.num_correspondences -= 1;
    pair.num_correspondences -= 1;
  };
  // A linear scan suffices because a keypoint's list holds at most one entry per other image.
  auto links_to = [](const std::vector<Correspondence>& list, image_t other) {
    return std::any_of(list.begin(), list.end(),
                       [other](const Correspondence& c) { return c.image_id == other; });
  };

  for (const FeatureMatch& match : matches) {
    const bool valid1 = match.point2D_idx1 < image1.corrs.size();
    const bool valid2 = match.point2D_idx2 < image2.corrs.size();
    if (valid1 && valid2) {
      std::vector<Correspondence>& corrs1 = image1.corrs[match.point2D_idx1];
      std::vector<Correspondence>& corrs2 = image2.corrs[match.point2D_idx2];
      // A keypoint may have only one partner in a given other image, so a link at either end
      // refuses the match. After (3, 7), both (3, 8) and (4, 7) are duplicates; the first match
      // wins, which makes the input order matter.
      if (!links_to(corrs1, image_id2) && !links_to(corrs2, image_id1)) {
        corrs1.emplace_back(image_id2, match.point2D_idx2);
        corrs2.emplace_back(image_id1, match.point2D_idx1);
      } else {
        reject();
        LOG(WARNING) << "Duplicate correspondence between point2D_idx=" << match.point2D_idx1
                     << " in image_id=" << image_id1 << " and point2D_idx=" << match.point2D_idx2
                     << " in image_id=" << image_id2;
      }
    } else {
      reject();
      // Each side is reported separately, so a match that is out of range on both sides logs two
      // warnings but lowers the counters once.
      if (!valid1) {
        LOG(WARNING) << "point2D_idx=" << match.point2D_idx1 << " in image_id=" << image_id1
                     << " does not exist";
      }
      if (!valid2) {
        LOG(WARNING) << "point2D_idx=" << match.point2D_idx2 << " in image_id=" << image_id2
                     << " does not exist";
      }
    }
  }
}

void CorrespondenceGraph::Finalize() {
  // The first run frees the lists it reads, so a second one would reset the observation counts to
  // 0.
  THROW_CHECK(!finalized_);
  finalized_ = true;
  for (auto& [image_id, image] : images_) {
    image.num_observations = 0;
    size_t num_total_corrs = 0;
    for (const std::vector<Correspondence>& corrs : image.corrs) {
      num_total_corrs += corrs.size();
      if (!corrs.empty()) image.num_observations += 1;
    }
    image.flat_corrs.reserve(num_total_corrs);
    // One entry more than there are keypoints, so the last keypoint also has an end. Lists of
    // sizes 2, 0 and 1 give the starts 0, 2, 2, 3.
    image.flat_corr_starts.resize(image.corrs.size() + 1);
    for (size_t i = 0; i < image.corrs.size(); ++i) {
      image.flat_corr_starts[i] = static_cast<uint32_t>(image.flat_corrs.size());
      image.flat_corrs.insert(image.flat_corrs.end(), image.corrs[i].begin(),
                              image.corrs[i].end());
    }
    image.flat_corr_starts.back() = static_cast<uint32_t>(image.flat_corrs.size());
    THROW_CHECK_EQ(image.flat_corrs.size(), num_total_corrs);
    // Swapping with an empty temporary releases the memory; clear() would keep the outer vector's
    // capacity.
    std::vector<std::vector<Correspondence>>().swap(image.corrs);
  }
}

std::span<const CorrespondenceGraph::Correspondence> CorrespondenceGraph::FindCorrespondences(
    image_t image_id, point2D_t point2D_idx) const {
  // Before Finalize the offset table is empty, so this check reports the wrong phase instead of an
  // index error.
  THROW_CHECK(finalized_);
  const ImageRecord& image = images_.at(image_id);
  // Entry point2D_idx + 1 must exist, i.e. the index is below the keypoint
  // count.
  const uint32_t end = image.flat_corr_starts.at(static_cast<size_t>(point2D_idx) + 1);
  const uint32_t begin = image.flat_corr_starts.at(point2D_idx);
  // The span points into the graph's own storage and must not outlive it. A keypoint without
  // correspondences has equal begin and end, which gives an empty span.
  return std::span<const Correspondence>(image.flat_corrs.data() + begin, end - begin);
}

void CorrespondenceGraph::ExtractCorrespondences(image_t image_id, point2D_t point2D_idx,
                                                 std::vector<Correspondence>* corrs) const {
  // The lookup comes before the clear, so a bad id throws with the caller's vector untouched.
  const std::span<const Correspondence> range = FindCorrespondences(image_id, point2D_idx);
  corrs->clear();
  corrs->reserve(range.size());
  corrs->insert(corrs->end(), range.begin(), range.end());
}

// Breadth-first search in which `corrs` is both the result and the queue. For the chain 1:1 - 2:2
// - 3:3 - 4:0, a query at 1:1 with three hops collects 1:1, 2:2, 3:3, 4:0 and returns 4:0, 2:2,
// 3:3.
void CorrespondenceGraph::ExtractTransitiveCorrespondences(
    image_t image_id, point2D_t point2D_idx, size_t transitivity,
    std::vector<Correspondence>* corrs) const {
  // One hop is the stored list itself, returned in its stored order without the move to the front.
  if (transitivity == 1) {
    ExtractCorrespondences(image_id, point2D_idx, corrs);
    return;
  }
  corrs->clear();
  // This lookup also validates the ids, so a bad query throws even when `transitivity` is 0.
  if (FindCorrespondences(image_id, point2D_idx).empty()) return;

  // The query seeds the queue and is marked as visited, so links leading back to it are not added
  // again. It is taken out at the end.
  corrs->emplace_back(image_id, point2D_idx);
  std::map<image_t, std::set<point2D_t>> visited;
  visited[image_id].insert(point2D_idx);

  // [begin, end) holds the points found in the previous hop; only these are expanded in the next
  // one.
  size_t begin = 0;
  size_t end = 1;
  for (size_t t = 0; t < transitivity; ++t) {
    for (size_t i = begin; i < end; ++i) {
      // Copy: appending to `corrs` may move its storage.
      const Correspondence ref = (*corrs)[i];
      for (const Correspondence& corr : FindCorrespondences(ref.image_id, ref.point2D_idx)) {
        if (visited[corr.image_id].insert(corr.point2D_idx).second) {
          corrs->push_back(corr);
        }
      }
    }
    begin = end;
    end = corrs->size();
    // A hop that found nothing new ends the search, so a large `transitivity` costs no extra
    // rounds.
    if (begin == end) break;
  }

  // Overwriting the query with the last point and dropping the tail removes it without shifting
  // the rest. If the query is the only entry, the pop alone leaves the result empty.
  if (corrs->size() >= 2) corrs->front() = corrs->back();
  corrs->pop_back();
}

FeatureMatches CorrespondenceGraph::FindCorrespondencesBetweenImages(image_t image_id1,
                                                                     image_t image_id2) const {
  FeatureMatches matches;
  // Uses find, so a pair that was never added gives an empty result, where
  // NumCorrespondencesBetweenImages throws.
  const auto pair_it = image_pairs_.find(ImagePairToPairId(image_id1, image_id2));
  if (pair_it == image_pairs_.end() || pair_it->second.num_correspondences == 0) {
    return matches;
  }
  matches.reserve(pair_it->second.num_correspondences);
  const ImageRecord& image1 = images_.at(image_id1);
  // The offset table has one entry more than there are keypoints, and none at all before Finalize;
  // the test for empty keeps the subtraction from wrapping.
  const size_t num_points2D =
      image1.flat_corr_starts.empty() ? 0 : image1.flat_corr_starts.size() - 1;
  for (size_t p = 0; p < num_points2D; ++p) {
    for (const Correspondence& corr :
         FindCorrespondences(image_id1, static_cast<point2D_t>(p))) {
      if (corr.image_id == image_id2) {
        matches.emplace_back(static_cast<point2D_t>(p), corr.point2D_idx);
      }
    }
  }
  return matches;
}

}  // namespace sfmkit
