// The observations of one 3D point: (image, keypoint index) pairs.
#pragma once

#include <algorithm>
#include <vector>

#include "sfmkit/scene/types.h"

namespace sfmkit {

// Stores which image keypoints observe a 3D point, as a plain vector of image and keypoint index
// pairs. A default element holds the two invalid ids, and elements compare by both fields, which
// deletion relies on. Adding appends without looking for duplicates, so the same pair can occur
// twice and then counts twice in the length.
struct TrackElement {
  image_t image_id = kInvalidImageId;
  point2D_t point2D_idx = kInvalidPoint2DIdx;

  TrackElement() = default;
  TrackElement(image_t image_id, point2D_t point2D_idx)
      : image_id(image_id), point2D_idx(point2D_idx) {}

  friend bool operator==(const TrackElement&, const TrackElement&) = default;
};

// Elements in insertion order.
class Track {
 public:
  size_t Length() const { return elements_.size(); }

  const std::vector<TrackElement>& Elements() const { return elements_; }
  std::vector<TrackElement>& Elements() { return elements_; }
  void SetElements(std::vector<TrackElement> elements) { elements_ = std::move(elements); }

  // Bounds-checked by at(): an index past the end throws std::out_of_range.
  const TrackElement& Element(size_t idx) const { return elements_.at(idx); }

  void AddElement(const TrackElement& element) { elements_.push_back(element); }
  void AddElement(image_t image_id, point2D_t point2D_idx) {
    elements_.emplace_back(image_id, point2D_idx);
  }
  // The argument must not be this track's own Elements(), since vector::insert forbids a source
  // range inside the vector it grows.
  void AddElements(const std::vector<TrackElement>& elements) {
    elements_.insert(elements_.end(), elements.begin(), elements.end());
  }

  // Removes every element equal to (image_id, point2D_idx), keeping the order
  // of the rest.
  void DeleteElement(image_t image_id, point2D_t point2D_idx) {
    const TrackElement target(image_id, point2D_idx);
    // std::remove shifts the kept elements forward and erase cuts the leftover tail: deleting b
    // from a, b, c, b leaves a, c.
    elements_.erase(std::remove(elements_.begin(), elements_.end(), target), elements_.end());
  }

  void Reserve(size_t num_elements) { elements_.reserve(num_elements); }
  void Compress() { elements_.shrink_to_fit(); }

  friend bool operator==(const Track&, const Track&) = default;

 private:
  std::vector<TrackElement> elements_;
};

}  // namespace sfmkit
