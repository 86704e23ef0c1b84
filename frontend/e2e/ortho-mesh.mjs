// The orthophoto and mesh screens through the real bridge in Chromium: COG
// rasters made by GDAL drawn over answered base-map tiles, read in ranged
// chunks only, with contour lines, map measurements and a hillshade run by
// the back end; GLB boxes written here, drawn textured, shaded and as
// wireframe, switching levels without dropping the shown mesh.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { launchChromium, pngPixels, rgbPng, shotsDir, startCorvane } from "./harness.mjs";

const e2eDist = new URL("./dist/", import.meta.url).pathname;
const TILE = [190, 225, 190];
const tilePng = rgbPng(256, 256, (x, y) => (x % 64 === 0 || y % 64 === 0 ? [150, 190, 150] : TILE));
const near = (rgba, i, colour, tolerance) => colour.every((c, k) => Math.abs(rgba[i + k] - c) <= tolerance);

// Counts the pixels of a screenshot area that `accept` (r, g, b) takes.
async function countPixels(page, clip, accept, name) {
  const shot = await page.screenshot({ clip, ...(name ? { path: join(shotsDir, name) } : {}) });
  const { rgba } = pngPixels(shot);
  let count = 0;
  for (let i = 0; i < rgba.length; i += 4) if (accept(rgba[i], rgba[i + 1], rgba[i + 2])) count += 1;
  return count;
}

// Polls screenshots until at least `least` pixels are accepted (at most a minute).
async function untilPixels(page, clip, accept, least, name) {
  let count = 0;
  for (let tries = 0; tries < 120 && count < least; tries++) {
    if (tries > 0) await new Promise((resolve) => setTimeout(resolve, 500));
    count = await countPixels(page, clip, accept, name);
  }
  assert.ok(count >= least, `${name}: ${count} pixels, wanted ${least}`);
  return count;
}

async function answerTiles(page) {
  let tiles = 0;
  await page.route(/^https:\/\/tile\.openstreetmap\.org\//, (route) => {
    tiles += 1;
    return route.fulfill({ status: 200, contentType: "image/png", body: tilePng });
  });
  return () => tiles;
}

