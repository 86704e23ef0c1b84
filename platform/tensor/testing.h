// The device the tests of the trainer's GPU code share: opened once per test
// program, with its kernel cache in a fresh temporary folder.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <span>
#include <stdexcept>
#include <system_error>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tensor/device.h"

namespace platform::tensor::testing {

// An adapter record as the graphics layer would list it; with
// `uuid_first_byte` its deviceUUID is that byte followed by zeros.
inline AdapterInfo FakeAdapter(std::string name, DeviceType type,
                               std::optional<uint8_t> uuid_first_byte, std::string pci = "") {
  AdapterInfo a;
  a.name = std::move(name);
  a.device_type = type;
  a.pci_bus_id = std::move(pci);
  if (uuid_first_byte) {
    DeviceUuid uuid{};
    uuid[0] = *uuid_first_byte;
    a.uuid = uuid;
  }
  return a;
}

// A fresh temporary folder that XDG_CACHE_HOME points at while the test
// program runs; removed when the program ends.
inline const std::filesystem::path& TestCacheRoot() {
  struct Root {
    Root() {
      std::string pattern =
          (std::filesystem::temp_directory_path() / "tensor-test-cache-XXXXXX").string();
      if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary folder");
      }
      path = pattern;
      setenv("XDG_CACHE_HOME", pattern.c_str(), 1);
    }
    ~Root() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
  };
  static const Root root;
  return root.path;
}

inline Device OpenTestDevice(const DeviceOptions& options = {}) {
  TestCacheRoot();
  auto device = Device::Open(options);
  if (!device) throw std::runtime_error(device.error().Report());
  return *device;
}

inline const Device& SharedTestDevice() {
  static const Device device = OpenTestDevice();
  return device;
}

// A count of `element_bytes`-sized items whose bytes just exceed 128 MiB, the
// largest storage binding of the CPU Vulkan driver: a tensor of that many
// items is longer than one binding there.
inline uint64_t PastOneBinding(uint64_t element_bytes) {
  return (uint64_t{128} << 20) / element_bytes + 1024;
}

// Uniform random values in [lo, hi), reproducible by `seed`.
inline std::vector<double> RandomValues(size_t n, double lo, double hi, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> dist(lo, hi);
  std::vector<double> v(n);
  for (double& x : v) x = dist(rng);
  return v;
}

// Central differences of `f` at `x` in double precision.
inline std::vector<double> NumericGradient(
    const std::function<double(const std::vector<double>&)>& f, std::vector<double> x,
    double step = 1e-6) {
  std::vector<double> grad(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    const double keep = x[i];
    x[i] = keep + step;
    const double up = f(x);
    x[i] = keep - step;
    const double down = f(x);
    x[i] = keep;
    grad[i] = (up - down) / (2 * step);
  }
  return grad;
}

// Each analytic gradient within `tolerance` of the numeric one, relative to
// the largest numeric magnitude (at least 1).
inline void ExpectGradientsMatch(std::span<const float> analytic, std::span<const double> numeric,
                                 double tolerance) {
  ASSERT_EQ(analytic.size(), numeric.size());
  double scale = 1;
  for (double g : numeric) scale = std::max(scale, std::abs(g));
  for (size_t i = 0; i < analytic.size(); ++i) {
    EXPECT_NEAR(analytic[i], numeric[i], tolerance * scale) << "gradient element " << i;
  }
}

}  // namespace platform::tensor::testing
