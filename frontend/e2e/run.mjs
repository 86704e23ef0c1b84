// Browser tests of the front end on the real bridge of the built corvane
// (CORVANE_BIN), in Debian's Chromium. Screenshots go to e2e/shots/.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { answerDialogsInPage, greyPng, launchChromium, pageTitle, pngPixels, shotsDir, spawnCorvane, startCorvane, splatCanvas, writeCloud, writeSplatDisc, buildSplatStream } from "./harness.mjs";
import { hasXvfb, startXvfb } from "./xvfb.mjs";

const e2eDist = new URL("./dist/", import.meta.url).pathname;

// Font families of the page and a sample of each one's script.
const fontSamples = [
  ["IBM Plex Sans Variable", "Corvane"],
  ["IBM Plex Mono", "0123456789"],
  ["IBM Plex Sans JP", "日本語のテキスト"],
  ["IBM Plex Sans KR", "한국어 텍스트"],
  ["Noto Sans SC", "简体中文文本"],
  ["Noto Sans TC", "繁體中文文本"],
];

// Waits (bounded, 20 s) until `check` (of files the page writes) holds.
async function until(check, what) {
  for (let tries = 0; tries < 200; tries++) {
    const found = check();
    if (found) return found;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.fail(`never: ${what}`);
}
const readJson = (path) => {
  try {
    return JSON.parse(readFileSync(path, "utf8"));
  } catch {
    return undefined;
  }
};

let browser;
before(async () => {
  browser = await launchChromium();
  mkdirSync(shotsDir, { recursive: true });
});
after(async () => {
  await browser?.close();
});

describe("the embedded front end", () => {
  let corvane;
  let page;
  const elsewhere = [];
  before(async () => {
    corvane = await startCorvane();
    page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    page.on("request", (request) => {
      const url = request.url();
      if (!url.startsWith(corvane.base) && !/^(data|blob):/.test(url)) elsewhere.push(url);
    });
    await page.goto(corvane.url);
  });
  after(async () => {
    await page?.close();
    await corvane?.stop();
  });

  test("shows the loading screen, asking nothing of other hosts", async () => {
    await page.getByRole("status", { name: "Loading" }).waitFor();
    assert.equal(await page.title(), "Corvane");
    assert.equal(await page.getByText("has not been built").count(), 0);
    // The loading screen stays 700 ms; taken at once, before the library.
    await page.screenshot({ path: join(shotsDir, "loading-screen.png") });
    await page.getByTestId("project-library").waitFor();
    assert.deepEqual(elsewhere, []);
  });

  test("has WebGL2", async () => {
    assert.equal(await page.evaluate(() => !!document.createElement("canvas").getContext("webgl2")), true);
  });

  test("loads every font family for a sample of its script", async () => {
    const loaded = await page.evaluate(async (samples) => {
      const out = {};
      for (const [family, text] of samples) {
        const faces = await document.fonts.load(`16px "${family}"`, text);
        out[family] = faces.length > 0 && faces.every((face) => face.status === "loaded");
      }
      return out;
    }, fontSamples);
    assert.deepEqual(loaded, Object.fromEntries(fontSamples.map(([family]) => [family, true])));
    assert.deepEqual(elsewhere, []);
  });
});

describe("the interface language from the system's locale", () => {
  // LANG alone decides: the variables that would take precedence are empty.
  // The loading screen lasts 700 ms, so the library's text shows the
  // language once its catalogues have arrived.
  const cases = [
    { lang: "de_DE.UTF-8", language: "de", text: "Neues Projekt", shot: "library-de.png" },
    { lang: "ja_JP.UTF-8", language: "ja", text: "新規プロジェクト", shot: "library-ja.png" },
  ];
  for (const { lang, language, text: status, shot } of cases) {
    test(`LANG=${lang} shows the interface in "${language}"`, async () => {
      const corvane = await startCorvane({ env: { LANG: lang, LC_ALL: "", LC_MESSAGES: "" } });
      const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
      try {
        await page.goto(corvane.url);
        await page.getByText(status).waitFor();
        assert.equal(await page.evaluate(() => document.documentElement.lang), language);
        // The page's own font stack, asked for a text of the language.
        const faces = await page.evaluate(async (text) => {
          const stack = getComputedStyle(document.documentElement).getPropertyValue("--corv-font-sans");
          const loaded = await document.fonts.load(`16px ${stack}`, text);
          return loaded.filter((face) => face.status === "loaded").map((face) => face.family.replace(/"/g, ""));
        }, status);
        if (language === "ja") assert.ok(faces.includes("IBM Plex Sans JP"), `faces: ${faces.join(", ")}`);
        await page.screenshot({ path: join(shotsDir, shot) });
      } finally {
        await page.close();
        await corvane.stop();
      }
    });
  }
});

describe("the application store file", () => {
  const fixture = (id) => ({
    projectLoaded: false,
    projectName: `Project ${id}`,
    projectId: id,
    projectRootPath: `/projects/${id}`,
    projectCreateUnixTimestamp: 1714550400000,
    projectLastModifiedUnixTimestamp: 1714550400000,
  });

  // Runs `body(page, folder)` on a fresh corvane whose store folder holds
  // "application.json" with `text` (none when undefined).
  async function withStoreFile(text, body) {
    const corvane = await startCorvane();
    const folder = join(corvane.home, ".local/share/corvane");
    mkdirSync(folder, { recursive: true });
    if (text !== undefined) writeFileSync(join(folder, "application.json"), text);
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    try {
      await body(page, folder, corvane);
    } finally {
      await page.close();
      await corvane.stop();
    }
  }

  test("keeps the valid projects, sets the invalid one aside and warns", async () => {
    const invalid = { projectName: "Lost id", projectLoaded: false };
    const text = JSON.stringify({
      projectList: [fixture("a"), invalid, fixture("b")],
      settings: { startFullscreen: false, useMultipleGpus: false, language: "xx" },
    });
    await withStoreFile(text, async (page, folder, corvane) => {
      const file = join(folder, "application.json");
      const started = Date.now();
      await page.goto(corvane.url);
      await page.getByTestId("loading-screen").waitFor();
      await page.getByTestId("project-library").waitFor();
      assert.ok(Date.now() - started >= 700, `the loading screen went after ${Date.now() - started} ms`);
      await page.getByText("Stored data could not be read").waitFor();
      const stored = await until(() => {
        const json = readJson(file);
        return json?.projectList?.length === 2 ? json : undefined;
      }, "the file holds the two valid projects");
      assert.deepEqual(stored.projectList.map((entry) => entry.projectId), ["a", "b"]);
      assert.equal(stored.settings.language, "system");
      const side = Object.keys(stored).filter((key) => key.startsWith("rejected:projectList:"));
      assert.equal(side.length, 1);
      assert.deepEqual(stored[side[0]], [invalid]);
      await page.screenshot({ path: join(shotsDir, "store-rejected-warning.png") });
    });
  });

  test("sets an unreadable file aside and starts a fresh one", async () => {
    await withStoreFile("not json", async (page, folder, corvane) => {
      await page.goto(corvane.url);
      await page.getByTestId("project-library").waitFor();
      await page.getByText("Stored data could not be read").waitFor();
      const fresh = await until(() => readJson(join(folder, "application.json")), "a fresh file");
      assert.deepEqual(Object.keys(fresh).sort(), ["knownTags", "pipelineSchemas", "projectList", "settings"]);
      const aside = readdirSync(folder).filter((name) => name.startsWith("application.json.unreadable-"));
      assert.equal(aside.length, 1);
      assert.equal(readFileSync(join(folder, aside[0]), "utf8"), "not json");
      await page.screenshot({ path: join(shotsDir, "store-set-aside-warning.png") });
    });
  });

  test("the plug-in writes a burst once after the delay and keeps names inside the folder", async () => {
    await withStoreFile(undefined, async (page, folder, corvane) => {
      await page.goto(corvane.url);
      const answers = await page.evaluate(async () => {
        const host = window.__CORVANE__;
        // The delay is long enough that no gap between two calls of the
        // burst reaches it, even on a loaded machine.
        const { rid } = await host.call("plugin:store|load", { name: "burst.json", autoSaveMs: 5000 });
        for (let i = 1; i <= 50; i++) await host.call("plugin:store|set", { rid, key: "n", value: i });
        const evil = await host.call("plugin:store|load", { name: "../evil", autoSaveMs: 0 }).then(
          () => "loaded",
          (reason) => String(reason),
        );
        return { rid, evil };
      });
      // Right after the burst nothing is written yet.
      assert.equal(readJson(join(folder, "burst.json")), undefined);
      const written = await until(() => readJson(join(folder, "burst.json")), "the burst is written");
      assert.deepEqual(written, { n: 50 });
      assert.match(answers.evil, /^invalid store name `..\/evil`/);
      assert.deepEqual(readdirSync(join(folder, "..")).sort(), ["corvane"]);
    });
  });
});

describe("the client on the real bridge", () => {
  let corvane;
  let page;
  let scratch;
  before(async () => {
    corvane = await startCorvane({ frontend: e2eDist });
    scratch = mkdtempSync(join(tmpdir(), "corvane-e2e-files-"));
    page = await browser.newPage();
    await page.addInitScript(answerDialogsInPage);
    await page.goto(corvane.url.replace(/index\.html$/, "client.html"));
    await page.getByText("client ready").waitFor();
  });
  after(async () => {
    await page?.close();
    await corvane?.stop();
    rmSync(scratch, { recursive: true, force: true });
  });

  test("writes a file whole and reads it back through fileUrl", async () => {
    const path = join(scratch, "written file.bin");
    const bytes = await page.evaluate(async (target) => {
      const { bridge, plugins } = window.corvaneClient;
      const data = new Uint8Array(70000).map((_, i) => (i * 7) % 256);
      await plugins.fs.writeFile(target, data);
      const response = await fetch(bridge.fileUrl(target));
      const back = new Uint8Array(await response.arrayBuffer());
      return { status: response.status, same: back.length === data.length && back.every((b, i) => b === data[i]) };
    }, path);
    assert.deepEqual(bytes, { status: 200, same: true });
    assert.deepEqual(readdirSync(scratch), ["written file.bin"]);
  });

  test("rejects dialogs without the window, and opens no file: address", async () => {
    const answers = await page.evaluate(async () => {
      const { plugins } = window.corvaneClient;
      const text = (promise) => promise.then((value) => ({ ok: value }), (err) => ({ err }));
      return {
        open: await text(plugins.dialog.open({ directory: true })),
        save: await text(plugins.dialog.save({})),
        file: await text(plugins.opener.openUrl("file:///etc/passwd")),
        version: await text(plugins.appVersion()),
      };
    });
    assert.deepEqual(answers, {
      open: { err: "open needs the application window" },
      save: { err: "save needs the application window" },
      file: { err: "only https and mailto addresses can be opened: file:///etc/passwd" },
      version: { ok: "0.9.5" },
    });
  });

  test("answers a dialog with the user's choice in the page", async () => {
    const chosen = await page.evaluate(async () => {
      window.__e2eDialogAnswers.push("/home/user/photos");
      return window.corvaneClient.plugins.dialog.open({ directory: true });
    });
    assert.equal(chosen, "/home/user/photos");
  });
});

describe("the capture dialogs on the real bridge", () => {
  let corvane;
  let page;
  let work;
  const project = "capture-project";
  const pageUrl = (name, query = "") => corvane.url.replace(/index\.html$/, `${name}.html?project=${project}&root=${encodeURIComponent(work)}${query}`);
  const choose = async (testId, option) => {
    await page.getByTestId(testId).click();
    await page.locator(".ant-select-dropdown:visible .ant-select-item-option", { hasText: option }).first().click();
  };
  const json = async (testId) => JSON.parse(await page.getByTestId(testId).textContent());

  before(async () => {
    work = mkdtempSync(join(tmpdir(), "corvane-e2e-capture-"));
    corvane = await startCorvane({ frontend: e2eDist });
    const folder = join(corvane.home, ".local/share/corvane");
    mkdirSync(folder, { recursive: true });
    const base = JSON.parse(readFileSync(new URL("./fixtures/chunk-imported.json", import.meta.url), "utf8"));
    // A grey PNG of 640 × 480 for the GCP editor's image pane.
    const image = join(work, "IMG_0001.png");
    writeFileSync(image, greyPng(640, 480));
    const gcp = (id, kind, x, y) => ({
      id, name: id, kind, axis: null, lat: 47.1, lon: 8.5, alt: 410, stdEast: null, stdNorth: null, stdUp: null, sourceX: null, sourceY: null, sourceZ: null,
      observationList: [{ imageName: "IMG_0001.png", pixelX: x, pixelY: y }], status: "identified", colorHex: kind === "control" ? "#DB2777" : "#0EA5E9",
    });
    const withGcps = {
      ...base,
      chunkId: "gcps",
      chunkName: "gcps",
      imageOriginPath: work,
      imageExtractedInformationList: [{ ...base.imageExtractedInformationList[0], imageName: "IMG_0001.png", path: image, imageWidth: 640, imageHeight: 480 }],
      georeferenceInfo: {
        ...base.georeferenceInfo,
        groundControlInfo: { ...base.georeferenceInfo.groundControlInfo, gcpList: [gcp("GCP-1", "orientation", 200, 150), gcp("GCP-2", "control", 420, 300)] },
      },
    };
    const start = Date.UTC(2024, 4, 1, 10, 0, 0);
    const pose = (i) => ({
      filename: `IMG_${String(i).padStart(5, "0")}.JPG`, cameraId: 1, originalTimestamp: null, adjustedTimestamp: new Date(start + i * 500).toISOString(),
      taggedQuaternion: [1, 0, 0, 0], taggedGeoPosition: [47, 8, 400], taggedGeoAccuracyMeters: [0.5, 0.5, 1], taggingConfidence: 1,
      taggingBasedOnDegnerateTrajectory: false, taggingFailedReason: null, timeOffsetApplied: 0, gpsInterpolated: false, gpsQuality: null,
      finalGeoPosition: [47 + i * 1e-6, 8 + i * 1e-6, 400 + (i % 7)], finalGeoPositionEnu: [0, 0, 0], finalQuaternion: [1, 0, 0, 0],
      finalGeoPositionEnuError: [Math.sin(i / 300) * 0.4, Math.cos(i / 500) * 0.3, ((i % 100) - 50) / 100],
    });
    const georeferenced = {
      ...base,
      chunkId: "poses",
      chunkName: "poses",
      georeferenceInfo: {
        ...base.georeferenceInfo,
        isGeoreferenced: true,
        geoInformationOrigin: "imageAnchorExif",
        georeferencedImagePoseList: Array.from({ length: 4500 }, (_, i) => pose(i)),
        estimatedGsdList: [{ cameraId: 1, metersPerPixel: 0.021, p10MetersPerPixel: 0.018, p90MetersPerPixel: 0.025, observationCount: 812, imageCount: 4500 }],
      },
    };
    const loaded = {
      projectName: "Capture",
      projectId: project,
      projectRootPath: work,
      projectCreateUnixTimestamp: 1,
      projectLastModifiedUnixTimestamp: 1,
      selectedChunkIdList: [],
      chunkList: [withGcps, georeferenced],
      previousExportDestinations: {},
      chunkReconstructionInfo: {},
    };
    writeFileSync(join(folder, project), JSON.stringify({ [project]: loaded }));
    page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
    await page.addInitScript(answerDialogsInPage);
  });
  after(async () => {
    await page?.close();
    await corvane?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  test("previews a CSV, hands over its layout and remembers it across a reload", async () => {
    const csv = join(work, "points.csv");
    writeFileSync(csv, "# id,image,lat,lon,alt\r\nP1,a.jpg,47.1,8.5,410.2\r\n\r\nP2,b.jpg,47.2,8.6,411.0\r\n");
    await page.goto(pageUrl("column-import"));
    await page.getByTestId("crs-info").getByText("Geographic CRS", { exact: false }).waitFor();
    await choose("height-select", "Ellipsoidal heights (WGS84)");
    await page.evaluate((path) => window.__e2eDialogAnswers.push(path), csv);
    await page.getByTestId("column-import-file").click();
    await page.getByTestId("preview-mismatch").waitFor();
    await choose("separator-select", "Comma");
    assert.equal(await page.getByTestId("preview-rows").textContent(), "Showing 2 of 2 rows");
    await page.screenshot({ path: join(shotsDir, "column-import-preview.png") });
    await page.getByTestId("column-import-confirm").click();
    assert.deepEqual(await json("handed-over"), {
      config: {
        sourceCrs: { mode: "WGS84", epsgCode: 4326, label: "WGS84 (EPSG:4326)", heightReference: { kind: "ellipsoidal" } },
        separator: { kind: "comma" },
        columnRoles: ["gcp_id", "image_name", "coord_e", "coord_n", "coord_h"],
      },
      filePath: csv,
      statistics: { rowCount: 2, columnCount: 5, useProjectedLabels: false },
    });
    await page.reload();
    await page.getByTestId("separator-select").getByText("Comma").waitFor();
  });

  test("accepts EPSG 32633 and refuses 9518 as compound through the real check", async () => {
    await page.goto(pageUrl("column-import"));
    await choose("crs-select", "Custom EPSG code…");
    const check = async (code, previous = "") => {
      await page.getByTestId("crs-custom").fill(code);
      // The check runs 400 ms after the last edit; wait for its answer.
      for (let tries = 0; tries < 200; tries++) {
        const shown = page.getByTestId("crs-check");
        const text = (await shown.count()) > 0 ? await shown.textContent() : "";
        if (![previous, "", "Checking…"].includes(text)) return text;
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      assert.fail(`no answer of the EPSG check for ${code}`);
    };
    const projected = await check("32633");
    assert.match(projected, /UTM zone 33N/i);
    assert.equal(await page.getByTestId("crs-info").textContent(), "Projected CRS — coordinate columns are interpreted as Easting/Northing in meters.");
    assert.match(await check("9518", projected), /includes a vertical CRS\. Choose its horizontal CRS and set the height reference below instead\.$/);
  });

  test("lists the three JPEGs of a folder and sends the folder import", async () => {
    const folder = join(work, "flight");
    mkdirSync(folder);
    for (const name of ["a.jpg", "b.JPG", "c.jpeg", "raw.dng", "notes.txt"]) writeFileSync(join(folder, name), "not really an image");
    await page.goto(pageUrl("add-segment"));
    await page.getByTestId("source-images").click();
    await page.evaluate((path) => window.__e2eDialogAnswers.push(path), folder);
    await page.getByTestId("pick").click();
    await page.getByTestId("file-row").nth(2).waitFor();
    assert.equal(await page.getByTestId("file-row").count(), 3);
    await page.getByTestId("add-segment-confirm").click();
    await page.getByTestId("answer").waitFor({ timeout: 20000 });
    const sent = await json("sent");
    assert.equal(sent.name, "add_folder_based_chunk_command");
    assert.deepEqual(sent.args, { pathToProjectRoot: work, pathToImageFolder: folder, cameraFamily: "frame", userPriors: null, imagePositionPriors: null });
    const answer = await json("answer");
    assert.doesNotMatch(JSON.stringify(answer), /invalid args/);
    if ("err" in answer) assert.equal(answer.err, "`add_folder_based_chunk_command` is not available in this build");
  });

  test("shows the GCP editor's marks over the image", async () => {
    await page.goto(pageUrl("gcp-editor", "&segment=gcps"));
    await page.locator("[data-testid=gcp-pane] img").evaluate((element) => element.decode());
    assert.deepEqual(await page.locator("[data-testid=gcp-marks] [data-mark]").evaluateAll((marks) => marks.map((mark) => mark.getAttribute("data-mark"))), ["GCP-2", "GCP-1"]);
    await page.screenshot({ path: join(shotsDir, "gcp-editor.png") });
  });

  test("builds the card of 4,500 poses: overview, table and graph", async () => {
    for (const tab of ["overview", "table", "graph"]) {
      await page.goto(pageUrl("georeference", `&segment=poses&tab=${tab}`));
      const ready = { overview: "overview", table: "pose-table", graph: "error-graph" }[tab];
      await page.getByTestId(ready).waitFor({ timeout: 20000 });
      await page.screenshot({ path: join(shotsDir, `georeference-card-${tab}.png`) });
    }
    await page.goto(pageUrl("georeference", "&segment=poses&tab=table"));
    await page.getByText("IMG_00000.JPG").click();
    assert.equal(await json("clicked"), "IMG_00000.JPG");
  });
});

// The feature database of a segment as the engine writes it, read by the
// viewer through the read-only SQL plug-in.
const engine = process.env.QUENDAR_BIN && process.env.DEMO_VIEWS_BIN;
describe("the segment viewer on an engine database", { skip: !engine && "QUENDAR_BIN and DEMO_VIEWS_BIN are not set" }, () => {
  let work;
  let corvane;
  let page;
  let stored; // image names by id and match counts by pair, as the engine stored them
  const project = "viewer-project";
  const ids = { reconstructed: randomUUID(), imported: randomUUID() };

  const sqlite = (database, statement) =>
    execFileSync("sqlite3", ["-readonly", "-json", database, statement], { encoding: "utf8" }).trim() || "[]";

  // A fixture segment whose images are the rendered views.
  function segment(id, images, reconstructed, dbPath) {
    const base = JSON.parse(readFileSync(new URL("./fixtures/chunk-imported.json", import.meta.url), "utf8"));
    const template = base.imageExtractedInformationList[0];
    return {
      ...base,
      chunkId: ids[id],
      chunkName: id,
      chunkPath: join(work, id),
      imageExtractedInformationList: images.map((name, i) => ({ ...template, imageName: name, path: join(work, "images", name), frameNumber: i, imageWidth: 640, imageHeight: 480 })),
      cameraList: [{ ...base.cameraList[0], width: 640, height: 480, imageCount: images.length }],
      reconstructionInfo: { ...base.reconstructionInfo, isReconstructed: reconstructed, dbPath },
    };
  }

  before(async () => {
    work = mkdtempSync(join(tmpdir(), "corvane-e2e-viewer-"));
    const run = (program, args) => execFileSync(program, args, { env: { ...process.env, CORVANE_ALLOW_CPU_GPU: "1" }, stdio: ["ignore", "ignore", "inherit"] });
    run(process.env.DEMO_VIEWS_BIN, [work, "--num_views", "3"]);
    const database = join(work, "reconstructed", "recon", "database.db");
    mkdirSync(join(work, "reconstructed", "recon"), { recursive: true });
    const quendar = process.env.QUENDAR_BIN;
    run(quendar, ["database_creator", "--database_path", database]);
    run(quendar, ["feature_extractor", "--database_path", database, "--image_path", join(work, "images"), "--camera_config_path", join(work, "camera_config.json")]);
    run(quendar, ["exhaustive_matcher", "--database_path", database]);
    const names = Object.fromEntries(JSON.parse(sqlite(database, "SELECT image_id, name FROM images")).map((row) => [row.image_id, row.name]));
    const pairs = JSON.parse(sqlite(database, "SELECT pair_id, rows FROM two_view_geometries WHERE rows > 0"));
    stored = { database, names, pairs, bytes: readFileSync(database) };
    const images = Object.values(names).sort();
    corvane = await startCorvane({ frontend: e2eDist });
    const folder = join(corvane.home, ".local/share/corvane");
    mkdirSync(folder, { recursive: true });
    const loaded = {
      projectName: "Viewer",
      projectId: project,
      projectRootPath: work,
      projectCreateUnixTimestamp: 1,
      projectLastModifiedUnixTimestamp: 1,
      selectedChunkIdList: [ids.reconstructed],
      chunkList: [segment("reconstructed", images, true, database), segment("imported", images, false, "")],
      previousExportDestinations: {},
      chunkReconstructionInfo: {},
    };
    writeFileSync(join(folder, project), JSON.stringify({ [project]: loaded }));
    page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  });
  after(async () => {
    await page?.close();
    await corvane?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  const open = (query) => page.goto(corvane.url.replace(/index\.html$/, `segment-viewer.html?project=${project}&${query}`));
  // The canvas pixels that are drawn on.
  const drawnPixels = () =>
    page.evaluate(() => {
      const canvas = document.querySelector("[data-testid=match-overlay] canvas");
      const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
      let drawn = 0;
      for (let i = 3; i < data.length; i += 4) if (data[i] > 0) drawn++;
      return drawn;
    });
  async function until(check, what) {
    for (let tries = 0; tries < 100; tries++) {
      if (await check()) return;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    assert.fail(`never: ${what}`);
  }

  test("shows an image with its keypoints, then a matched pair with the engine's match count", async () => {
    await open(`segment=${ids.reconstructed}`);
    await page.getByTestId("overlay-bar").waitFor();
    await page.locator("[data-testid=match-overlay] img").first().evaluate((image) => image.decode());
    assert.equal(await drawnPixels(), 0);
    await page.getByTestId("toggle-keypoints").click();
    await until(async () => (await drawnPixels()) > 0, "keypoints are drawn");
    await page.screenshot({ path: join(shotsDir, "segment-viewer-keypoints.png") });

    // The first image of the list against its partners, as stored.
    const first = Object.entries(stored.names).find(([, name]) => name === "image000.jpg");
    const id = Number(first[0]);
    const partners = stored.pairs
      .map(({ pair_id, rows }) => {
        const larger = pair_id % 2147483647;
        const smaller = (pair_id - larger) / 2147483647;
        return smaller === id ? [larger, rows] : larger === id ? [smaller, rows] : null;
      })
      .filter(Boolean)
      .sort((a, b) => b[1] - a[1]);
    assert.ok(partners.length > 0, "the engine matched the first view");

    await page.getByTestId("toggle-keypoints").click();
    await page.getByTestId("toggle-matches").click();
    await page.getByTestId("matched-select").click();
    const options = page.locator(".ant-select-item-option");
    await options.first().waitFor();
    const labels = await options.evaluateAll((items) => items.map((item) => item.getAttribute("title")));
    assert.deepEqual(labels, partners.map(([other, rows]) => `${stored.names[other]} | ${rows.toLocaleString("en-US")}`));
    await options.first().click();
    await page.getByTestId("match-count").waitFor();
    const shown = partners[0][1];
    const expected = shown > 2000 ? `${shown.toLocaleString("en-US")} matches | showing 2,000` : `${shown.toLocaleString("en-US")} matches`;
    assert.equal(await page.getByTestId("match-count").textContent(), expected);
    await page.locator("[data-testid=match-overlay] img").nth(1).evaluate((image) => image.decode());
    await until(async () => (await drawnPixels()) > 0, "match lines are drawn");
    await page.getByTestId("match-count").click(); // closes the list
    await page.locator(".ant-select-dropdown").waitFor({ state: "hidden" });
    await page.screenshot({ path: join(shotsDir, "segment-viewer-matches.png") });
    assert.ok(readFileSync(stored.database).equals(stored.bytes), "the database is unchanged");
  });

  test("a saved camera prior shows the back end's answer", async () => {
    await open(`segment=${ids.imported}&camera=1`);
    await page.getByTestId("prior-editor").waitFor();
    await page.getByLabel("f", { exact: true }).fill("500");
    await page.getByText("Save priors").click();
    await page
      .getByText(/Camera updated|`update_chunk_camera_command` is not available in this build/)
      .first()
      .waitFor();
    await page.screenshot({ path: join(shotsDir, "segment-viewer-camera-saved.png") });
  });
});

describe("the splat viewer on a trained splat", () => {
  let work;
  let corvane;
  let page;
  const background = [26, 26, 26]; // the editor's default background, 0.1

  before(async () => {
    work = mkdtempSync(join(tmpdir(), "corvane-e2e-splat-"));
    writeSplatDisc(join(work, "splat.ply"), 20000);
    corvane = await startCorvane({ frontend: e2eDist });
    page = await browser.newPage({ viewport: { width: 800, height: 600 } });
  });
  after(async () => {
    await page?.close();
    await corvane?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  const drawnPixels = async () => (await drawnMask()).drawn;
  const drawnMask = () => splatCanvas(page, background);
  // Cells drawn in both masks over cells drawn in either.
  const overlap = (a, b) => {
    const both = a.filter((cell) => b.includes(cell)).length;
    return both / new Set([...a, ...b]).size;
  };
  let plyMask;

  test("a PLY splat is read by the loader workers, placed, framed and drawn", async () => {
    const path = join(work, "splat.ply");
    await page.goto(corvane.url.replace(/index\.html$/, `splat-viewer.html?ply=${encodeURIComponent(path)}`));
    assert.deepEqual(await pageResult(), { ok: true, keys: ["a"] });
    const drawn = await waitDrawn(20000);
    await page.screenshot({ path: join(shotsDir, "splat-viewer-ply.png") });
    assert.ok(drawn >= 20000, `only ${drawn} pixels drawn`);
  });

  test("the view options change what the engine draws: grid, bounds, tonemapping, rings and centres", async () => {
    const fire = (name, value) => page.evaluate(([n, v]) => window.__splatViewer.events.fire(n, v), [name, value]);
    // Sets an option and waits (bounded) for the canvas to change.
    const afterSetting = async (name, value, before) => {
      await fire(name, value);
      let now = before;
      for (let tries = 0; tries < 40 && now.sum === before.sum; tries++) {
        await new Promise((resolve) => setTimeout(resolve, 250));
        now = await drawnMask();
      }
      return now;
    };
    await page.goto(corvane.url.replace(/index\.html$/, `splat-viewer.html?ply=${encodeURIComponent(join(work, "splat.ply"))}`));
    assert.deepEqual(await pageResult(), { ok: true, keys: ["a"] });
    await waitDrawn(20000);
    const plain = await drawnMask();
    assert.ok(plain.drawn >= 20000, `only ${plain.drawn} pixels drawn`);
    // Rings and centres are drawn while the overlay is on (the toolbar turns it on with them).
    await fire("camera.setOverlay", true);
    const cases = [
      { option: "grid.setVisible", on: false, off: true, fewer: true },
      { option: "camera.setBound", on: true, off: false, fewer: false },
      { option: "camera.setTonemapping", on: "aces", off: "linear" },
      { option: "camera.setMode", on: "rings", off: "splat" },
      { option: "camera.setMode", on: "centers", off: "splat" },
    ];
    for (const { option, on, off, fewer } of cases) {
      const before = await drawnMask();
      const changed = await afterSetting(option, on, before);
      assert.notEqual(changed.sum, before.sum, `${option} ${on} changes nothing`);
      if (fewer !== undefined) assert.equal(changed.drawn < before.drawn, fewer, `${option} ${on}: ${before.drawn} -> ${changed.drawn} pixels`);
      if (option === "camera.setMode") await page.screenshot({ path: join(shotsDir, `splat-viewer-${on}.png`) });
      const back = await afterSetting(option, off, changed);
      assert.notEqual(back.sum, changed.sum, `${option} ${off} does not restore`);
    }
  });

  // A fixture segment whose trained splat is the test's PLY, with a view.
  function writeSegment(name, viewPath) {
    const base = JSON.parse(readFileSync(new URL("./fixtures/chunk-imported.json", import.meta.url), "utf8"));
    const segment = {
      ...base,
      chunkId: name,
      splatInfo: { ...base.splatInfo, isSplatted: true, finalFilteredPlySplat: join(work, "splat.ply"), splatView: { viewPath } },
    };
    const path = join(work, `${name}.json`);
    writeFileSync(path, JSON.stringify(segment));
    return path;
  }
  const openSegment = async (path, revision) => {
    await page.goto(corvane.url.replace(/index\.html$/, `splat-viewer.html?segment=${encodeURIComponent(path)}&revision=${revision}`));
    return pageResult();
  };
  // The page's policy forbids evaluated strings, so the tests poll
  // (bounded: 2 min for the result, 1 min for the pixels).
  async function pageResult() {
    let result;
    for (let tries = 0; tries < 240 && result === undefined; tries++) {
      result = await page.evaluate(() => window.__splatResult);
      if (result === undefined) await new Promise((resolve) => setTimeout(resolve, 500));
    }
    return result;
  }
  // The engine sorts and draws over the next frames: waits until `least`
  // pixels show the splat.
  async function waitDrawn(least) {
    let drawn = 0;
    for (let tries = 0; tries < 120 && drawn < least; tries++) {
      drawn = await drawnPixels();
      if (drawn < least) await new Promise((resolve) => setTimeout(resolve, 500));
    }
    return drawn;
  }

  test("a view path pointing at a missing file warns and shows the trained PLY", async () => {
    const result = await openSegment(writeSegment("missing", join(work, "gone", "meta.json")), 1);
    assert.deepEqual(result, {
      ok: true,
      keys: ["missing"],
      warnings: ["The compressed splat could not be loaded; showing the trained splat instead."],
    });
    const drawn = await waitDrawn(20000);
    await page.screenshot({ path: join(shotsDir, "splat-viewer-fallback.png") });
    assert.ok(drawn >= 20000, `only ${drawn} pixels drawn`);
    plyMask = (await drawnMask()).cells;
  });

  test("a compressed view made by the engine is drawn natively and fetched again at a new revision", { skip: !process.env.QUENDAR_BIN && "QUENDAR_BIN is not set" }, async () => {
    const sog = join(work, "splat_sog");
    execFileSync(process.env.QUENDAR_BIN, ["ply_to_sog", "--input_path", join(work, "splat.ply"), "--output_path", sog], {
      env: { ...process.env, CORVANE_ALLOW_CPU_GPU: "1" },
      stdio: ["ignore", "ignore", "inherit"],
    });
    const metas = [];
    const onRequest = (request) => {
      if (/meta\.json\?v=\d+$/.test(request.url())) metas.push(request.url().replace(/^.*\?/, ""));
    };
    page.on("request", onRequest);
    try {
      const result = await openSegment(writeSegment("compressed", join(sog, "meta.json")), 1);
      assert.deepEqual(result, { ok: true, keys: [], warnings: [] });
      const drawn = await waitDrawn(20000);
      await page.screenshot({ path: join(shotsDir, "splat-viewer-sog.png") });
      assert.ok(drawn >= 20000, `only ${drawn} pixels drawn`);
      // The view stands where its PLY stood (same place, same framing).
      if (plyMask) {
        const shared = overlap(plyMask, (await drawnMask()).cells);
        assert.ok(shared >= 0.8, `the view covers ${shared} of the PLY's cells`);
      }
      await page.evaluate(() => window.__splatRevision(2));
      assert.deepEqual(await pageResult(), { ok: true, keys: [], warnings: [] });
      assert.deepEqual(metas, ["v=1", "v=2"]);
    } finally {
      page.off("request", onRequest);
    }
  });

  test("a streamed view of two tiles made by the engine: drawn, outlined, and an opened tile's core hidden in it while its PLY draws in its place", { skip: !process.env.QUENDAR_BIN && "QUENDAR_BIN is not set" }, async () => {
    const { tiles, stream } = buildSplatStream(work, join(work, "splat.ply"));
    const base = JSON.parse(readFileSync(new URL("./fixtures/chunk-imported.json", import.meta.url), "utf8"));
    const segment = {
      ...base,
      chunkId: "large",
      splatInfo: {
        ...base.splatInfo,
        isSplatted: true,
        finalFilteredPlySplat: "",
        splatView: { viewPath: join(stream, "lod-meta.json"), partition: { axes: [[1, 0, 0], [0, 1, 0]], up: [0, 0, 1] }, tiles },
      },
    };
    const segmentPath = join(work, "large.json");
    writeFileSync(segmentPath, JSON.stringify(segment));
    const open = async (query) => {
      await page.goto(corvane.url.replace(/index\.html$/, `splat-viewer.html?segment=${encodeURIComponent(segmentPath)}&revision=1${query}`));
      return pageResult();
    };

    assert.deepEqual(await open(""), { ok: true, keys: [], warnings: [] });
    assert.ok((await waitDrawn(20000)) >= 20000);
    await page.screenshot({ path: join(shotsDir, "splat-viewer-stream.png") });
    const whole = (await drawnMask()).cells;
    if (plyMask) assert.ok(overlap(plyMask, whole) >= 0.8, "the stream stands where the PLY stood");

    assert.deepEqual(await open("&open=0"), { ok: true, keys: ["large#tile-0"], warnings: [] });
    assert.ok((await waitDrawn(20000)) >= 20000);
    await page.screenshot({ path: join(shotsDir, "splat-viewer-stream-open-tile.png") });
    const withTile = (await drawnMask()).cells;
    assert.ok(overlap(whole, withTile) >= 0.8, `the opened tile's PLY covers its core (${overlap(whole, withTile)})`);
    // Without the tile's PLY the stream leaves its core empty.
    await page.evaluate(() => window.__splatViewer.removeSplat("large#tile-0"));
    await new Promise((resolve) => setTimeout(resolve, 1000));
    let streamOnly = whole;
    for (let tries = 0; tries < 60 && overlap(whole, streamOnly) > 0.7; tries++) {
      streamOnly = (await drawnMask()).cells;
      if (overlap(whole, streamOnly) > 0.7) await new Promise((resolve) => setTimeout(resolve, 500));
    }
    await page.screenshot({ path: join(shotsDir, "splat-viewer-stream-core-hidden.png") });
    const kept = overlap(whole, streamOnly);
    assert.ok(kept > 0.2 && kept < 0.7, `the stream without the opened tile keeps ${kept} of its cells`);
  });
});

describe("the native window under Xvfb", { skip: !hasXvfb() && "Xvfb is not installed" }, () => {
  let xvfb;
  let corvane;
  before(async () => {
    xvfb = await startXvfb(1920, 1080);
    corvane = spawnCorvane([], { DISPLAY: xvfb.display, WAYLAND_DISPLAY: "" });
  });
  after(async () => {
    // The display goes even when stopping corvane fails, or it would keep
    // the run from ending.
    try {
      await corvane?.stop();
    } finally {
      await xvfb?.stop();
    }
  });

  test("shows the loading screen, then the library", async () => {
    // The page background at the corners, and the spinner's cyan near the
    // middle or, once the 700 ms of the loading screen are over, the
    // library's white panel at the top left.
    const pixel = (screen, x, y) => Array.from(screen.rgba.subarray((y * screen.width + x) * 4, (y * screen.width + x) * 4 + 3));
    const cyanNearMiddle = (screen) => {
      for (let y = screen.height / 2 - 40; y < screen.height / 2 + 40; y++) {
        for (let x = screen.width / 2 - 40; x < screen.width / 2 + 40; x++) {
          const [r, g, b] = pixel(screen, x, y);
          if (r < 80 && g > 120 && b > 190) return true;
        }
      }
      return false;
    };
    // The side bar's white margin, left of its logo and buttons. Without a
    // dedicated GPU the hardware notice opens over the library, its mask
    // dimming both colours.
    const libraryPanel = (screen) => ["255,255,255", "140,140,140"].includes(pixel(screen, 8, 120).join());
    const PAGE = "247,246,242";
    const MASKED_PAGE = "136,135,133";
    let screen;
    let shown;
    const started = Date.now();
    for (let tries = 0; tries < 240; tries++) {
      screen = xvfb.read();
      const corner = pixel(screen, 3, screen.height - 4);
      if (corner.join() === PAGE) {
        shown = cyanNearMiddle(screen) ? "the loading screen" : libraryPanel(screen) ? "the library" : undefined;
      } else if (corner.join() === MASKED_PAGE && libraryPanel(screen)) {
        shown = "the library under the hardware notice";
      }
      if (shown) break;
      screen = undefined;
      await new Promise((resolve) => setTimeout(resolve, 250));
    }
    assert.ok(screen, "the window never showed the front end");
    console.log(`# the window showed ${shown} after ${Date.now() - started} ms`);
    // Chromium encodes the picture.
    const page = await browser.newPage();
    const png = await page.evaluate(({ width, height, pixels }) => {
      const bytes = Uint8ClampedArray.from(atob(pixels), (c) => c.charCodeAt(0));
      const canvas = document.createElement("canvas");
      canvas.width = width;
      canvas.height = height;
      canvas.getContext("2d").putImageData(new ImageData(bytes, width, height), 0, 0);
      return canvas.toDataURL("image/png").split(",")[1];
    }, { width: screen.width, height: screen.height, pixels: Buffer.from(screen.rgba.buffer).toString("base64") });
    await page.close();
    writeFileSync(join(shotsDir, "window-front-end.png"), Buffer.from(png, "base64"));
  });
});

describe("the project library and workstation screens", () => {
  const ids = ["6f1c2a9e-3b7d-4c1e-9a2b-0c4d5e6f7a8b", "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d", "9e8d7c6b-5a4f-4e3d-a2c1-b0a9f8e7d6c5"];
  const chunkId = "3f2504e0-4f89-41d3-9a0c-0305e82c3302";
  const photoNames = ["image000.jpg", "image001.jpg", "image002.jpg"];
  let corvane;
  let page;
  let folder;
  let photos;
  const dataDir = () => join(corvane.home, ".local/share/corvane");
  // A dialog of the host, answered in the page with `answer`.
  const answerNextDialog = (answer) => page.evaluate((value) => window.__e2eDialogAnswers.push(value), answer);

  before(async () => {
    corvane = await startCorvane({ env: { CORVANE_ALLOW_CPU_GPU: "1" } });
    folder = mkdtempSync(join(tmpdir(), "corvane-e2e-library-"));
    photos = join(folder, "photos");
    // The chosen folder holds the photos and the segment's folder with a
    // sparse model.
    mkdirSync(join(photos, chunkId, "recon", "sparse"), { recursive: true });
    for (const name of photoNames) writeFileSync(join(photos, name), `photo ${name}`);
    writeFileSync(join(photos, chunkId, "recon", "sparse", "cameras.bin"), "a sparse model");
    const entry = (id, name, tags, root) => ({
      projectLoaded: false,
      projectName: name,
      projectId: id,
      projectRootPath: root,
      projectCreateUnixTimestamp: 1714550400000,
      projectLastModifiedUnixTimestamp: Date.now() - 3 * 3600 * 1000,
      tags,
    });
    mkdirSync(dataDir(), { recursive: true });
    writeFileSync(
      join(dataDir(), "application.json"),
      JSON.stringify({
        projectList: [
          entry(ids[0], "Site", ["drone"], photos),
          entry(ids[1], "Roof survey", ["roof", "photogrammetry-survey"], "/projects/roof"),
          entry(ids[2], "Quarry", [], "/projects/quarry"),
        ],
        knownTags: ["drone", "roof", "photogrammetry-survey", "archive"],
        settings: { startFullscreen: false, useMultipleGpus: false },
      }),
    );
    const segment = {
      ...JSON.parse(readFileSync(new URL("./fixtures/chunk-imported.json", import.meta.url), "utf8")),
      chunkId,
      chunkPath: join(photos, chunkId),
      imageOriginPath: photos,
    };
    segment.reconstructionInfo = { ...segment.reconstructionInfo, isReconstructed: true };
    segment.imageExtractedInformationList = segment.imageExtractedInformationList.map((image) => ({
      ...image,
      path: join(photos, image.imageName),
    }));
    const record = {
      projectName: "Site",
      projectId: ids[0],
      projectRootPath: photos,
      projectCreateUnixTimestamp: 1714550400000,
      projectLastModifiedUnixTimestamp: 1714550400000,
      selectedChunkIdList: [chunkId],
      chunkList: [segment],
      previousExportDestinations: {},
      chunkReconstructionInfo: {},
    };
    writeFileSync(join(dataDir(), ids[0]), JSON.stringify({ [ids[0]]: record }));
    page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
    await page.addInitScript(answerDialogsInPage);
    await page.goto(corvane.url);
    await page.getByTestId("project-library").waitFor();
    // The notice this machine's verdict gives, if any, is dismissed.
    await page.waitForTimeout(1500);
    if (await page.getByTestId("hardware-notice").isVisible()) {
      await page.getByRole("button", { name: /Continue anyway|I understand/ }).click();
      await page.getByTestId("hardware-notice").waitFor({ state: "hidden" });
    }
  });
  after(async () => {
    await page?.close();
    await corvane?.stop();
    rmSync(folder, { recursive: true, force: true });
  });

  test("lists the projects with their tags and finds them by tag", async () => {
    await page.getByText("Roof survey").waitFor();
    assert.equal(await page.getByTestId("project-row").count(), 3);
    const tags = await page.getByTestId("tag-row").allInnerTexts();
    assert.equal(tags.at(-1).replace(/\s+/g, " ").trim().startsWith("archive 0"), true, tags.join("|"));
    await page.screenshot({ path: join(shotsDir, "library.png") });
    await page.getByPlaceholder("Search projects, tags…").fill("dro");
    await page.waitForFunction(() => document.querySelectorAll("[data-testid=project-row]").length === 1);
    assert.match(await page.getByTestId("project-row").innerText(), /Site/);
    await page.getByPlaceholder("Search projects, tags…").fill("");
    await page.waitForFunction(() => document.querySelectorAll("[data-testid=project-row]").length === 3);
  });

  test("keeps a tag added to a project in application.json", async () => {
    const row = page.getByTestId("project-row").filter({ hasText: "Quarry" });
    await row.getByText("+ add tag").click();
    const dialog = page.getByTestId("add-tag-dialog");
    await dialog.getByPlaceholder("tag name").fill("Gravel");
    await dialog.getByPlaceholder("tag name").press("Enter");
    await row.getByText("#gravel").waitFor();
    const stored = await until(() => {
      const json = readJson(join(dataDir(), "application.json"));
      return json?.projectList?.find((entry) => entry.projectId === ids[2])?.tags?.includes("gravel") ? json : undefined;
    }, "the tag is stored");
    assert.ok(stored.knownTags.includes("gravel"));
  });

  test("creates a project in a chosen folder and opens it", async () => {
    const chosen = join(folder, "new-site");
    mkdirSync(chosen);
    await page.getByRole("button", { name: "New project" }).click();
    const dialog = page.getByTestId("new-project-dialog");
    await dialog.getByPlaceholder("Enter project name…").fill("  Bridge deck  ");
    await answerNextDialog(chosen);
    await dialog.getByRole("button", { name: "Select folder…" }).click();
    await dialog.getByText(chosen).waitFor();
    await page.getByRole("button", { name: "Continue" }).click();
    const row = page.getByTestId("project-row").filter({ hasText: "Bridge deck" });
    await row.waitFor();
    await row.click();
    await page.getByTestId("segment-panel").waitFor();
    await page.getByText("Loaded project: Bridge deck").waitFor();
    // Back to the library: the page starts again from the store file.
    await page.reload();
    await page.getByTestId("project-library").waitFor();
    await page.getByTestId("project-row").filter({ hasText: "Bridge deck" }).waitFor();
    await page.waitForTimeout(1500);
    const notice = page.getByTestId("hardware-notice");
    if (await notice.isVisible()) {
      await page.getByRole("button", { name: /Continue anyway|I understand/ }).click();
      await notice.waitFor({ state: "hidden" });
    }
  });

  test("exports a project as a package that links to its images", async () => {
    const row = page.getByTestId("project-row").filter({ hasText: "Site" });
    await row.getByRole("button", { name: "Export project" }).click();
    const dialog = page.getByTestId("package-export-dialog");
    await dialog.getByText("Link to the image folders").click();
    await answerNextDialog(join(folder, "Site.zip"));
    await page.getByRole("button", { name: "Export…" }).click();
    const answer = page.locator(".ant-notification-notice, .ant-message-notice").filter({ hasText: /export/i });
    await answer.first().waitFor({ timeout: 20000 });
    await page.screenshot({ path: join(shotsDir, "package-export.png") });
    assert.equal(await answer.first().innerText(), `Project exported to ${join(folder, "Site.zip")}.`);
    await dialog.waitFor({ state: "hidden" });
  });

  test("deleting a project removes its segment folders and keeps the chosen folder and its photo", async () => {
    const row = page.getByTestId("project-row").filter({ hasText: "Site" });
    await row.getByRole("button", { name: "Delete project" }).click();
    await page.locator(".ant-popconfirm").getByRole("button", { name: "Yes" }).click();
    await page.getByText("Deleted project: Site").waitFor();
    assert.deepEqual(readdirSync(photos).sort(), photoNames);
  });

  test("imports the package as a new project once its image folder checks out", async () => {
    await answerNextDialog(join(folder, "Site.zip"));
    await page.getByRole("button", { name: "Import", exact: true }).click();
    const dialog = page.getByTestId("package-import-dialog");
    await dialog.getByTestId("folder-status").filter({ hasText: "All 3 images found" }).waitFor({ timeout: 20000 });
    await page.getByRole("dialog", { name: /Import project/ }).getByRole("button", { name: "Import", exact: true }).click();
    await page.getByText("Project Site imported.").waitFor({ timeout: 20000 });
    await page.getByRole("button", { name: /Imported/ }).click();
    const row = page.getByTestId("project-row").filter({ hasText: "Site" });
    await row.waitFor();
    await row.getByText("#drone").waitFor();
    await page.getByRole("button", { name: /All projects/ }).click();
  });

  test("shows the settings with this machine's hardware", async () => {
    await page.getByRole("button", { name: "Settings" }).click();
    const panel = page.getByTestId("settings-panel");
    await panel.waitFor();
    assert.match(await panel.getByTestId("hardware-processor").innerText(), /cores/);
    assert.match(await panel.getByTestId("hardware-memory").innerText(), /\d+ GB total/);
    assert.match(await panel.getByTestId("hardware-os").innerText(), /Linux|Debian|\//);
    await page.screenshot({ path: join(shotsDir, "settings.png") });
  });

  test("adds a geoid grid, lists it and removes it with its file", async () => {
    const grid = join(folder, "local_geoid.tif");
    const ascii = join(folder, "local_geoid.asc");
    writeFileSync(ascii, "ncols 3\nnrows 3\nxllcorner 10\nyllcorner 48\ncellsize 1\n47.1 47.2 47.3\n47.4 47.5 47.6\n47.7 47.8 47.9\n");
    execFileSync("gdal_translate", ["-q", "-of", "GTiff", "-ot", "Float32", "-a_srs", "EPSG:4326", ascii, grid], { stdio: "inherit" });
    const panel = page.getByTestId("settings-panel");
    await panel.getByRole("button", { name: "Add model…" }).click();
    const dialog = page.getByTestId("geoid-dialog");
    await answerNextDialog(grid);
    await dialog.getByRole("button", { name: "Choose file…" }).click();
    await dialog.getByText("local_geoid.tif").waitFor();
    await page.getByRole("dialog", { name: "Add geoid model" }).getByRole("button", { name: "Add", exact: true }).click();
    const row = panel.getByTestId("geoid-row").filter({ hasText: "local_geoid" });
    await row.waitFor({ timeout: 20000 });
    const models = join(dataDir(), "geoid_models");
    assert.equal(readdirSync(models).length, 1);
    await row.getByRole("button", { name: "Remove" }).click();
    await page.locator(".ant-popconfirm").getByRole("button", { name: "Remove" }).click();
    await row.waitFor({ state: "detached", timeout: 20000 });
    assert.deepEqual(readdirSync(models), []);
    await page.keyboard.press("Escape");
    await panel.waitFor({ state: "hidden" });
  });

  test("shows the version, the update check's answer and the licence list", async () => {
    await page.getByRole("button", { name: "About" }).click();
    await page.getByTestId("about-version").filter({ hasText: "0.9.5" }).waitFor();
    await page.getByRole("button", { name: "Check for updates" }).click();
    const answer = page.locator(".ant-message-notice, [data-testid=update-dialog]").filter({ hasText: /latest version|Update check failed|New version|Version/ });
    await answer.first().waitFor({ timeout: 20000 });
    console.log(`# update check: ${(await answer.first().innerText()).replace(/\s+/g, " ")}`);
    await page.getByRole("button", { name: "Open-source licenses" }).click();
    const list = page.getByTestId("licence-list");
    for (const name of ["react", "antd"]) await list.getByRole("button", { name, exact: true }).waitFor();
    await page.getByRole("dialog", { name: "Open-source licenses" }).getByRole("button", { name: "Close" }).click();
    await list.waitFor({ state: "hidden" });
    await page.locator(".ant-modal-footer:visible").getByRole("button", { name: "Close", exact: true }).click();
    await page.getByTestId("about-dialog").waitFor({ state: "hidden" });
  });

  test("keeps one title logo file when an SVG replaces a PNG", async () => {
    const png = join(folder, "logo.png");
    const svg = join(folder, "logo.svg");
    writeFileSync(png, Buffer.from("89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d49444154789c6360000002000154a24f5d0000000049454e44ae426082", "hex"));
    writeFileSync(svg, '<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><script>window.__svgRan = true</script><rect width="10" height="10"/></svg>');
    await page.getByRole("button", { name: "Identity" }).click();
    const dialog = page.getByTestId("identity-dialog");
    await dialog.getByLabel("Company name / user identity").fill("Halvern GmbH");
    const slot = dialog.getByTestId("logo-titleLogoPath");
    await answerNextDialog(png);
    await slot.getByRole("button", { name: "Choose file…" }).click();
    await slot.locator("img").waitFor();
    await answerNextDialog(svg);
    await slot.getByRole("button", { name: "Replace…" }).click();
    await until(() => {
      try {
        return readdirSync(join(dataDir(), "branding")).join() === "titleLogoPath.svg";
      } catch {
        return false;
      }
    }, "only the SVG title logo is kept");
    await page.getByRole("button", { name: "Save identity" }).click();
    await page.getByText("Identity saved").waitFor();
    assert.equal(await page.evaluate(() => window.__svgRan === true), false);
    const settings = await until(() => readJson(join(dataDir(), "application.json"))?.settings?.reportBranding?.company?.name === "Halvern GmbH" && readJson(join(dataDir(), "application.json")).settings, "the identity is stored");
    assert.equal(settings.reportBranding.titleLogoPath, join(dataDir(), "branding", "titleLogoPath.svg"));
    assert.equal(settings.reportBranding.company.email, null);
  });

  test("writes a support case into Downloads with the diagnostics", async () => {
    // A user's Downloads folder exists; the scratch HOME has none.
    const downloads = join(corvane.home, "Downloads");
    mkdirSync(downloads, { recursive: true });
    await page.getByRole("button", { name: "Help & support" }).click();
    const dialog = page.getByTestId("help-dialog");
    await dialog.getByLabel("Describe the issue").fill("The export stops at 40 %.");
    await dialog.getByRole("button", { name: "Generate support case" }).click();
    const outcome = page.locator("[data-testid=support-case-result], .ant-message-notice").filter({ hasText: /Bundle saved|Failed to generate/ });
    await outcome.first().waitFor({ timeout: 20000 });
    assert.match(await outcome.first().innerText(), /Bundle saved/);
    const zips = readdirSync(downloads).filter((name) => name.endsWith(".zip"));
    assert.equal(zips.length, 1, zips.join());
    const listing = execFileSync("unzip", ["-Z1", join(downloads, zips[0])]).toString().split("\n");
    const entry = listing.find((name) => name.endsWith("diagnostics.json"));
    assert.ok(entry, listing.join());
    const diagnostics = JSON.parse(execFileSync("unzip", ["-p", join(downloads, zips[0]), entry]).toString());
    assert.deepEqual(Object.keys(diagnostics), ["generatedAt", "appVersion", "description", "hardware", "project", "segments", "bundle"]);
    assert.equal(diagnostics.description, "The export stops at 40 %.");
    assert.equal(diagnostics.appVersion, "0.9.5");
  });
});


describe("the point-cloud viewer", () => {
  let corvane;
  let page;
  let scratch;
  before(async () => {
    corvane = await startCorvane({ frontend: e2eDist });
    scratch = mkdtempSync(join(tmpdir(), "corvane-e2e-cloud-"));
    page = await browser.newPage({ viewport: { width: 1000, height: 700 } });
  });
  after(async () => {
    await page?.close();
    await corvane?.stop();
    rmSync(scratch, { recursive: true, force: true });
  });

  test("draws classes, highlights, hidden classes, empty slots and elevation as the palette says", async () => {
    await page.goto(`${corvane.base}pointcloud-viewer.html?probe`);
    assert.equal(await pageTitle(page, (title) => title === "probe ready"), "probe ready");
    // Classes 2 (ground), 6 (building) and 9 (water), 9 hidden.
    const palette = Array.from({ length: 1024 }, (_, i) => (i % 4 === 3 ? 255 : 0));
    palette.splice(8, 4, 176, 122, 74, 255);
    palette.splice(24, 4, 229, 83, 62, 255);
    palette.splice(36, 4, 56, 132, 255, 0);
    const points = [2, 6, 9].map((klass) => ({ color: [200, 200, 200, 255], klass, z: 0 }));
    const near = (pixel, rgba) => pixel.every((c, i) => Math.abs(c - rgba[i]) <= 2);
    const cases = [
      { name: "class 6 under a highlight on 2 is dark grey; hidden 9 draws nothing", points, props: { colorMode: "class", palette, highlightClass: 2 }, expected: [[176, 122, 74, 255], [51, 41, 39, 255], [0, 0, 0, 0]] },
      { name: "rgb draws every point again", points, props: { colorMode: "rgb", palette }, expected: [[200, 200, 200, 255], [200, 200, 200, 255], [200, 200, 200, 255]] },
      {
        name: "classes written into a streamed cloud's slab draw in their colours",
        points,
        props: { colorMode: "class", palette, slab: true, cullEmptySlots: true },
        expected: [[176, 122, 74, 255], [229, 83, 62, 255], [0, 0, 0, 0]],
      },
      {
        name: "an empty slot draws nothing when culled",
        points: [points[0], { ...points[1], color: [0, 0, 0, 0] }, points[2]],
        props: { colorMode: "rgb", cullEmptySlots: true },
        expected: [[200, 200, 200, 255], [0, 0, 0, 0], [200, 200, 200, 255]],
      },
      {
        name: "elevation runs from dark blue to dark red",
        // Small heights: the probe's orthographic view clips far from z 0.
        points: [0, 0.005, 0.01].map((z) => ({ color: [0, 0, 0, 255], klass: 0, z })),
        props: { colorMode: "elevation", elevationRange: [0, 0.01] },
        expected: [[0, 0, 128, 255], [128, 255, 128, 255], [128, 0, 0, 255]],
      },
    ];
    for (const { name, points: drawn, props, expected } of cases) {
      const pixels = await page.evaluate(([p, q]) => window.__probe(p, q), [drawn, props]);
      assert.ok(pixels.every((pixel, i) => near(pixel, expected[i])), `${name}: ${JSON.stringify(pixels)}`);
    }
  });

  test("shows a dense cloud in rgb and elevation and measures a distance between two picked points", async () => {
    const ply = join(scratch, "dense.ply");
    writeCloud(ply, 200000);
    await page.goto(`${corvane.base}pointcloud-viewer.html?ply=${encodeURIComponent(ply)}`);
    await page.getByTestId("pointcloud-stats").getByText("200,000 points").waitFor({ timeout: 120000 });
    await page.screenshot({ path: join(shotsDir, "pointcloud-dense-rgb.png") });
    await page.getByText("Elevation", { exact: true }).click();
    await page.screenshot({ path: join(shotsDir, "pointcloud-dense-elevation.png") });

    await page.getByRole("button", { name: "Distance", exact: true }).click();
    await page.getByText("Click 2 more points on the cloud.").waitFor();
    for (const [x, y] of [[480, 480], [600, 470]]) {
      await page.mouse.click(x, y);
      await page.getByText("snapping…").waitFor({ state: "hidden", timeout: 60000 });
    }
    const total = await page.getByTestId("measure-readout.total3d").textContent({ timeout: 60000 });
    assert.match(total, /^\d+\.\d{3} u$/);
    assert.ok(Number.parseFloat(total) > 0, total);
    // Refined by the back end's read-back, or marked as unrefined.
    const unrefined = await page.getByTestId("measure-unrefined").count();
    const status = await page.getByTestId("measure-readout").textContent();
    assert.ok(unrefined === 0 || /rendered position/.test(status), status);
    await page.screenshot({ path: join(shotsDir, "pointcloud-distance.png") });
  });

  test("streams a cloud of 2,000,001 points through its index and colours its ground classes", async () => {
    const ply = join(scratch, "large.ply");
    writeCloud(ply, 2000001);
    await page.goto(`${corvane.base}pointcloud-viewer.html?ply=${encodeURIComponent(ply)}&prepare=index,classify`);
    assert.equal(await pageTitle(page, (title) => title.includes("classify")), "index done; classify done");
    const stats = page.getByTestId("pointcloud-stats");
    await stats.getByText("2,000,001 points").waitFor({ timeout: 120000 });
    await stats.getByText(/[1-9][\d,]* points? on screen/).waitFor({ timeout: 120000 });
    const shown = Number((await stats.textContent()).match(/· ([\d,]+) points? on screen/)[1].replaceAll(",", ""));
    assert.ok(shown > 0 && shown < 2000001, `${shown} points on screen`);
    await page.getByText("Class", { exact: true }).click();
    await page.getByTestId("pointcloud-legend").getByText(/^Ground · [\d,]+$/).waitFor({ timeout: 60000 });
    // The drawn cloud itself shows the ground colour once the class streams
    // have landed (read back from screenshots, at most a minute).
    const ground = [176, 122, 74];
    // Above the legend (whose swatch has the same colour), docked beside the tools.
    const legendTop = (await page.getByTestId("pointcloud-legend").boundingBox()).y;
    const cloudArea = { x: 100, y: 100, width: 800, height: legendTop - 104 };
    let groundPixels = 0;
    for (let tries = 0; tries < 120 && groundPixels < 100; tries++) {
      if (tries > 0) await new Promise((resolve) => setTimeout(resolve, 500));
      const { rgba } = pngPixels(await page.screenshot({ path: join(shotsDir, "pointcloud-streamed-classes.png"), clip: cloudArea }));
      groundPixels = 0;
      for (let i = 0; i < rgba.length; i += 4) {
        if (ground.every((c, k) => Math.abs(rgba[i + k] - c) <= 3)) groundPixels += 1;
      }
    }
    assert.ok(groundPixels >= 100, `${groundPixels} pixels in the ground colour`);
  });
});
import "./workspace-panel.mjs";
import "./workspace-toolbar.mjs";
import "./splat-editing.mjs";
import "./pointcloud-map.mjs";
import "./ortho-mesh.mjs";
import "./splatposes.mjs";