// A GLB box of 20 × 20 × 10 m (z up, from 0) with `n` × `n` quads per face,
// UVs per face and a red and white checker texture.
function writeBox(path, n, extensionsRequired) {
  const positions = [];
  const uvs = [];
  const indices = [];
  const faces = [
    // origin, u axis, v axis (each spanning the face)
    [[-10, -10, 0], [20, 0, 0], [0, 20, 0]],
    [[-10, -10, 10], [20, 0, 0], [0, 20, 0]],
    [[-10, -10, 0], [20, 0, 0], [0, 0, 10]],
    [[-10, 10, 0], [20, 0, 0], [0, 0, 10]],
    [[-10, -10, 0], [0, 20, 0], [0, 0, 10]],
    [[10, -10, 0], [0, 20, 0], [0, 0, 10]],
  ];
  for (const [o, u, v] of faces) {
    const first = positions.length / 3;
    for (let j = 0; j <= n; j++) {
      for (let i = 0; i <= n; i++) {
        for (let k = 0; k < 3; k++) positions.push(o[k] + (u[k] * i) / n + (v[k] * j) / n);
        uvs.push(i / n, j / n);
      }
    }
    for (let j = 0; j < n; j++) {
      for (let i = 0; i < n; i++) {
        const a = first + j * (n + 1) + i;
        indices.push(a, a + 1, a + n + 2, a, a + n + 2, a + n + 1);
      }
    }
  }
  const texture = rgbPng(64, 64, (x, y) => ((Math.floor(x / 8) + Math.floor(y / 8)) % 2 ? [230, 40, 40] : [250, 250, 250]));
  const pad = (buffer, fill) => Buffer.concat([buffer, Buffer.alloc((4 - (buffer.length % 4)) % 4, fill)]);
  const parts = [Buffer.from(new Float32Array(positions).buffer), Buffer.from(new Float32Array(uvs).buffer), Buffer.from(new Uint16Array(indices).buffer), texture].map((b) => pad(b, 0));
  const offsets = parts.map((_, i) => parts.slice(0, i).reduce((sum, p) => sum + p.length, 0));
  const min = [0, 1, 2].map((k) => Math.min(...positions.filter((_, i) => i % 3 === k)));
  const max = [0, 1, 2].map((k) => Math.max(...positions.filter((_, i) => i % 3 === k)));
  const json = {
    asset: { version: "2.0" },
    scene: 0,
    scenes: [{ nodes: [0] }],
    nodes: [{ mesh: 0 }],
    meshes: [{ primitives: [{ attributes: { POSITION: 0, TEXCOORD_0: 1 }, indices: 2, material: 0 }] }],
    materials: [{ pbrMetallicRoughness: { baseColorTexture: { index: 0 }, metallicFactor: 0, roughnessFactor: 1 } }],
    textures: [{ source: 0, sampler: 0 }],
    samplers: [{ magFilter: 9728, minFilter: 9728 }],
    images: [{ bufferView: 3, mimeType: "image/png" }],
    accessors: [
      { bufferView: 0, componentType: 5126, count: positions.length / 3, type: "VEC3", min, max },
      { bufferView: 1, componentType: 5126, count: uvs.length / 2, type: "VEC2" },
      { bufferView: 2, componentType: 5123, count: indices.length, type: "SCALAR" },
    ],
    bufferViews: parts.map((p, i) => ({ buffer: 0, byteOffset: offsets[i], byteLength: i === 3 ? texture.length : p.length })),
    buffers: [{ byteLength: parts.reduce((sum, p) => sum + p.length, 0) }],
    ...(extensionsRequired ? { extensionsUsed: extensionsRequired, extensionsRequired } : {}),
  };
  const jsonChunk = pad(Buffer.from(JSON.stringify(json)), 0x20);
  const binChunk = Buffer.concat(parts);
  const header = Buffer.alloc(12);
  header.writeUInt32LE(0x46546c67, 0);
  header.writeUInt32LE(2, 4);
  header.writeUInt32LE(12 + 8 + jsonChunk.length + 8 + binChunk.length, 8);
  const chunkHeader = (length, type) => {
    const b = Buffer.alloc(8);
    b.writeUInt32LE(length, 0);
    b.writeUInt32LE(type, 4);
    return b;
  };
  writeFileSync(path, Buffer.concat([header, chunkHeader(jsonChunk.length, 0x4e4f534a), jsonChunk, chunkHeader(binChunk.length, 0x004e4942), binChunk]));
  return { vertices: positions.length / 3, triangles: indices.length / 3 };
}

