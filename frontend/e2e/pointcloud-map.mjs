// Browser tests of the georeferenced point-cloud screen on the real bridge:
// the cloud over base-map tiles answered in the page, its camera glyphs,
// capture path and control points, ground classification from its button,
// and a volume from the measurement readout.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { greyPng, launchChromium, pngPixels, shotsDir, startCorvane, writeCloud } from "./harness.mjs";

const e2eDist = new URL("./dist/", import.meta.url).pathname;
// The build's default tile address; the page's requests never leave it.
const TILES = /^https:\/\/tile\.openstreetmap\.org\/\d+\/\d+\/\d+\.png$/;

// Pixels of a screenshot within `tolerance` of each colour.
function countColours(png, colours, tolerance = 3) {
  const { rgba } = pngPixels(png);
  const counts = colours.map(() => 0);
  for (let i = 0; i < rgba.length; i += 4) {
    colours.forEach((c, k) => {
      if (c.every((v, j) => Math.abs(rgba[i + j] - v) <= tolerance)) counts[k] += 1;
    });
  }
  return counts;
}

// Polls `measure` (bounded, a minute) until `done` accepts its value.
async function settle(measure, done) {
  let value = await measure();
  for (let tries = 0; tries < 120 && !done(value); tries++) {
    await new Promise((resolve) => setTimeout(resolve, 500));
    value = await measure();
  }
  return value;
}

