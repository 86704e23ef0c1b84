// Editing a trained splat on the splat screen through the real bridge:
// edit mode, a rectangle selection, delete and save write the trained PLY
// again (whole, through a temporary file), and the view job that follows
// ends with the back end's answer and the busy lock free.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { launchChromium, shotsDir, startCorvane } from "./harness.mjs";

const e2eDist = new URL("./dist/", import.meta.url).pathname;

// The splat's header: its vertex count and property names.
function plyHeader(path) {
  const text = readFileSync(path).subarray(0, 4096).toString("latin1");
  const head = text.slice(0, text.indexOf("end_header"));
  return {
    count: Number(/element vertex (\d+)/.exec(head)[1]),
    names: head.split("\n").filter((line) => line.startsWith("property ")).map((line) => line.split(" ")[2]),
  };
}

// A splat PLY of n gaussians on a grid in the xy plane, SH degree 1, with a
// normal that the editor carries along.
function writeSplat(path, n) {
  const names = ["x", "y", "z", "nx", "f_dc_0", "f_dc_1", "f_dc_2", ...Array.from({ length: 9 }, (_, i) => `f_rest_${i}`), "opacity", "scale_0", "scale_1", "scale_2", "rot_0", "rot_1", "rot_2", "rot_3"];
  const header = `ply\nformat binary_little_endian 1.0\nelement vertex ${n}\n${names.map((name) => `property float ${name}\n`).join("")}end_header\n`;
  const body = new Float32Array(n * names.length);
  const side = Math.ceil(Math.sqrt(n));
  for (let i = 0; i < n; i++) {
    const u = (i % side) / side - 0.5;
    const v = Math.floor(i / side) / side - 0.5;
    const row = [u * 2, v * 2, 0, 0, 1.5 * u + 0.5, 1.5 * v + 0.5, 0.8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, Math.log(0.02), Math.log(0.02), Math.log(0.02), 1, 0, 0, 0];
    body.set(row, i * names.length);
  }
  writeFileSync(path, Buffer.concat([Buffer.from(header), Buffer.from(body.buffer)]));
}

// Polls `probe` every half second until it answers something other than
// undefined (at most `seconds`).
async function until(probe, seconds = 60) {
  for (let tries = 0; tries < seconds * 2; tries++) {
    const value = await probe();
    if (value !== undefined) return value;
    await new Promise((resolve) => setTimeout(resolve, 500));
  }
  throw new Error("timed out waiting");
}

describe("editing a trained splat", () => {
  const N = 1600;
  const id = "0b8f6a52-3c1e-4f7a-9d2b-6e4c1a7f5d30";
  const project = "b7e1c9d2-5a34-4c6f-8e21-9d0f3a6b7c45";
  let work;
  let corvane;
  let browser;
  let page;
  let ply;

  before(async () => {
    work = mkdtempSync(join(tmpdir(), "corvane-e2e-splat-edit-"));
    mkdirSync(join(work, "splat"));
    ply = join(work, "splat", "final.ply");
    writeSplat(ply, N);
    const base = JSON.parse(readFileSync(new URL("./fixtures/chunk-imported.json", import.meta.url), "utf8"));
    const segment = {
      ...base,
      chunkName: "Quarry",
      splatInfo: { ...base.splatInfo, isSplatted: true, finalFilteredPlySplat: ply, splatView: { viewPath: join(work, "splat", "view", "meta.json") } },
    };
    // The view job compresses the edited splat on the CPU device.
    corvane = await startCorvane({ frontend: e2eDist, env: { CORVANE_ALLOW_CPU_GPU: "1" } });
    const folder = join(corvane.home, ".local/share/corvane");
    mkdirSync(folder, { recursive: true });
    const loaded = {
      projectName: "Splat", projectId: project, projectRootPath: work, projectCreateUnixTimestamp: 1, projectLastModifiedUnixTimestamp: 1,
      selectedChunkIdList: [id], chunkList: [segment], previousExportDestinations: {}, chunkReconstructionInfo: {},
    };
    writeFileSync(join(folder, project), JSON.stringify({ [project]: loaded }));
    browser = await launchChromium();
    page = await browser.newPage({ viewport: { width: 900, height: 640 } });
  });
  after(async () => {
    await page?.close();
    await browser?.close();
    await corvane?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  test("a rectangle selection deleted and saved rewrites the PLY, then the view job answers", async () => {
    const before = plyHeader(ply);
    await page.goto(corvane.url.replace(/index\.html$/, `splat-editing.html?project=${project}`));
    // The compressed view is missing: the trained PLY is shown instead.
    await until(() => page.evaluate((key) => (window.__splatViewer?.getLoadedSplatKeys().includes(key) ? true : undefined), id), 120);

    const edit = page.getByTestId("splat-edit-button");
    await edit.click();
    await until(async () => ((await edit.textContent()) === "Disable edit mode" && (await page.getByTestId("splat-tool-rectSelection").isEnabled()) ? true : undefined));
    await page.getByTestId("splat-tool-rectSelection").click();
    assert.equal(await page.getByTestId("splat-tool-rectSelection").getAttribute("aria-pressed"), "true");

    const box = await page.locator("[data-testid=splat-viewer] canvas").boundingBox();
    const [cx, cy] = [box.x + box.width / 2, box.y + box.height / 2];
    await page.mouse.move(cx - 80, cy - 60);
    await page.mouse.down();
    await page.mouse.move(cx + 40, cy + 60, { steps: 6 });
    await page.mouse.up();
    await page.keyboard.press("Delete");
    const deleted = await page.evaluate((key) => window.__splatViewer.editor.get(key).deleted, id);
    assert.ok(deleted > 0 && deleted < N, `${deleted} splats deleted`);
    assert.equal(await edit.textContent(), "Save edits");
    await page.screenshot({ path: join(shotsDir, "splat-editing-deleted.png") });

    await edit.click();
    assert.equal(await page.getByTestId("splat-prompt-text").textContent(), "Quarry has unsaved edits. Save them and return to viewing, or discard them.");
    await page.getByTestId("splat-prompt-save").click();

    // The file holds the splats that were not deleted, with the same
    // properties, and nothing else was left in its folder.
    const after = await until(() => {
      const header = plyHeader(ply);
      return header.count === N ? undefined : header;
    });
    assert.deepEqual(after, { count: N - deleted, names: before.names });
    assert.deepEqual(readdirSync(join(work, "splat")), ["final.ply"]);

    // The view job: the back end's answer arrives and the lock is free.
    const answer = await until(
      () =>
        page.evaluate(() => {
          const store = window.__appStore.getState();
          const texts = [...document.querySelectorAll(".ant-notification-notice, .ant-message-notice")].map((n) => n.textContent ?? "");
          const answered = texts.find((text) => /splat view/i.test(text));
          return !store.projectWideBusyLock && answered ? answered : undefined;
        }),
      240,
    );
    assert.ok(answer.length > 0);
    await until(async () => ((await page.getByTestId("splat-loading").count()) === 0 ? true : undefined));
    await page.screenshot({ path: join(shotsDir, "splat-editing-saved.png") });
    assert.equal(await edit.textContent(), "Enable edit mode");
    assert.ok(await edit.isEnabled());
  });
});
