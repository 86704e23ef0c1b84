// A hardware capability for tests: a supported machine, changed by `change`.
import type { HardwareCapability } from "../hardware";

export const capability = (change: Partial<HardwareCapability> = {}): HardwareCapability => ({
  supportsCuda: false,
  multipleGpuAvailable: false,
  gpuPresent: true,
  gpuProbeFailed: false,
  gpuClassification: "supported",
  hardwareClassification: "supported",
  totalRamBytes: 32e9,
  ...change,
});