describe("the georeferenced point-cloud viewer", () => {
  let browser;
  let corvane;
  let scratch;
  let page;
  let ply;
  const tileRequests = [];
  before(async () => {
    browser = await launchChromium();
    corvane = await startCorvane({ frontend: e2eDist });
    scratch = mkdtempSync(join(tmpdir(), "corvane-e2e-map-"));
    ply = join(scratch, "dense.ply");
    writeCloud(ply, 50000);
    page = await browser.newPage({ viewport: { width: 1000, height: 700 } });
    const tile = greyPng(256, 256);
    await page.route(TILES, (route) => {
      tileRequests.push(route.request().url());
      return route.fulfill({ status: 200, contentType: "image/png", body: tile });
    });
  });
  after(async () => {
    await page?.close();
    await browser?.close();
    await corvane?.stop();
    rmSync(scratch, { recursive: true, force: true });
  });

  test("draws the cloud over the answered map tiles with the attribution, camera glyphs, path and control points", async () => {
    await page.goto(`${corvane.base}pointcloud-viewer.html?ply=${encodeURIComponent(ply)}&georef&extent=6`);
    await page.getByTestId("pointcloud-stats").getByText("50,000 points").waitFor({ timeout: 120000 });
    await page.getByTestId("map-attribution").getByText("OpenStreetMap contributors").waitFor();
    // Tiles of the view's zoom, at most 20 asked for before the first answers.
    const grey = [128, 128, 128];
    const path = [255, 200, 0];
    const gcpA = [225, 29, 72];
    const gcpB = [0, 204, 0];
    const shot = () => page.screenshot({ path: join(shotsDir, "pointcloud-georef-map.png") });
    const [tilePixels] = await settle(async () => countColours(await shot(), [grey]), ([n]) => n > 10000);
    assert.ok(tilePixels > 10000, `${tilePixels} pixels of the answered tiles`);
    assert.ok(tileRequests.length > 0 && tileRequests.every((url) => TILES.test(url)), tileRequests.join("\n"));

    const [pathPixels, aPixels, bPixels] = countColours(await shot(), [path, gcpA, gcpB]);
    assert.ok(pathPixels > 20, `${pathPixels} pixels of the capture path`);
    assert.ok(aPixels > 5 && bPixels > 5, `${aPixels} and ${bPixels} pixels of the control points' rings`);

    // The path and the points go with their toggles.
    const toggle = async (names) => {
      for (const name of names) await page.getByRole("button", { name, exact: true }).click();
    };
    await toggle(["Show capture path", "Show ground control points"]);
    const hidden = await settle(async () => await page.screenshot(), (png) => countColours(png, [path])[0] === 0);
    assert.deepEqual(countColours(hidden, [path, gcpA, gcpB]), [0, 0, 0]);
    await toggle(["Show capture path", "Show ground control points"]);

    // Without the map the orbit view, framed on the cameras, has no tiles
    // and no attribution; its camera glyphs (shaded orange) go when the
    // cameras are hidden.
    await toggle(["Show map"]);
    await page.getByTestId("map-attribution").waitFor({ state: "detached" });
    const orange = (png) => {
      const { rgba } = pngPixels(png);
      let n = 0;
      for (let i = 0; i < rgba.length; i += 4) if (rgba[i] > 150 && rgba[i + 1] > 40 && rgba[i + 1] < 150 && rgba[i + 2] < 90) n += 1;
      return n;
    };
    const withCameras = orange(await page.screenshot({ path: join(shotsDir, "pointcloud-georef-orbit.png") }));
    assert.equal(countColours(await page.screenshot(), [grey])[0] < 1000, true, "no tiles in the orbit view");
    await toggle(["Show cameras"]);
    const withoutCameras = orange(await settle(async () => await page.screenshot(), (png) => orange(png) < withCameras));
    assert.ok(withCameras > withoutCameras + 20, `${withCameras} orange pixels with cameras, ${withoutCameras} without`);
    await toggle(["Show cameras", "Show map"]);
    await page.getByTestId("map-attribution").waitFor();
  });

  test("classifies the ground from its button with progress, colours by class and releases the busy lock", async () => {
    const button = page.getByRole("button", { name: "Classify ground / non-ground" });
    await button.click();
    await page.getByTestId("pointcloud-legend").getByText(/^Ground · [\d,]+$/).waitFor({ timeout: 240000 });
    const record = await page.evaluate(() => window.__record);
    assert.deepEqual(record.locks, [true, false]);
    assert.ok(record.progress.length > 0, "progress events arrived");
    assert.ok(
      record.progress.every((p) => p.phase === "classify" || p.phase === "streams"),
      JSON.stringify(record.progress.slice(0, 3)),
    );
    assert.ok(record.panel.some((text) => /Classifying ground…|Preparing classes for display…/.test(text)), JSON.stringify(record.panel));
    assert.equal(await button.isEnabled(), true);
    // The colour mode switched to the classes.
    assert.equal(await page.locator(".ant-segmented-item-selected").textContent(), "Class");
    await page.screenshot({ path: join(shotsDir, "pointcloud-georef-classes.png") });

    // A second run asks first; "Cancel" leaves the classes as they are.
    await button.click();
    await page.getByTestId("pointcloud-replace-question").getByRole("button", { name: "Cancel" }).click();
    await page.getByTestId("pointcloud-replace-question").waitFor({ state: "detached" });
    assert.deepEqual((await page.evaluate(() => window.__record)).locks, [true, false]);
  });

  test("computes a volume from the readout's controls", async () => {
    await page.getByRole("button", { name: "Volume", exact: true }).click();
    await page.getByText("Click 3 more points on the cloud.").waitFor();
    for (const [x, y] of [
      [440, 400],
      [560, 400],
      [500, 470],
    ]) {
      await page.mouse.click(x, y);
      await page.getByText("snapping…").waitFor({ state: "hidden", timeout: 60000 });
    }
    const readout = page.getByTestId("measure-readout");
    assert.match(await readout.textContent(), /3 points/);
    await page.getByTestId("measure-volume").getByText("Lowest", { exact: true }).click();
    await page.getByRole("button", { name: "Compute" }).click();
    await page.getByTestId("measure-volume-result").or(page.getByTestId("measure-volume-error")).waitFor({ timeout: 120000 });
    await page.screenshot({ path: join(shotsDir, "pointcloud-volume.png") });
    assert.equal(await page.getByTestId("measure-volume-error").count(), 0, await readout.textContent());
    const cut = await page.getByTestId("measure-volume.cut").textContent();
    const fill = await page.getByTestId("measure-volume.fill").textContent();
    assert.match(cut, /^[\d,]+\.\d+ m³$/);
    // Above the lowest point nothing is filled; the ramp gives a positive cut.
    assert.ok(Number.parseFloat(cut.replaceAll(",", "")) > 0, cut);
    assert.equal(fill, "0.00 m³");
    assert.match(await readout.textContent(), /highest point per cell/);
  });
});
