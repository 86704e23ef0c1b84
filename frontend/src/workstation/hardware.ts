// The hardware verdict and the texts of the hardware rows: pure functions
// of the back end's hardware records.
import { z } from "zod";
import type { HardwareInfo } from "../state/actions";

const Tier = z.enum(["belowSupported", "minimum", "supported"]).catch("belowSupported");
export const HardwareCapability = z.object({
  supportsCuda: z.boolean(),
  multipleGpuAvailable: z.boolean(),
  gpuPresent: z.boolean(),
  gpuProbeFailed: z.boolean(),
  gpuClassification: Tier,
  hardwareClassification: Tier,
  totalRamBytes: z.number(),
});
export type HardwareCapability = z.infer<typeof HardwareCapability>;

// The capability of the store's unknown value, or null while unknown.
export function capabilityOf(raw: unknown): HardwareCapability | null {
  const parsed = HardwareCapability.safeParse(raw);
  return parsed.success ? parsed.data : null;
}

export type Verdict = "ok" | "unknown" | "blocked" | "belowMinimum";

export function hardwareVerdict(capability: HardwareCapability | null): Verdict {
  if (capability === null) return "ok";
  if (capability.gpuProbeFailed) return "unknown";
  if (!capability.gpuPresent) return "blocked";
  if (capability.gpuClassification === "belowSupported" || capability.hardwareClassification === "belowSupported") {
    return "belowMinimum";
  }
  return "ok";
}

export type TierLabel = "recommended" | "minimum" | "belowMinimum";
export const tierLabel = (tier: string): TierLabel =>
  tier === "supported" ? "recommended" : tier === "minimum" ? "minimum" : "belowMinimum";

// Gigabytes of memory as the rows show them.
export const memoryGb = (bytes: number) => Math.floor((bytes + 1) * 1e-9);

const CPU_VENDORS: Record<string, string> = { AuthenticAMD: "AMD", GenuineIntel: "Intel", Apple: "Apple" };
export const cpuVendor = (cpuName: string): string | undefined => CPU_VENDORS[cpuName];

export interface GpuRecord {
  name: string;
  vendor: string;
  supportsCuda: boolean;
  totalVram: number;
  driverVersion: string;
}
const Gpu = z.object({
  name: z.string().catch(""),
  vendor: z.string().catch("Unknown"),
  supportsCuda: z.boolean().catch(false),
  totalVram: z.number().catch(0),
  driverVersion: z.string().catch(""),
});
export function gpusOf(info: HardwareInfo): GpuRecord[] {
  return (info.dedicatedConnectedGpu ?? []).flatMap((raw) => {
    const parsed = Gpu.safeParse(raw);
    return parsed.success ? [parsed.data] : [];
  });
}

export interface GpuLine {
  model: string;
  vram: number;
  driver: string;
}
export const gpuLine = (gpu: GpuRecord): GpuLine => ({
  model: gpu.vendor === "Unknown" ? gpu.name : `${gpu.vendor} ${gpu.name}`,
  vram: Math.round(gpu.totalVram / 1024 ** 3),
  driver: gpu.driverVersion,
});

export const osLine = (info: HardwareInfo) => `${info.osName} ${info.osVersion} / ${info.kernelVersion}`;

// The text "Copy" puts on the clipboard.
export function hardwareClipboard(info: HardwareInfo, gpuText: (line: GpuLine) => string): string {
  return JSON.stringify({
    cpu: `${cpuVendor(info.cpuName) ?? "Unknown"} / ${info.cpuCores} cores`,
    gpu: gpusOf(info).map((gpu) => gpuText(gpuLine(gpu))),
    ram: memoryGb(info.totalRam),
    os: osLine(info),
  });
}

// The "OS / GPU" row of the support case; undefined without an OS name.
export function osGpuSummary(info: HardwareInfo): string | undefined {
  if (!info.osName) return undefined;
  const parts = [`${info.osName} ${info.osVersion}`.trim()];
  const gpu = gpusOf(info)[0];
  if (gpu) parts.push(gpu.name, gpu.supportsCuda ? "CUDA" : gpu.vendor);
  return parts.join(" / ");
}
