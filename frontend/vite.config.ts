import { defineConfig } from "vitest/config";
import { shared } from "./vite.shared.ts";

export default defineConfig({
  ...shared,
  build: { ...shared.build, outDir: "dist", emptyOutDir: true },
  test: {
    environment: "jsdom",
    globals: true,
    include: ["src/**/*.test.{ts,tsx}"],
    css: false,
    setupFiles: ["src/testing/setup.ts"],
    // The suite runs beside the native tests on a loaded machine, where a
    // first render of the toolkit's components in jsdom can take seconds.
    testTimeout: 30000,
    hookTimeout: 30000,
  },
});
