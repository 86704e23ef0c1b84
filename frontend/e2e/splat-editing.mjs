// Editing a trained splat on the splat screen through the real bridge:
// edit mode, a rectangle selection, delete and save write the trained PLY
// again (whole, through a temporary file), and the view job that follows
// ends with the back end's answer and the busy lock free.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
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
// normal that the editor carries along; `keep` picks the splats by their x.
function writeSplat(path, n, keep = () => true) {
  const names = ["x", "y", "z", "nx", "f_dc_0", "f_dc_1", "f_dc_2", ...Array.from({ length: 9 }, (_, i) => `f_rest_${i}`), "opacity", "scale_0", "scale_1", "scale_2", "rot_0", "rot_1", "rot_2", "rot_3"];
  const rows = [];
  const side = Math.ceil(Math.sqrt(n));
  for (let i = 0; i < n; i++) {
    const u = (i % side) / side - 0.5;
    const v = Math.floor(i / side) / side - 0.5;
    if (keep(u * 2)) rows.push([u * 2, v * 2, 0, 0, 1.5 * u + 0.5, 1.5 * v + 0.5, 0.8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, Math.log(0.02), Math.log(0.02), Math.log(0.02), 1, 0, 0, 0]);
  }
  const header = `ply\nformat binary_little_endian 1.0\nelement vertex ${rows.length}\n${names.map((name) => `property float ${name}\n`).join("")}end_header\n`;
  writeFileSync(path, Buffer.concat([Buffer.from(header), Buffer.from(Float32Array.from(rows.flat()).buffer)]));
  return rows.length;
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

const PROJECT = "b7e1c9d2-5a34-4c6f-8e21-9d0f3a6b7c45";

// Starts corvane with a project of `segment` (selected) in its data folder,
// and a browser page; resolves to them, the path of the project's store
// file and `stop`, which ends them and removes `work`.
async function startWithProject(work, segment, env = {}) {
  const corvane = await startCorvane({ frontend: e2eDist, env });
  const folder = join(corvane.home, ".local/share/corvane");
  mkdirSync(folder, { recursive: true });
  const loaded = {
    projectName: "Splat", projectId: PROJECT, projectRootPath: work, projectCreateUnixTimestamp: 1, projectLastModifiedUnixTimestamp: 1,
    selectedChunkIdList: [segment.chunkId], chunkList: [segment], previousExportDestinations: {}, chunkReconstructionInfo: {},
  };
  writeFileSync(join(folder, PROJECT), JSON.stringify({ [PROJECT]: loaded }));
  const browser = await launchChromium();
  const page = await browser.newPage({ viewport: { width: 900, height: 640 } });
  const stop = async () => {
    await page.close();
    await browser.close();
    await corvane.stop();
    rmSync(work, { recursive: true, force: true });
  };
  return { corvane, page, store: join(folder, PROJECT), stop };
}

const fixtureSegment = () => JSON.parse(readFileSync(new URL("./fixtures/chunk-imported.json", import.meta.url), "utf8"));
const pageUrl = (corvane) => corvane.url.replace(/index\.html$/, `splat-editing.html?project=${PROJECT}`);

// Drags a rectangle over the scene, `from` and `to` relative to its centre.
async function dragRectangle(page, from, to) {
  const box = await page.locator("[data-testid=splat-viewer] canvas").boundingBox();
  const [cx, cy] = [box.x + box.width / 2, box.y + box.height / 2];
  await page.mouse.move(cx + from[0], cy + from[1]);
  await page.mouse.down();
  await page.mouse.move(cx + to[0], cy + to[1], { steps: 6 });
  await page.mouse.up();
}

// The text of the back end's answer to a view job (a message or a
// notification about the splat view) once the busy lock is free; on a
// time-out the error says what the page showed.
async function viewJobAnswer(page) {
  const look = () =>
    page.evaluate(() => ({
      busy: window.__appStore.getState().projectWideBusyLock,
      texts: [...document.querySelectorAll(".ant-notification-notice, .ant-message-notice")].map((n) => n.textContent ?? ""),
    }));
  try {
    return await until(async () => {
      const { busy, texts } = await look();
      const answered = texts.find((text) => /splat view/i.test(text));
      return !busy && answered ? answered : undefined;
    }, 240);
  } catch {
    throw new Error(`no answer to the view job: ${JSON.stringify(await look())}`);
  }
}

describe("editing a trained splat", () => {
  const N = 1600;
  const id = "0b8f6a52-3c1e-4f7a-9d2b-6e4c1a7f5d30";
  let work;
  let corvane;
  let page;
  let stop;
  let ply;

  before(async () => {
    work = mkdtempSync(join(tmpdir(), "corvane-e2e-splat-edit-"));
    mkdirSync(join(work, "splat"));
    ply = join(work, "splat", "final.ply");
    writeSplat(ply, N);
    const base = fixtureSegment();
    const segment = {
      ...base,
      chunkName: "Quarry",
      splatInfo: { ...base.splatInfo, isSplatted: true, finalFilteredPlySplat: ply, splatView: { viewPath: join(work, "splat", "view", "meta.json") } },
    };
    // The view job compresses the edited splat on the CPU device.
    ({ corvane, page, stop } = await startWithProject(work, segment, { CORVANE_ALLOW_CPU_GPU: "1" }));
  });
  after(() => stop?.());

  test("a rectangle selection deleted and saved rewrites the PLY, then the view job answers", async () => {
    const before = plyHeader(ply);
    await page.goto(pageUrl(corvane));
    // The compressed view is missing: the trained PLY is shown instead.
    await until(() => page.evaluate((key) => (window.__splatViewer?.getLoadedSplatKeys().includes(key) ? true : undefined), id), 120);

    const edit = page.getByTestId("splat-edit-button");
    await edit.click();
    await until(async () => ((await edit.textContent()) === "Disable edit mode" && (await page.getByTestId("splat-tool-rectSelection").isEnabled()) ? true : undefined));
    await page.getByTestId("splat-tool-rectSelection").click();
    assert.equal(await page.getByTestId("splat-tool-rectSelection").getAttribute("aria-pressed"), "true");

    await dragRectangle(page, [-80, -60], [40, 60]);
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
    const answer = await viewJobAnswer(page);
    assert.ok(answer.length > 0);
    await until(async () => ((await page.getByTestId("splat-loading").count()) === 0 ? true : undefined));
    await page.screenshot({ path: join(shotsDir, "splat-editing-saved.png") });
    assert.equal(await edit.textContent(), "Enable edit mode");
    assert.ok(await edit.isEnabled());
  });
});

describe("editing a block of a large splat", { skip: !process.env.QUENDAR_BIN && "QUENDAR_BIN is not set" }, () => {
  const id = "5d2c8e71-9b4a-4f03-a6e2-1c7b9d3f8a24";
  let work;
  let corvane;
  let store;
  let page;
  let stop;
  let tiles;

  before(async () => {
    work = mkdtempSync(join(tmpdir(), "corvane-e2e-splat-blocks-"));
    mkdirSync(join(work, "tiles"));
    // Two tiles split at x = 0, one block each, and their stream.
    tiles = [0, 1].map((index) => {
      const ply = join(work, "tiles", `tile-${index}.ply`);
      const splatCount = writeSplat(ply, 1600, (x) => (index === 0 ? x < 0 : x >= 0));
      return { index, ply, core: { u: index === 0 ? [null, 0] : [0, null], v: [null, null] }, splatCount, lodStale: false, scale: 1 };
    });
    const blocks = join(work, "tiles", "blocks.json");
    writeFileSync(blocks, JSON.stringify({ version: 1, tree: { lo: { block: 0 }, hi: { block: 1 } }, blocks: [{}, {}] }));
    const manifest = { version: 1, blocks_json: blocks, sh_degree: 1, lod_levels: 1, tiles: tiles.map((t) => ({ block: t.index, levels: { 0: t.ply } })) };
    writeFileSync(join(work, "manifest.json"), JSON.stringify(manifest));
    const stream = join(work, "stream");
    execFileSync(process.env.QUENDAR_BIN, ["ply_to_streamed_sog", "--mode", "build", "--input_manifest", join(work, "manifest.json"), "--output_path", stream], {
      env: { ...process.env, CORVANE_ALLOW_CPU_GPU: "1" },
      stdio: ["ignore", "ignore", "inherit"],
    });
    const base = fixtureSegment();
    const segment = {
      ...base,
      chunkId: id,
      chunkName: "Valley",
      splatInfo: {
        ...base.splatInfo, isSplatted: true, shDegree: 1, finalFilteredPlySplat: "",
        splatView: { viewPath: join(stream, "lod-meta.json"), blocksDir: join(work, "tiles"), blockCount: 2, lodLevels: 1, partition: { axes: [[1, 0, 0], [0, 1, 0]], up: [0, 0, 1] }, tiles },
      },
    };
    // Without the CPU device admitted, the back end's stream update is refused.
    ({ corvane, page, store, stop } = await startWithProject(work, segment));
  });
  after(() => stop?.());

  test("the block list, a picked block loaded for editing, and its save leaving the stream update pending until done", async () => {
    await page.goto(pageUrl(corvane));
    const edit = page.getByTestId("splat-edit-button");
    await until(async () => ((await edit.isEnabled()) ? true : undefined), 120);
    await edit.click();
    await page.getByTestId("splat-block-list").waitFor();
    assert.equal(await page.getByTestId("splat-block-status").textContent(), "Point at a block to find it in the view, click it to edit it.");
    assert.deepEqual(await page.locator("[data-testid=splat-block-list] button").allTextContents(), ["1", "2"]);
    await page.screenshot({ path: join(shotsDir, "splat-editing-blocks.png") });

    await page.getByTestId("splat-block-1").click();
    await until(async () => ((await page.getByTestId("splat-block-status").textContent()) === "Editing block 1" ? true : undefined), 120);
    assert.deepEqual(await page.evaluate(() => window.__splatViewer.getLoadedSplatKeys()), [`${id}#tile-0`]);
    await page.getByTestId("splat-tool-rectSelection").click();
    await dragRectangle(page, [-120, -80], [0, 80]);
    await page.keyboard.press("Delete");
    const deleted = await page.evaluate((key) => window.__splatViewer.editor.get(key).deleted, `${id}#tile-0`);
    assert.ok(deleted > 0 && deleted < tiles[0].splatCount, `${deleted} of ${tiles[0].splatCount} splats deleted`);
    await page.screenshot({ path: join(shotsDir, "splat-editing-block-open.png") });

    await edit.click();
    assert.equal(
      await page.getByTestId("splat-prompt-text").textContent(),
      "Block 1 has unsaved edits. Save them and return to viewing, or discard them. Saving also rebuilds the levels of detail, which takes a few minutes per block on the GPU.",
    );
    // The pending lists the store holds while the save runs.
    await page.evaluate((key) => {
      window.__pendingSeen = [];
      window.__appStore.subscribe((state) => {
        const pending = JSON.stringify(state.loadedProject.chunkList.find((c) => c.chunkId === key).splatInfo.splatView.pendingStreamUpdate);
        if (window.__pendingSeen.at(-1) !== pending) window.__pendingSeen.push(pending);
      });
    }, id);
    await page.getByTestId("splat-prompt-save").click();
    const answer = await viewJobAnswer(page);

    // The tile's file was rewritten whole, the other left alone.
    assert.equal(plyHeader(tiles[0].ply).count, tiles[0].splatCount - deleted);
    assert.equal(plyHeader(tiles[1].ply).count, tiles[1].splatCount);
    assert.deepEqual(readdirSync(join(work, "tiles")).sort(), ["blocks.json", "tile-0.ply", "tile-1.ply"]);
    // The chunk was stored as pending before the update ran, and stays so
    // in the project file until an update completes it.
    const seen = await page.evaluate(() => window.__pendingSeen);
    assert.equal(seen[0], JSON.stringify([{ block: 0, level: 0 }]));
    const completed = /^Splat view of Valley updated/.test(answer);
    const want = completed ? [] : [{ block: 0, level: 0 }];
    assert.equal(seen.at(-1), JSON.stringify(want), `${answer}; ${JSON.stringify(seen)}`);
    await until(() => {
      const segment = JSON.parse(readFileSync(store, "utf8"))[PROJECT].chunkList[0];
      return JSON.stringify(segment.splatInfo.splatView.pendingStreamUpdate) === JSON.stringify(want) ? true : undefined;
    });
    await page.screenshot({ path: join(shotsDir, "splat-editing-block-saved.png") });
    if (!completed) {
      await page.getByText("An update of this splat's stream did not finish, so the stream is not shown until it has been completed.").waitFor();
    }
  });
});
