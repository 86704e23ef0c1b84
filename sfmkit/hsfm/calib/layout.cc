/*
 * Turns the comma-separated parameter names of a camera model into positions grouped by meaning,
 * and answers queries on top of that grouping. The constructor classifies each name, taking the
 * names from a mutex-guarded cache, except for one model that is laid out by hand. Slot lookups
 * and the list of free parameters then read only the layout, with -1 meaning that the model lacks
 * the entry.
 */
#include "sfmkit/hsfm/calib/layout.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <mutex>

#include "sfmkit/util/misc.h"

namespace sfmkit {

const std::vector<std::string>& CameraModelParamNames(CameraModelId model_id) {
  static std::mutex mutex;
  // A std::map keeps its nodes in place when others are inserted, so a returned reference outlives
  // the lock and later calls for other models.
  static std::map<CameraModelId, std::vector<std::string>> cache;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = cache.find(model_id);
  if (it != cache.end()) return it->second;
  std::vector<std::string> names;
  for (std::string name : SplitString(CameraModelParamsInfo(model_id), ",")) {
    StringTrim(&name);
    names.push_back(name);
  }
  return cache.emplace(model_id, std::move(names)).first->second;
}

CameraParamLayout::CameraParamLayout(CameraModelId model_id) {
  if (model_id == CameraModelId::kScaramuzza) {
    // Laid out explicitly: the polynomial coefficients take the radial
    // positions, the affine "c" its own field, "d" and "e" are other.
    focal = 0;
    cx = 1;
    cy = 2;
    radial = {3, 4, 5};
    affine_c = 6;
    other = {7, 8};
    return;
  }
  const std::vector<std::string>& names = CameraModelParamNames(model_id);
  // Candidates are indexed by coefficient number, not by order of appearance: FULL_OPENCV has k3
  // at position 8, after p1 and p2, yet it must become the third radial entry.
  std::array<int32_t, 4> radial_candidates = {-1, -1, -1, -1};
  int32_t p1 = -1;
  int32_t p2 = -1;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    const int32_t pos = static_cast<int32_t>(i);
    if (name == "f" || name == "fx") {
      focal = pos;
    } else if (name == "fy") {
      fy = pos;
    } else if (name == "cx") {
      cx = pos;
    } else if (name == "cy") {
      cy = pos;
    } else if (name == "k" || name == "k1") {
      radial_candidates[0] = pos;
    } else if (name == "k2") {
      radial_candidates[1] = pos;
    } else if (name == "k3") {
      radial_candidates[2] = pos;
    } else if (name == "k4" && model_id == CameraModelId::kFrameBrownFull) {
      radial_candidates[3] = pos;
    } else if (name == "p1") {
      p1 = pos;
    } else if (name == "p2") {
      p2 = pos;
    } else {
      other.push_back(pos);
    }
  }
  // The first loop stops at the first missing coefficient, so radial[i] is always coefficient i +
  // 1. With k1 and k3 but no k2, k1 goes to `radial` and the second loop puts k3 in `other`.
  size_t k = 0;
  for (; k < radial_candidates.size() && radial_candidates[k] >= 0; ++k) {
    radial.push_back(radial_candidates[k]);
  }
  for (; k < radial_candidates.size(); ++k) {
    if (radial_candidates[k] >= 0) other.push_back(radial_candidates[k]);
  }
  if (p1 >= 0 && p2 >= 0) {
    tangential = {p1, p2};
  } else if (p1 >= 0) {
    other.push_back(p1);
  } else if (p2 >= 0) {
    other.push_back(p2);
  }
}

int32_t CameraParamLayout::IndexOfSlot(IntrinsicSlot slot) const {
  auto entry = [](const std::vector<int32_t>& list, size_t i) {
    return i < list.size() ? list[i] : -1;
  };
  switch (slot) {
    case IntrinsicSlot::kFocal:
      return fy == -1 ? focal : -1;
    case IntrinsicSlot::kCx:
      return cx;
    case IntrinsicSlot::kCy:
      return cy;
    case IntrinsicSlot::kK1:
    case IntrinsicSlot::kK2:
    case IntrinsicSlot::kK3:
    case IntrinsicSlot::kK4:
      // Relies on kK1 to kK4 being consecutive enum values: kK3 gives 5 - 3 = 2, the third radial
      // entry, or -1 when the list is shorter.
      return entry(radial, static_cast<size_t>(slot) - static_cast<size_t>(IntrinsicSlot::kK1));
    case IntrinsicSlot::kP1:
      return entry(tangential, 0);
    case IntrinsicSlot::kP2:
      return entry(tangential, 1);
  }
  return -1;
}

// Positions in `other` are not freed by any flag, and a flag for an entry the model lacks adds
// nothing.
std::vector<uint64_t> FreeIntrinsicIndices(const Camera& camera, const IntrinsicsFreeMask& mask) {
  const CameraParamLayout layout(camera.model_id);
  std::vector<uint64_t> indices;
  auto add = [&indices](int32_t pos) {
    if (pos >= 0) indices.push_back(static_cast<uint64_t>(pos));
  };
  if (mask.f && layout.fy == -1) add(layout.focal);
  if (mask.pp) {
    add(layout.cx);
    add(layout.cy);
  }
  const std::array<bool, 4> radial_free = {mask.k1, mask.k2, mask.k3, mask.k4};
  for (size_t i = 0; i < layout.radial.size() && i < radial_free.size(); ++i) {
    if (radial_free[i]) add(layout.radial[i]);
  }
  if (mask.p1p2) {
    for (int32_t pos : layout.tangential) add(pos);
  }
  if (mask.c) add(layout.affine_c);
  // Positions are gathered by meaning, not by place: FULL_OPENCV with all flags set yields 2, 3,
  // 4, 5, 8, 6, 7 before the sort.
  std::sort(indices.begin(), indices.end());
  return indices;
}

LensKind LensKindOfModel(CameraModelId model_id) {
  switch (model_id) {
    case CameraModelId::kSphereCamera:
      return LensKind::kSphere;
    case CameraModelId::kScaramuzza:
      return LensKind::kFisheye;
    default:
      return LensKind::kPerspective;
  }
}

double NormalizingRadius(LensKind kind, uint64_t width, uint64_t height) {
  // Converting before squaring keeps the products out of integer arithmetic, where large sizes
  // could wrap. An image of zero size gives radius 0, which callers must not divide by.
  const double w = static_cast<double>(width);
  const double h = static_cast<double>(height);
  if (kind == LensKind::kFisheye) return 0.5 * std::min(w, h);
  return 0.5 * std::sqrt(w * w + h * h);
}

}  // namespace sfmkit
