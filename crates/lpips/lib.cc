/*
 * Builds the network from constant tables, fills it by parameter name from a weight pack and
 * computes the distance. Loading creates the layers first and then writes the decoded arrays into
 * them through NamedParams, so the names and shapes made here must match those in the pack. For a
 * distance, stage_features runs once per image and forward combines the two lists stage by stage.
 */
#include "crates/lpips/lib.h"

#include <fmt/format.h>

#include <array>
#include <string>

#include "crates/lpips/weight_pack.h"
#include "platform/tensor/ops.h"

namespace lpips {
namespace {

namespace pt = platform::tensor;

// The first convolution of a block goes from in to out channels, the others keep out. Each block's
// in must equal the out of the block before.
struct BlockShape {
  uint32_t count, in, out;
};
constexpr std::array<BlockShape, 5> kBlocks = {
    {{2, 3, 64}, {2, 64, 128}, {3, 128, 256}, {3, 256, 512}, {3, 512, 512}}};
// One head per block, with the channel count that block puts out.
constexpr std::array<uint32_t, 5> kHeadChannels = {64, 128, 256, 512, 512};
constexpr std::array<float, 3> kShift = {-0.030f, -0.088f, -0.188f};
constexpr std::array<float, 3> kScale = {0.458f, 0.448f, 0.450f};
// Keeps the division defined where all channels are zero: 0 / 1e-10 is 0.
constexpr double kEpsilon = 1e-10;

pt::Tensor ChannelConstant(const pt::Device& device, const std::array<float, 3>& v) {
  return pt::Tensor::FromHost(device, std::span<const float>(v), {1, 3, 1, 1});
}

}  // namespace

LpipsModel::LpipsModel(const pt::Device& device) {
  for (const BlockShape& b : kBlocks) {
    VggBlock block;
    for (uint32_t i = 0; i < b.count; ++i) {
      pt::Conv2dConfig config;
      config.in_channels = i == 0 ? b.in : b.out;
      config.out_channels = b.out;
      config.kernel_size = 3;
      // With a 3 x 3 kernel this keeps height and width, so only pooling shrinks the maps.
      config.padding = 1;
      config.bias = true;
      block.convs.emplace_back(device, config);
    }
    blocks_.push_back(std::move(block));
  }
  for (uint32_t c : kHeadChannels) {
    pt::Conv2dConfig config;
    config.in_channels = c;
    config.out_channels = 1;
    config.kernel_size = 1;
    config.bias = false;
    heads_.emplace_back(device, config);
  }
}

std::vector<pt::NamedParam> LpipsModel::NamedParams() {
  std::vector<pt::NamedParam> params;
  for (size_t b = 0; b < blocks_.size(); ++b) {
    for (size_t c = 0; c < blocks_[b].convs.size(); ++c) {
      // Gives names such as "blocks.0.convs.1" as the prefix for the layer's own parameters.
      for (const pt::NamedParam& p :
           blocks_[b].convs[c].NamedParams(fmt::format("blocks.{}.convs.{}", b, c))) {
        params.push_back(p);
      }
    }
  }
  for (size_t h = 0; h < heads_.size(); ++h) {
    for (const pt::NamedParam& p : heads_[h].NamedParams(fmt::format("heads.{}", h))) {
      params.push_back(p);
    }
  }
  return params;
}

marrel::Result<LpipsModel> LpipsModel::load(const pt::Device& device) {
  const std::span<const std::byte> pack = builtin_pack();
  if (pack.empty()) {
    return std::unexpected(marrel::Error(fmt::format(
        "the LPIPS weights are absent: this program was built without a weight pack (see {})",
        kWeightsReadme)));
  }
  return load_from_pack(device, pack);
}

LpipsModel LpipsModel::load_from_pack(const pt::Device& device, std::span<const std::byte> pack) {
  // One copy of the pack, aligned for decoding.
  const std::vector<std::byte> bytes(pack.begin(), pack.end());
  auto arrays = DecodePack(bytes);
  // A damaged pack is a fault, whereas load reports an absent one as an ordinary error.
  if (!arrays) marrel::Fault("Should decode packed weights: " + arrays.error().Report());
  LpipsModel model(device);
  const std::vector<pt::NamedParam> params = model.NamedParams();
  auto loaded = pt::LoadNamedParams(params, *arrays);
  if (!loaded) marrel::Fault("Failed to load record: " + loaded.error().Report());
  return model;
}

std::vector<Var> LpipsModel::stage_features(const Var& image) const {
  const pt::Device& device = image.device();
  const std::array<size_t, 4> nchw = {0, 3, 1, 2};
  Var x = pt::Permute(image, nchw);
  // Maps [0, 1] to [-1, 1] before the channel shift and scale: a red value of 0.5 becomes 0, then
  // 0.030 / 0.458 = 0.066.
  x = x * 2.0 - 1.0;
  x = (x - Var(ChannelConstant(device, kShift))) / Var(ChannelConstant(device, kScale));
  std::vector<Var> stages;
  const size_t n = std::min(blocks_.size(), heads_.size());
  for (size_t s = 0; s < n; ++s) {
    if (s > 0) {
      // A map under 2 x 2 pools to nothing: the remaining stages are empty.
      if (x.shape()[2] < 2 || x.shape()[3] < 2) break;
      x = max_pool_.Forward(x);
    }
    for (const pt::Conv2dLayer& conv : blocks_[s].convs) x = pt::Relu(conv.Forward(x));
    stages.push_back(x);
  }
  return stages;
}

Var LpipsModel::forward(const Var& a, const Var& b) const {
  const std::vector<Var> fa = stage_features(a);
  const std::vector<Var> fb = stage_features(b);
  Var total(pt::Tensor::Zeros(a.device(), {1}, pt::DType::kF32));
  auto normalise = [](const Var& x) { return x / (pt::Sqrt(pt::Sum(x * x, 1, true)) + kEpsilon); };
  for (size_t s = 0; s < fa.size(); ++s) {
    const Var d = normalise(fa[s]) - normalise(fb[s]);
    Var v = heads_[s].Forward(d * d);
    // Averaging over height and then width gives every stage equal standing, whatever its map
    // size.
    v = pt::Mean(pt::Mean(v, 2, true), 3, true);
    total = total + pt::Reshape(v, {1});
  }
  return total;
}

}  // namespace lpips
