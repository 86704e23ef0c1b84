// The device a benchmark program shares: opened once per benchmark program;
// the program stops with the reason when no device opens.
#pragma once

#include <cstdlib>
#include <iostream>

#include "platform/tensor/device.h"

namespace platform::tensor::testing {

inline const platform::tensor::Device& BenchDevice() {
  static const platform::tensor::Device device = [] {
    auto opened = platform::tensor::Device::Open();
    if (!opened) {
      std::cerr << opened.error().Report() << "\n";
      std::exit(1);
    }
    return *opened;
  }();
  return device;
}

}  // namespace platform::tensor::testing
