// Browser tests of the segment panel and the export drawer on the real
// bridge of the built corvane: a fixture project with an imported segment
// and a reconstructed, georeferenced one whose feature database the engine
// wrote (QUENDAR_BIN, DEMO_VIEWS_BIN).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { launchChromium, shotsDir, startCorvane } from "./harness.mjs";

const e2eDist = new URL("./dist/", import.meta.url).pathname;
const engine = process.env.QUENDAR_BIN && process.env.DEMO_VIEWS_BIN;

describe("the segment panel and export drawer on an engine database", { skip: !engine && "QUENDAR_BIN and DEMO_VIEWS_BIN are not set" }, () => {
  let browser;
  let work;
  let corvane;
  let page;
  let keypointCounts;
  let projectFile;
  const project = "panel-project";
  const ids = { reconstructed: randomUUID(), imported: randomUUID() };

  const sqlite = (database, statement) =>
    JSON.parse(execFileSync("sqlite3", ["-readonly", "-json", database, statement], { encoding: "utf8" }).trim() || "[]");
  const stored = () => JSON.parse(readFileSync(projectFile, "utf8"))[project];

  // Waits (bounded, 20 s) until `check` holds.
  async function until(check, what) {
    for (let tries = 0; tries < 200; tries++) {
      try {
        if (await check()) return;
      } catch {
        // not yet readable
      }
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    assert.fail(`never: ${what}`);
  }

  function segment(id, images, database) {
    const base = JSON.parse(readFileSync(new URL("./fixtures/chunk-imported.json", import.meta.url), "utf8"));
    const template = base.imageExtractedInformationList[0];
    const reconstructed = database !== "";
    const names = images.map((name) => ({ ...template, imageName: name, path: join(work, "images", name), imageWidth: 640, imageHeight: 480 }));
    return {
      ...base,
      chunkId: ids[id],
      chunkName: id === "imported" ? "Imported field" : "Reconstructed field",
      chunkPath: join(work, ids[id]),
      imageExtractedInformationList: names,
      cameraList: [{ ...base.cameraList[0], width: 640, height: 480, imageCount: images.length }],
      reconstructionInfo: {
        ...base.reconstructionInfo,
        isReconstructed: reconstructed,
        dbPath: database,
        visualOdometryImagePoseList: reconstructed
          ? images.map((name, i) => ({ imageId: i + 1, imageName: name, cameraId: 1, quaternion: [1, 0, 0, 0], cameraCenter: [i, 0, 0] }))
          : [],
        reconstructionOptimizedCameraIntrinsicList: reconstructed ? [{ cameraId: 1, model: "simpleRadial", width: 640, height: 480, params: [512.5, 320, 240, 0.001] }] : [],
      },
      georeferenceInfo: { ...base.georeferenceInfo, isGeoreferenced: reconstructed, enuGeoOrigin: reconstructed ? [52.5, 9.7, 80] : [0, 0, 0] },
    };
  }

  before(async () => {
    work = mkdtempSync(join(tmpdir(), "corvane-e2e-panel-"));
    const run = (program, args) => execFileSync(program, args, { env: { ...process.env, CORVANE_ALLOW_CPU_GPU: "1" }, stdio: ["ignore", "ignore", "inherit"] });
    run(process.env.DEMO_VIEWS_BIN, [work, "--num_views", "3"]);
    const database = join(work, ids.reconstructed, "recon", "database.db");
    mkdirSync(join(work, ids.reconstructed, "recon"), { recursive: true });
    const quendar = process.env.QUENDAR_BIN;
    run(quendar, ["database_creator", "--database_path", database]);
    run(quendar, ["feature_extractor", "--database_path", database, "--image_path", join(work, "images"), "--camera_config_path", join(work, "camera_config.json")]);
    keypointCounts = sqlite(database, "SELECT rows FROM keypoints").map((row) => row.rows).sort((a, b) => a - b);
    const images = sqlite(database, "SELECT name FROM images").map((row) => row.name).sort();
    browser = await launchChromium();
    mkdirSync(shotsDir, { recursive: true });
    corvane = await startCorvane({ frontend: e2eDist });
    const folder = join(corvane.home, ".local/share/corvane");
    mkdirSync(folder, { recursive: true });
    projectFile = join(folder, project);
    const loaded = {
      projectName: "Panel fields",
      projectId: project,
      projectRootPath: work,
      projectCreateUnixTimestamp: 1,
      projectLastModifiedUnixTimestamp: 1,
      selectedChunkIdList: [ids.reconstructed],
      chunkList: [segment("reconstructed", images, database), segment("imported", images, "")],
      previousExportDestinations: {},
      chunkReconstructionInfo: {},
    };
    writeFileSync(projectFile, JSON.stringify({ [project]: loaded }));
    page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
    await page.goto(`${corvane.base}workspace-panel.html?project=${project}`);
    await page.getByTestId("segment-panel").waitFor();
  });
  after(async () => {
    await page?.close();
    await browser?.close();
    await corvane?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  const row = (id) => page.getByTestId(`segment-${ids[id]}`);

  test("lists both segments and renames one into the project file", async () => {
    await row("reconstructed").getByTestId("product-sparse").waitFor();
    assert.equal(await row("reconstructed").getByTestId("registration").textContent(), "Reconstructed");
    assert.equal(await row("imported").getByTestId("registration").textContent(), "Unreconstructed");
    assert.equal(await page.getByTestId("panel-products").textContent(), "2 products");
    await page.screenshot({ path: join(shotsDir, "segment-panel.png") });
    await row("imported").getByTestId("rename").click();
    await page.getByTestId("rename-field").fill("  North pasture ");
    await page.getByTestId("rename-field").press("Enter");
    await row("imported").getByText("North pasture", { exact: true }).waitFor();
    await until(() => stored().chunkList.find((c) => c.chunkId === ids.imported).chunkName === "North pasture", "the rename in the project file");
  });

  test("shows the reconstruction card with the database's keypoint statistics", async () => {
    await row("reconstructed").getByTestId("product-sparse").getByTestId("product-info").click();
    const card = page.getByTestId("reconstruction-card");
    const n = keypointCounts.length;
    const median = n % 2 ? keypointCounts[(n - 1) / 2] : (keypointCounts[n / 2 - 1] + keypointCounts[n / 2]) / 2;
    const grouped = (value) => new Intl.NumberFormat("en-US", { maximumFractionDigits: 0 }).format(value);
    await card.getByTestId("tile-Median").first().getByText(grouped(Math.round(median)), { exact: true }).waitFor();
    assert.equal(await card.getByTestId("tile-Min").first().textContent(), grouped(keypointCounts[0]));
    assert.equal(await card.getByTestId("tile-Max").first().textContent(), grouped(keypointCounts[n - 1]));
    // The prior camera of the database beside the refined one.
    const f = card.getByTestId("parameter-f");
    assert.match(await f.textContent(), /^f[\d,.]+512\.50/);
    assert.equal(await card.getByTestId("database-error").count(), 0);
    await page.screenshot({ path: join(shotsDir, "reconstruction-card.png") });
    await card.getByTestId("card-close").click();
    await card.waitFor({ state: "detached" });
  });

  test("checks custom EPSG codes with the back end and counts the chosen formats", async () => {
    await page.getByTestId("open-export").click();
    const drawer = page.getByTestId("export-drawer");
    await drawer.waitFor();
    await page.getByTestId("crs-select").click();
    await page.locator(".ant-select-item-option-content", { hasText: "Auto UTM Zone 32N (EPSG:32632)" }).waitFor();
    await page.locator(".ant-select-item-option-content", { hasText: "Custom EPSG code…" }).click();
    const code = page.getByTestId("custom-epsg");
    const line = page.getByTestId("epsg-line");
    await code.fill("9518");
    await line.getByText(/includes a vertical CRS\. Choose its horizontal CRS and set the height reference below instead\.$/).waitFor({ timeout: 20000 });
    await code.fill("32633");
    await line.getByText(/^✓ EPSG:32633 — WGS 84 \/ UTM zone 33N$/).waitFor({ timeout: 20000 });
    await page.getByTestId("format-pointCloud-las").click();
    await page.getByTestId("format-report-pdf").click();
    const start = page.getByTestId("export-start");
    assert.equal(await start.textContent(), "Start export: 2 items");
    assert.equal(await start.isEnabled(), true);
    await page.locator(".ant-drawer-body").evaluate((body) => body.scrollTo(0, 0));
    await page.screenshot({ path: join(shotsDir, "export-drawer.png") });
    await page.getByTestId("export-cancel").click();
    await drawer.waitFor({ state: "hidden" });
  });

  test("deletes the sparse product with the georeferenced one that goes with it", async () => {
    await row("reconstructed").getByTestId("product-sparse").getByTestId("product-delete").click();
    const dialog = page.getByTestId("product-deletion");
    await dialog.waitFor();
    await page.getByText("Delete sparse reconstruction", { exact: true }).waitFor();
    assert.equal(await dialog.getByTestId("also-deleted").textContent(), "Will also delete: Sparse reconstruction (georeferenced)");
    await page.screenshot({ path: join(shotsDir, "product-deletion.png") });
    await dialog.getByTestId("delete-product").click();
    await dialog.waitFor({ state: "detached" });
    await row("reconstructed").getByTestId("registration").getByText("Unreconstructed").waitFor();
    assert.equal(await row("reconstructed").getByTestId("product-sparse").count(), 0);
    await until(() => {
      const chunk = stored().chunkList.find((c) => c.chunkId === ids.reconstructed);
      return !chunk.reconstructionInfo.isReconstructed && !chunk.georeferenceInfo.isGeoreferenced;
    }, "the reset in the project file");
    // Only the record changed: the segment's files are still there.
    assert.ok(readFileSync(join(work, ids.reconstructed, "recon", "database.db")).length > 0);
  });
});
