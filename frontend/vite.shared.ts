// Settings shared by the application build and the browser-test pages.
import type { Plugin, UserConfig } from "vite";
import react from "@vitejs/plugin-react";

// The font packages list a WOFF fallback after every WOFF2 file. Both
// web views read WOFF2, so the fallbacks would only double the fonts that
// corvane embeds.
export function woff2Only(): Plugin {
  return {
    name: "corvane-woff2-only",
    enforce: "pre",
    transform(code, id) {
      if (!id.includes("@fontsource") || !id.split("?")[0].endsWith(".css")) return null;
      return { code: code.replace(/,\s*url\([^)]*\.woff\)\s*format\(['"]woff['"]\)/g, ""), map: null };
    },
  };
}

export const shared: UserConfig = {
  // Pages live below "/<token>/" (bridge) or "corvane://app/" (window).
  base: "./",
  plugins: [react(), woff2Only()],
  build: {
    // Everything is a file of its own: the policy forbids inline scripts,
    // and fonts are loaded by unicode range only when a page needs them.
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 4096,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
  // Module workers are files of their own under "workers/".
  worker: { format: "es", rolldownOptions: { output: { entryFileNames: "workers/[name]-[hash].js" } } },
};
