/*
 * Turns adapter enums into text and an adapter list into selectors. SelectorsOf assigns the
 * indices that DeviceSelector::ToString later prints, so the second discrete GPU of a list becomes
 * {kDiscreteGpu, 1} and reads "DiscreteGpu(1)". The name functions return views of string
 * literals, which stay valid for the whole program.
 */
#include "platform/tensor/adapter.h"

#include <fmt/format.h>

namespace platform::tensor {

std::string_view BackendName(Backend backend) {
  switch (backend) {
    case Backend::kNoop: return "Noop";
    case Backend::kVulkan: return "Vulkan";
    case Backend::kMetal: return "Metal";
    case Backend::kDx12: return "Dx12";
    case Backend::kGl: return "Gl";
    case Backend::kBrowserWebGpu: return "BrowserWebGpu";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "Noop";
}

std::string_view DeviceTypeName(DeviceType type) {
  switch (type) {
    case DeviceType::kOther: return "Other";
    case DeviceType::kIntegratedGpu: return "IntegratedGpu";
    case DeviceType::kDiscreteGpu: return "DiscreteGpu";
    case DeviceType::kVirtualGpu: return "VirtualGpu";
    case DeviceType::kCpu: return "Cpu";
  }
  return "Other";
}

// Prints the index for just the kinds where HasIndex is true, so selectors that compare equal also
// print the same text.
std::string DeviceSelector::ToString() const {
  switch (kind) {
    case Kind::kDiscreteGpu: return fmt::format("DiscreteGpu({})", index);
    case Kind::kIntegratedGpu: return fmt::format("IntegratedGpu({})", index);
    case Kind::kVirtualGpu: return fmt::format("VirtualGpu({})", index);
    case Kind::kOther: return fmt::format("Other({})", index);
    case Kind::kCpu: return "Cpu";
    case Kind::kDefaultDevice: return "DefaultDevice";
    case Kind::kExisting: return fmt::format("Existing({})", index);
  }
  return "DefaultDevice";
}

std::vector<DeviceSelector> SelectorsOf(const std::vector<AdapterInfo>& adapters) {
  using K = DeviceSelector::Kind;
  // One counter per type, so an index is a rank within its type and not a position in the list.
  uint64_t discrete = 0, integrated = 0, virtual_gpu = 0, other = 0;
  std::vector<DeviceSelector> out;
  for (const auto& adapter : adapters) {
    switch (adapter.device_type) {
      case DeviceType::kDiscreteGpu: out.push_back({K::kDiscreteGpu, discrete++}); break;
      case DeviceType::kIntegratedGpu: out.push_back({K::kIntegratedGpu, integrated++}); break;
      case DeviceType::kVirtualGpu: out.push_back({K::kVirtualGpu, virtual_gpu++}); break;
      // The CPU kind has no index, so no counter is kept and equality ignores this 0.
      case DeviceType::kCpu: out.push_back({K::kCpu, 0}); break;
      case DeviceType::kOther: out.push_back({K::kOther, other++}); break;
    }
  }
  return out;
}

}  // namespace platform::tensor
