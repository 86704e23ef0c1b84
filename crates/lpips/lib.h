// The LPIPS perceptual distance of two RGB images with a VGG16 feature
// network: both images pass through five convolution blocks; after each
// block the features are normalised per position over the channels, their
// squared difference is weighted per channel by a 1 x 1 head, averaged over
// the positions and summed over the blocks.
//
// The 31 weight tensors come from the weight pack built into the program
// (weight_pack.h, README.md); a build without a pack has no weights, and
// `load` says so. Every operation is differentiable, so a gradient reaches
// the images when they take part in automatic differentiation.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "crates/marrel-error/error.h"
#include "platform/tensor/autodiff.h"
#include "platform/tensor/nn.h"

namespace lpips {

using platform::tensor::Var;

struct VggBlock {
  std::vector<platform::tensor::Conv2dLayer> convs;
};

class LpipsModel {
 public:
  // The network on `device` with the built-in weights. An error when the
  // program carries no weight pack; a pack that does not decode is the fault
  // "Should decode packed weights", one whose tensors do not fit the network
  // "Failed to load record" and the reason.
  static marrel::Result<LpipsModel> load(const platform::tensor::Device& device);
  // The same from the bytes of a pack.
  static LpipsModel load_from_pack(const platform::tensor::Device& device,
                                   std::span<const std::byte> pack);

  // The distance of `a` and `b`, f32 [1, H, W, 3] in [0, 1] on the network's
  // device, as a [1] tensor. A stage whose feature map has no positions (an
  // input under 16 pixels) adds nothing.
  Var forward(const Var& a, const Var& b) const;
  // The features of one image [1, H, W, 3] after each block: [1, C, h, w]
  // with h, w the input size halved (rounded down) once per stage. The
  // stages whose map would have no positions are left out.
  std::vector<Var> stage_features(const Var& image) const;

  const std::vector<VggBlock>& blocks() const { return blocks_; }
  const std::vector<platform::tensor::Conv2dLayer>& heads() const { return heads_; }

 private:
  explicit LpipsModel(const platform::tensor::Device& device);
  std::vector<platform::tensor::NamedParam> NamedParams();

  std::vector<VggBlock> blocks_;
  std::vector<platform::tensor::Conv2dLayer> heads_;
  platform::tensor::MaxPool2dLayer max_pool_{platform::tensor::MaxPool2dConfig{}};
};

// Where the README tells a user how to supply the weights.
inline constexpr const char* kWeightsReadme = "crates/lpips/README.md, \"Supplying the weights\"";

}  // namespace lpips
