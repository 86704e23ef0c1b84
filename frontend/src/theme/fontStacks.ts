// Font stacks: Plex Sans (or Mono) first, then the Japanese, Korean,
// Simplified and Traditional Chinese members, then the system's fonts. A
// document in Japanese or Chinese puts its own language's member first
// among the CJK ones.
export const fontFamilies = {
  sans: "IBM Plex Sans Variable",
  mono: "IBM Plex Mono",
  jp: "IBM Plex Sans JP",
  kr: "IBM Plex Sans KR",
  sc: "Noto Sans SC",
  tc: "Noto Sans TC",
} as const;

type CjkMember = "jp" | "kr" | "sc" | "tc";
const cjkOrder: readonly CjkMember[] = ["jp", "kr", "sc", "tc"];

function cjkFor(language: string | undefined): CjkMember[] {
  const lang = (language ?? "").toLowerCase();
  let first: CjkMember | undefined;
  if (lang === "ja" || lang.startsWith("ja-")) first = "jp";
  else if (lang === "zh-hant" || lang.startsWith("zh-hant") || lang === "zh-tw" || lang === "zh-hk") first = "tc";
  else if (lang === "zh" || lang.startsWith("zh-")) first = "sc";
  if (!first) return [...cjkOrder];
  return [first, ...cjkOrder.filter((member) => member !== first)];
}

const quote = (family: string) => `"${family}"`;
const systemSans = ["system-ui", "-apple-system", '"Segoe UI"', "Roboto", '"Helvetica Neue"', "Arial", "sans-serif"];
const systemMono = ["ui-monospace", '"SFMono-Regular"', "Menlo", "Consolas", '"Liberation Mono"', "monospace"];

export function sansStack(language?: string): string {
  return [quote(fontFamilies.sans), ...cjkFor(language).map((m) => quote(fontFamilies[m])), ...systemSans].join(", ");
}

export function monoStack(language?: string): string {
  return [quote(fontFamilies.mono), ...cjkFor(language).map((m) => quote(fontFamilies[m])), ...systemMono].join(", ");
}
