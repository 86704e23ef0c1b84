// The device the tests of the trainer's GPU code share: opened once per test
// program, with its kernel cache in a fresh temporary folder.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <string>

#include <gtest/gtest.h>

#include "platform/tensor/device.h"

namespace platform::tensor::testing {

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

}  // namespace platform::tensor::testing