describe("the orthophoto and mesh viewers", () => {
  let corvane;
  let browser;
  let page;
  let scratch;
  before(async () => {
    corvane = await startCorvane({ frontend: e2eDist });
    browser = await launchChromium();
    scratch = mkdtempSync(join(tmpdir(), "corvane-e2e-ortho-"));
  });
  after(async () => {
    await browser?.close();
    await corvane?.stop();
    rmSync(scratch, { recursive: true, force: true });
  });

  test("draws COG layers over the base map from ranged reads, with contours, measurements and a hillshade from the back end", async () => {
    // A one-band surface model of 256 m at 1 m in UTM 33 north: a cone of
    // heights 150 to 250, no-data (0) in its south-west quarter.
    const size = 256;
    const grid = [`ncols ${size}`, `nrows ${size}`, "xllcorner 500000", "yllcorner 5300000", "cellsize 1", "NODATA_value 0"];
    for (let row = 0; row < size; row++) {
      const line = [];
      for (let col = 0; col < size; col++) {
        const south = row >= size / 2;
        const west = col < size / 2;
        line.push(south && west ? 0 : Math.round(250 - Math.hypot(col - 128, row - 128) * 0.55));
      }
      grid.push(line.join(" "));
    }
    writeFileSync(join(scratch, "dsm.asc"), grid.join("\n") + "\n");
    const dsm = join(scratch, "dsm.tif");
    execFileSync("gdal_translate", ["-q", "-of", "COG", "-ot", "Byte", "-a_srs", "EPSG:32633", "-a_nodata", "0", join(scratch, "dsm.asc"), dsm]);
    // A three-band orthophoto of the same square at 0.125 m, 2048 px, with overviews.
    const side = 2048;
    const ppm = Buffer.alloc(side * side * 3);
    for (let y = 0; y < side; y++) {
      for (let x = 0; x < side; x++) {
        const i = (y * side + x) * 3;
        ppm[i] = 40 + (x >> 4);
        ppm[i + 1] = 60 + ((x * y) % 23);
        ppm[i + 2] = 200 - (y >> 4);
      }
    }
    writeFileSync(join(scratch, "ortho.ppm"), Buffer.concat([Buffer.from(`P6\n${side} ${side}\n255\n`), ppm]));
    const ortho = join(scratch, "ortho.tif");
    execFileSync("gdal_translate", ["-q", "-of", "COG", "-co", "COMPRESS=DEFLATE", "-co", "OVERVIEWS=AUTO", "-a_srs", "EPSG:32633", "-a_ullr", "500000", "5300256", "500256", "5300000", join(scratch, "ortho.ppm"), ortho]);
    const overviews = execFileSync("gdalinfo", [ortho], { encoding: "utf8" });
    assert.match(overviews, /Overviews: 1024x1024, 512x512/);
    const contours = join(scratch, "contours.geojson");
    execFileSync("gdal_contour", ["-q", "-a", "elev", "-i", "10", "-f", "GeoJSON", dsm, contours]);
    mkdirSync(join(scratch, "orthophoto"));

    page = await browser.newPage({ viewport: { width: 1000, height: 700 } });
    const tiles = await answerTiles(page);
    if (process.env.E2E_DEBUG) {
      page.on("console", (m) => console.log("page:", m.text()));
      page.on("response", (r) => r.status() >= 400 && console.log("page:", r.status(), r.url()));
    }
    const reads = [];
    page.on("response", async (response) => {
      const url = decodeURIComponent(response.url());
      if (!/(dsm|ortho|hillshade)\.tiff?$/.test(url)) return;
      reads.push({ url, range: response.request().headers().range ?? null, status: response.status(), length: Number(response.headers()["content-length"]) });
    });
    const query = new URLSearchParams({ view: "ortho", dsm, ortho, contours, interval: "10", root: scratch });
    await page.goto(`${corvane.base}ortho-mesh.html?${query}`);
    const map = { x: 150, y: 100, width: 600, height: 500 };

    // The orthophoto becomes the layer once it opens: its blue-violet
    // pixels over the answered tiles.
    await page.getByTestId("ortho-layer-orthophoto").and(page.locator(".ant-btn-primary")).waitFor({ timeout: 60000 });
    await untilPixels(page, map, (r, g, b) => b > 150 && r < 150 && g < 100, 20000, "ortho-orthophoto.png");
    assert.ok(tiles() > 0, "base-map tiles were asked for");
    assert.ok((await countPixels(page, { x: 0, y: 0, width: 1000, height: 700 }, (r, g, b) => near([r, g, b, 0], 0, TILE, 2))) > 1000, "base-map tiles drawn");

    // The surface model: grey heights, its no-data quarter shows the map
    // through; index lines (every 50 m) drawn heavier.
    await page.getByTestId("ortho-layer-dsm").click();
    await untilPixels(page, map, (r, g, b) => r === g && g === b && r >= 150, 20000, "ortho-dsm-contours.png");
    await untilPixels(page, map, (r, g, b) => near([r, g, b], 0, [255, 140, 0], 8), 30, "ortho-dsm-contours.png");
    const shot = pngPixels(await page.screenshot({ clip: map }));
    // South-west of the raster's centre lies no-data: the tiles' colour.
    let mapThrough = 0;
    for (let i = 0; i < shot.rgba.length; i += 4) if (near(shot.rgba, i, TILE, 2)) mapThrough += 1;
    assert.ok(mapThrough > 5000, `${mapThrough} pixels of the map through the raster`);

    // Every raster read was ranged, answered 206, at most 1,024,000 bytes.
    assert.ok(reads.length > 2, `${reads.length} raster reads`);
    for (const read of reads) {
      assert.match(read.range ?? "", /^bytes=\d+-\d+$/, JSON.stringify(read));
      assert.equal(read.status, 206, JSON.stringify(read));
      assert.ok(read.length <= 1024000, JSON.stringify(read));
    }

    // Measurements on the map.
    const readout = page.getByTestId("measure-readout");
    await page.getByTestId("ortho-tool-point").click();
    await page.getByText("Click a point on the map.").waitFor();
    await page.mouse.click(450, 350);
    await readout.getByText("UTM 33N").waitFor();
    assert.match(await page.getByTestId("measure-readout.latitude").textContent(), /^47\.\d{7}$/);
    await page.getByTestId("ortho-tool-distance").click();
    await page.mouse.click(400, 350);
    await page.getByText("Click 1 more point on the map.").waitFor();
    await page.mouse.click(500, 350);
    assert.match(await page.getByTestId("measure-readout.totalPlan").textContent(), /^\d+\.\d{3} m$/);
    assert.equal(await page.getByTestId("measure-readout.segments").textContent(), "1");
    await page.getByTestId("ortho-tool-area").click();
    for (const [x, y] of [[400, 300], [500, 300], [500, 400]]) await page.mouse.click(x, y);
    await page.getByRole("button", { name: "Finish outline" }).click();
    const area = Number((await page.getByTestId("measure-readout.areaPlan").textContent()).replace(/[^\d.]/g, ""));
    const side2 = Number((await page.getByTestId("measure-readout.perimeterPlan").textContent()).replace(/[^\d.]/g, ""));
    assert.ok(area > 0 && side2 > 0, `${area} m², ${side2} m`);
    await page.screenshot({ path: join(shotsDir, "ortho-area.png") });
    await page.getByTestId("ortho-tool-area").click();

    // The hillshade: generated by the back end, its answer shown, the lock free.
    await page.getByTestId("ortho-layer-hillshade").click();
    await page.getByText("Generate hillshade?").waitFor();
    await page.getByRole("button", { name: "Generate", exact: true }).click();
    // gdaldem shades the model: the answered segment is stored and its hillshade shown.
    await page.getByText("Hillshade generated").waitFor({ timeout: 60000 });
    assert.equal(await page.evaluate(() => window.__busy()), false);
    await page.getByTestId("ortho-layer-hillshade").and(page.locator(".ant-btn-primary")).waitFor({ timeout: 30000 });
    await page.screenshot({ path: join(shotsDir, "ortho-hillshade.png") });
    await page.close();
  });

  test("shows a raster whose box lies beyond the globe in pixels, without the map or measuring", async () => {
    // 500 × 300 pixels claiming EPSG:4326 over 0…5000 by 0…3000.
    const w = 500;
    const h = 300;
    const ppm = Buffer.alloc(w * h * 3);
    for (let i = 0; i < w * h; i++) ppm.set([220, 120, 30], i * 3);
    writeFileSync(join(scratch, "pixels.ppm"), Buffer.concat([Buffer.from(`P6\n${w} ${h}\n255\n`), ppm]));
    const pixels = join(scratch, "pixels.tif");
    execFileSync("gdal_translate", ["-q", "-of", "COG", "-a_srs", "EPSG:4326", "-a_ullr", "0", "3000", "5000", "0", join(scratch, "pixels.ppm"), pixels]);
    page = await browser.newPage({ viewport: { width: 1000, height: 700 } });
    const tiles = await answerTiles(page);
    await page.goto(`${corvane.base}ortho-mesh.html?${new URLSearchParams({ view: "ortho", ortho: pixels, root: scratch })}`);
    await untilPixels(page, { x: 200, y: 200, width: 400, height: 300 }, (r, g, b) => near([r, g, b], 0, [220, 120, 30], 3), 50000, "ortho-pixels.png");
    assert.equal(await page.getByTestId("map-attribution").count(), 0);
    assert.equal(await page.getByTestId("ortho-show-map").count(), 0);
    assert.equal(tiles(), 0);
    for (const tool of ["point", "distance", "area"]) assert.ok(await page.getByTestId(`ortho-tool-${tool}`).isDisabled(), tool);
    await page.close();
  });

  test("draws a GLB box textured, shaded and as wireframe, counts it, and keeps it while a level loads", async () => {
    const levels = { original: 8, light: 4, medium: 2, strong: 1 };
    const counts = {};
    const files = {};
    for (const [level, n] of Object.entries(levels)) {
      files[level] = join(scratch, `box-${level}.glb`);
      // The strongest level claims Draco compression, whose decoder the build leaves out.
      counts[level] = writeBox(files[level], n, level === "strong" ? ["KHR_draco_mesh_compression"] : undefined);
    }
    page = await browser.newPage({ viewport: { width: 1000, height: 700 } });
    await answerTiles(page);
    if (process.env.E2E_DEBUG) page.on("console", (m) => console.log("page:", m.text()));
    await page.goto(`${corvane.base}ortho-mesh.html?${new URLSearchParams({ view: "mesh", ...files, hold: "box-medium" })}`);
    const scene = { x: 200, y: 150, width: 600, height: 400 };
    const notTile = (r, g, b) => !near([r, g, b], 0, TILE, 12) && !near([r, g, b], 0, [150, 190, 150], 12);

    await untilPixels(page, scene, (r, g, b) => r > 150 && g < 90 && b < 90, 300, "mesh-textured.png");
    await page.getByTestId("mesh-display-shaded").click();
    await untilPixels(page, scene, (r, g, b) => notTile(r, g, b) && Math.abs(r - g) < 8 && Math.abs(b - g) < 14 && r > 60, 2000, "mesh-shaded.png");
    await page.getByTestId("mesh-display-wireframe").click();
    await untilPixels(page, scene, (r, g, b) => b > 200 && g > 170 && r < 170, 200, "mesh-wireframe.png");

    await page.getByTestId("mesh-info").click();
    const info = async () => [await page.getByTestId("mesh-info-vertices").textContent(), await page.getByTestId("mesh-info-triangles").textContent()];
    assert.deepEqual(await info(), [String(counts.original.vertices), String(counts.original.triangles)]);
    assert.equal(await page.getByTestId("mesh-info-primitives").textContent(), "1");
    assert.equal(await page.getByTestId("mesh-info-texture").textContent(), "Present");
    const closeInfo = async () => {
      await page.locator(".ant-drawer-close").click();
      await page.getByTestId("mesh-info-vertices").waitFor({ state: "hidden" });
    };
    await closeInfo();

    // The medium level's file is held back: the old mesh stays drawn and counted.
    await page.getByTestId("mesh-display-shaded").click();
    await page.getByTestId("mesh-level").click();
    await page.getByTestId("mesh-level-medium").click();
    await page.getByText("Reading mesh").waitFor();
    await untilPixels(page, scene, (r, g, b) => notTile(r, g, b) && Math.abs(r - g) < 8 && r > 60, 2000, "mesh-switching.png");
    await page.getByTestId("mesh-info").click();
    assert.deepEqual(await info(), [String(counts.original.vertices), String(counts.original.triangles)]);
    await page.evaluate(() => window.__release());
    await page.getByTestId("mesh-info-vertices").getByText(String(counts.medium.vertices), { exact: true }).waitFor({ timeout: 30000 });
    assert.equal(await page.getByTestId("mesh-info-triangles").textContent(), String(counts.medium.triangles));
    await closeInfo();

    // A level that needs a left-out decoder fails, and another can still be chosen.
    if (!(await page.getByTestId("mesh-levels").isVisible())) await page.getByTestId("mesh-level").click();
    await page.getByTestId("mesh-level-strong").click();
    await page.getByText("Failed to load box-strong.glb — see the console for details.").waitFor({ timeout: 30000 });
    await page.getByTestId("mesh-level-light").click();
    await page.getByTestId("mesh-failed").waitFor({ state: "hidden", timeout: 30000 });
    await page.close();

    // In a local ground-control frame: no map, the orbit view with its axes.
    page = await browser.newPage({ viewport: { width: 1000, height: 700 } });
    const tiles = await answerTiles(page);
    await page.goto(`${corvane.base}ortho-mesh.html?${new URLSearchParams({ view: "mesh", ...files, local: "" })}`);
    await untilPixels(page, { x: 0, y: 0, width: 800, height: 700 }, (r, g, b) => r > 150 && g < 90 && b < 90, 300, "mesh-local-orbit.png");
    assert.equal(await page.getByTestId("mesh-map").count(), 0);
    assert.equal(tiles(), 0);
    assert.ok(await page.getByTestId("mesh-axes").and(page.locator(".ant-btn-primary")).isVisible());
    await page.close();
  });
});
