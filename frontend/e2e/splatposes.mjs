// The splat viewer's display options on the real bridge: the segment's
// camera poses drawn as glyphs, the overlay that shows the rings and
// centres modes, the selection outline, and the modes and SH bands on a
// streamed view.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { buildSplatStream, launchChromium, shotsDir, splatCanvas, startCorvane, writeSplatDisc } from "./harness.mjs";

const e2eDist = new URL("./dist/", import.meta.url).pathname;
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

describe("the splat viewer's display options", () => {
  let work;
  let corvane;
  let browser;
  let page;

  before(async () => {
    work = mkdtempSync(join(tmpdir(), "corvane-e2e-splatposes-"));
    writeSplatDisc(join(work, "splat.ply"), 20000);
    corvane = await startCorvane({ frontend: e2eDist });
    browser = await launchChromium();
    page = await browser.newPage({ viewport: { width: 800, height: 600 } });
  });
  after(async () => {
    await page?.close();
    await browser?.close();
    await corvane?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  const fire = (name, value) => page.evaluate(([n, v]) => window.__splatViewer.events.fire(n, v), [name, value]);
  const open = async (query) => {
    await page.goto(corvane.url.replace(/index\.html$/, `splat-viewer.html?${query}`));
    for (let tries = 0; tries < 240; tries++) {
      const result = await page.evaluate(() => window.__splatResult);
      if (result !== undefined) return result;
      await pause(500);
    }
    assert.fail("the page never reported");
  };
  // The canvas, with the pixels of a colour given as [r, g, b] (the
  // camera glyphs' orange unless said otherwise).
  const pixels = (colour = [255, 102, 0]) => splatCanvas(page, [26, 26, 26], colour);
  // Polls the canvas (bounded, 15 s) until `done` holds of it.
  const settle = async (done, colour) => {
    let now = await pixels(colour);
    for (let tries = 0; tries < 60 && !done(now); tries++) {
      await pause(250);
      now = await pixels(colour);
    }
    return now;
  };
  const drawnSplat = () => settle((p) => p.drawn >= 20000);

  test("the camera-poses option draws the segment's cameras as glyphs in the splat's place", async () => {
    // Eight cameras on a ring above the disc, looking down at it (a half
    // turn about x: the camera's forward is the file's -z).
    const poses = Array.from({ length: 8 }, (_, i) => ({
      imageId: i + 1, imageName: `img-${i}.jpg`, cameraId: 1, quaternion: [0, 1, 0, 0],
      cameraCenter: [0.9 * Math.cos((i * Math.PI) / 4), 0.9 * Math.sin((i * Math.PI) / 4), 1],
    }));
    const base = JSON.parse(readFileSync(new URL("./fixtures/chunk-imported.json", import.meta.url), "utf8"));
    const segment = {
      ...base,
      chunkId: "posed",
      reconstructionInfo: { ...base.reconstructionInfo, visualOdometryImagePoseList: poses },
      splatInfo: { ...base.splatInfo, isSplatted: true, finalFilteredPlySplat: join(work, "splat.ply") },
    };
    writeFileSync(join(work, "posed.json"), JSON.stringify(segment));
    assert.deepEqual(await open(`segment=${encodeURIComponent(join(work, "posed.json"))}&revision=1`), { ok: true, keys: ["posed"], warnings: [] });
    const plain = await drawnSplat();
    assert.ok(plain.drawn >= 20000, `only ${plain.drawn} pixels drawn`);
    await fire("camera.setShowPoses", true);
    const shown = await settle((p) => p.coloured >= plain.coloured + 100);
    await page.screenshot({ path: join(shotsDir, "splat-viewer-poses.png") });
    assert.ok(shown.coloured >= plain.coloured + 100, `the glyphs draw ${shown.coloured - plain.coloured} pixels`);
    await fire("camera.setShowPoses", false);
    const hidden = await settle((p) => p.coloured <= plain.coloured);
    assert.equal(hidden.coloured, plain.coloured);
  });

  test("rings and centres are drawn only while the overlay is on", async () => {
    assert.deepEqual(await open(`ply=${encodeURIComponent(join(work, "splat.ply"))}`), { ok: true, keys: ["a"] });
    const plain = await drawnSplat();
    for (const mode of ["rings", "centers"]) {
      await fire("camera.setMode", mode);
      await pause(1000);
      assert.equal((await pixels()).sum, plain.sum, `${mode} without the overlay draws the splats`);
      await fire("camera.setOverlay", true);
      const marked = await settle((p) => p.sum !== plain.sum);
      assert.notEqual(marked.sum, plain.sum, `${mode} with the overlay changes nothing`);
      await fire("camera.toggleOverlay");
      const back = await settle((p) => p.sum === plain.sum);
      assert.equal(back.sum, plain.sum, `${mode}: the overlay off does not restore the splats`);
    }
  });

  test("the selection outline draws the selected colour around the selected splats, which keep their own colours", async () => {
    assert.deepEqual(await open(`ply=${encodeURIComponent(join(work, "splat.ply"))}`), { ok: true, keys: ["a"] });
    await drawnSplat();
    const yellow = [255, 255, 0]; // the editor's default selected colour
    await page.evaluate(() => window.__splatViewer.editor.select({ kind: "rect", x0: 320, y0: 260, x1: 480, y1: 360 }));
    const tinted = await settle((p) => p.coloured === 0, yellow);
    assert.equal(tinted.coloured, 0, "the tinted selection is not drawn in the pure selected colour");
    await fire("view.setOutlineSelection", true);
    const outlined = await settle((p) => p.coloured >= 200, yellow);
    await page.screenshot({ path: join(shotsDir, "splat-viewer-outline.png") });
    assert.ok(outlined.coloured >= 200, `the outline draws ${outlined.coloured} pixels`);
    assert.notEqual(outlined.sum, tinted.sum);
    await page.evaluate(() => window.__splatViewer.editor.selectNone());
    const none = await settle((p) => p.coloured === 0, yellow);
    assert.equal(none.coloured, 0, "no selection, no outline");
  });

  test("a streamed view draws the rings and centres modes and fewer SH bands", { skip: !process.env.QUENDAR_BIN && "QUENDAR_BIN is not set" }, async () => {
    // A disc whose higher harmonics tint it by the view direction.
    const folder = join(work, "sh");
    mkdirSync(folder);
    writeSplatDisc(join(folder, "splat.ply"), 20000, 0.5);
    const { tiles, stream } = buildSplatStream(folder, join(folder, "splat.ply"));
    const base = JSON.parse(readFileSync(new URL("./fixtures/chunk-imported.json", import.meta.url), "utf8"));
    const segment = {
      ...base,
      chunkId: "streamed",
      splatInfo: {
        ...base.splatInfo,
        isSplatted: true,
        finalFilteredPlySplat: "",
        splatView: { viewPath: join(stream, "lod-meta.json"), partition: { axes: [[1, 0, 0], [0, 1, 0]], up: [0, 0, 1] }, tiles },
      },
    };
    writeFileSync(join(folder, "segment.json"), JSON.stringify(segment));
    assert.deepEqual(await open(`segment=${encodeURIComponent(join(folder, "segment.json"))}&revision=1`), { ok: true, keys: [], warnings: [] });
    const plain = await drawnSplat();
    assert.ok(plain.drawn >= 20000, `only ${plain.drawn} pixels drawn`);
    await fire("camera.setOverlay", true);
    const cases = [
      { option: "camera.setMode", on: "rings", off: "splat" },
      { option: "camera.setMode", on: "centers", off: "splat" },
      { option: "view.setBands", on: 0, off: 3 },
    ];
    for (const { option, on, off } of cases) {
      await fire(option, on);
      const changed = await settle((p) => p.sum !== plain.sum);
      await page.screenshot({ path: join(shotsDir, `splat-viewer-stream-${option}-${on}.png`) });
      assert.notEqual(changed.sum, plain.sum, `${option} ${on} changes nothing on the stream`);
      await fire(option, off);
      const back = await settle((p) => Math.abs(p.sum - plain.sum) <= plain.sum * 1e-4);
      assert.ok(Math.abs(back.sum - plain.sum) <= plain.sum * 1e-4, `${option} ${off} does not restore the stream (${back.sum} for ${plain.sum})`);
    }
    // The centre dots take their size from the option: dots of no size
    // are not drawn.
    await fire("camera.setMode", "centers");
    await settle((p) => p.sum !== plain.sum);
    await fire("camera.setSplatSize", 0);
    const dots = await settle((p) => p.drawn < plain.drawn / 10);
    assert.ok(dots.drawn < plain.drawn / 10, `dots of no size draw ${dots.drawn} of ${plain.drawn} pixels`);
  });
});
