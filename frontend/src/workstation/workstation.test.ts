import { hardwareVerdict, tierLabel } from "./hardware";
import { capability } from "./testing/capability";
import { pickImages, releaseNoteItems } from "./workstation";


describe("workstation logic", () => {
  it.each([
    { name: "unknown capability", value: null, verdict: "ok" },
    { name: "probe failed", value: capability({ gpuProbeFailed: true, gpuPresent: false }), verdict: "unknown" },
    { name: "no GPU", value: capability({ gpuPresent: false }), verdict: "blocked" },
    { name: "weak GPU", value: capability({ gpuClassification: "belowSupported" }), verdict: "belowMinimum" },
    { name: "weak system", value: capability({ hardwareClassification: "belowSupported" }), verdict: "belowMinimum" },
    { name: "minimum", value: capability({ gpuClassification: "minimum" }), verdict: "ok" },
  ])("verdict for $name", ({ value, verdict }) => expect(hardwareVerdict(value)).toBe(verdict));

  it("labels tiers", () => {
    expect(["supported", "minimum", "belowSupported", "other"].map(tierLabel)).toEqual([
      "recommended",
      "minimum",
      "belowMinimum",
      "belowMinimum",
    ]);
  });

  it("splits release notes into sentences and list items", () => {
    expect(releaseNoteItems("Faster matching. Fewer crashes.\n- Better exports\n\n  ")).toEqual([
      "Faster matching.",
      "Fewer crashes.",
      "Better exports",
    ]);
    expect(releaseNoteItems("Version 1.2.3 is out")).toEqual(["Version 1.2.3 is out"]);
  });

  const paths = (n: number) => Array.from({ length: n }, (_, i) => `/img/${i}.jpg`);
  const positions = (picked: string[]) => picked.map((p) => Number(/(\d+)\.jpg/.exec(p)![1]));
  it.each([
    { scope: "min15", n: 100, expected: [0, 7, 14, 21, 28, 35, 42, 50, 57, 64, 71, 78, 85, 92, 99] },
    { scope: "min15", n: 10, expected: [0, 1, 2, 3, 4, 5, 6, 7, 8, 9] },
    { scope: "half", n: 5, expected: [0, 2, 4] },
    { scope: "none", n: 5, expected: [] },
    { scope: "all", n: 3, expected: [0, 1, 2] },
  ] as const)("picks $scope of $n images", ({ scope, n, expected }) => {
    expect(positions(pickImages(paths(n), scope))).toEqual(expected);
  });
});
