import { monoStack, sansStack } from "./fontStacks";

describe("font stacks", () => {
  it.each([
    { language: "en", first: ["IBM Plex Sans Variable", "IBM Plex Sans JP", "IBM Plex Sans KR", "Noto Sans SC", "Noto Sans TC"] },
    { language: "ja", first: ["IBM Plex Sans Variable", "IBM Plex Sans JP", "IBM Plex Sans KR", "Noto Sans SC", "Noto Sans TC"] },
    { language: "zh-Hans", first: ["IBM Plex Sans Variable", "Noto Sans SC", "IBM Plex Sans JP", "IBM Plex Sans KR", "Noto Sans TC"] },
    { language: "zh-Hant", first: ["IBM Plex Sans Variable", "Noto Sans TC", "IBM Plex Sans JP", "IBM Plex Sans KR", "Noto Sans SC"] },
    { language: "ko", first: ["IBM Plex Sans Variable", "IBM Plex Sans JP", "IBM Plex Sans KR", "Noto Sans SC", "Noto Sans TC"] },
  ])("$language", ({ language, first }) => {
    const families = sansStack(language).split(", ").map((f) => f.replace(/"/g, ""));
    expect(families.slice(0, 5)).toEqual(first);
    expect(families.at(-1)).toBe("sans-serif");
    const mono = monoStack(language).split(", ").map((f) => f.replace(/"/g, ""));
    expect(mono.slice(0, 5)).toEqual(["IBM Plex Mono", ...first.slice(1)]);
    expect(mono.at(-1)).toBe("monospace");
  });
});
