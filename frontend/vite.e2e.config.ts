// The pages of the browser tests (e2e/pages/*.html), built into e2e/dist and
// served by "corvane --bridge --frontend e2e/dist"; never embedded.
// "npm run build:e2e -- --outDir DIR" moves the output.
import { readdirSync } from "node:fs";
import { resolve } from "node:path";
import { defineConfig } from "vite";
import { shared } from "./vite.shared.ts";

const pages = resolve(__dirname, "e2e/pages");
const input = Object.fromEntries(
  readdirSync(pages)
    .filter((name) => name.endsWith(".html"))
    .map((name) => [name.replace(/\.html$/, ""), resolve(pages, name)]),
);

export default defineConfig({
  ...shared,
  root: pages,
  build: { ...shared.build, outDir: resolve(__dirname, "e2e/dist"), emptyOutDir: true, rollupOptions: { input } },
});
