// The workspace toolbar on the real bridge of the built corvane, over a
// fixture project with one imported segment.
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { launchChromium, shotsDir, startCorvane } from "./harness.mjs";

const e2eDist = new URL("./dist/", import.meta.url).pathname;

// Runs in the page before its scripts: every command the page sends on the
// bridge's socket is kept in window.__e2eCalls (plug-in calls aside).
function recordCalls() {
  const calls = [];
  Object.defineProperty(window, "__e2eCalls", { value: calls });
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (frame) {
    if (typeof frame === "string") {
      const message = JSON.parse(frame);
      if (typeof message.cmd === "string" && !message.cmd.startsWith("plugin:")) calls.push({ cmd: message.cmd, args: message.args ?? null });
    }
    return send.call(this, frame);
  };
}

describe("the workspace toolbar on the real bridge", () => {
  let browser;
  let corvane;
  let page;
  let work;
  const project = "toolbar-project";
  const id = randomUUID();

  before(async () => {
    work = mkdtempSync(join(tmpdir(), "corvane-e2e-toolbar-"));
    mkdirSync(join(work, "images"));
    mkdirSync(join(work, id));
    const base = JSON.parse(readFileSync(new URL("./fixtures/chunk-imported.json", import.meta.url), "utf8"));
    const segment = {
      ...base,
      chunkId: id,
      chunkName: "Imported",
      chunkPath: join(work, id),
      imageOriginPath: join(work, "images"),
      imageExtractedInformationList: base.imageExtractedInformationList.map((image) => ({ ...image, path: join(work, "images", image.imageName) })),
    };
    corvane = await startCorvane({ frontend: e2eDist });
    const folder = join(corvane.home, ".local/share/corvane");
    mkdirSync(folder, { recursive: true });
    const loaded = {
      projectName: "Toolbar",
      projectId: project,
      projectRootPath: work,
      projectCreateUnixTimestamp: 1,
      projectLastModifiedUnixTimestamp: 1,
      selectedChunkIdList: [id],
      chunkList: [segment],
      previousExportDestinations: {},
      chunkReconstructionInfo: {},
    };
    writeFileSync(join(folder, project), JSON.stringify({ [project]: loaded }));
    browser = await launchChromium();
    mkdirSync(shotsDir, { recursive: true });
    page = await browser.newPage({ viewport: { width: 1920, height: 1080 } });
    await page.addInitScript(recordCalls);
    await page.goto(corvane.url.replace(/index\.html$/, `workspace.html?project=${project}&root=${encodeURIComponent(work)}`));
    await page.locator("[data-floating-toolbar] [data-action]").first().waitFor();
  });
  after(async () => {
    await page?.close();
    await browser?.close();
    await corvane?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  const enabledActions = () =>
    page.locator("[data-floating-toolbar] [data-action]").evaluateAll((buttons) => buttons.filter((b) => !b.disabled).map((b) => b.dataset.action));
  const lock = () => page.getByTestId("busy-lock").textContent();
  async function until(check, what, tries = 600) {
    for (let i = 0; i < tries; i++) {
      if (await check()) return;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    assert.fail(`never: ${what}`);
  }

  test("shows the workspace with the toolbar of an imported segment", async () => {
    assert.deepEqual(await enabledActions(), ["addSegment", "reconstruct"]);
    assert.equal(await page.locator("[data-floating-toolbar]").getAttribute("data-labels"), "shown");
    const box = await page.locator("[data-floating-toolbar]").boundingBox();
    assert.equal(Math.round(box.y), 10);
    assert.equal(Math.round(1920 - box.x - box.width), 5);
    // The version mark sits 8 px below the toolbar.
    const mark = await page.getByTestId("version-mark").boundingBox();
    assert.equal(Math.round(mark.y - (box.y + box.height)), 8);
    // Chromium has linear() easing: the busy transition springs over 576 ms.
    const transition = await page.getByTestId("toolbar-actions").evaluate((group) => {
      const style = getComputedStyle(group);
      return { transitionTimingFunction: style.transitionTimingFunction, transitionDuration: style.transitionDuration };
    });
    assert.match(transition.transitionTimingFunction, /^linear\(0 0%, .*, 1 100%\), linear\(/);
    assert.match(transition.transitionDuration, /^0\.576s, 0\.576s, 0\.25s$/);
    await page.screenshot({ path: join(shotsDir, "workspace-toolbar.png") });
  });

  test("drops the labels when the window is too narrow and brings them back", async () => {
    const toolbar = page.locator("[data-floating-toolbar]");
    await page.setViewportSize({ width: 520, height: 900 });
    await until(async () => (await toolbar.getAttribute("data-labels")) === "hidden", "labels dropped");
    const narrow = await toolbar.boundingBox();
    assert.ok(narrow.width <= 520 - 5 - 16, `toolbar ${narrow.width} px wide`);
    await page.screenshot({ path: join(shotsDir, "workspace-toolbar-icons.png") });
    await page.setViewportSize({ width: 1920, height: 1080 });
    await until(async () => (await toolbar.getAttribute("data-labels")) === "shown", "labels restored");
  });

  test("reconstruct sends the segment record and shows the back end's answer, the lock released at the end", async () => {
    await page.getByTestId("toolbar-reconstruct").click();
    await until(() => page.evaluate(() => window.__e2eCalls.some((call) => call.cmd === "quendar_sparse_reconstruction_command")), "the command was sent");
    const sent = await page.evaluate(() => window.__e2eCalls.find((call) => call.cmd === "quendar_sparse_reconstruction_command").args);
    assert.equal(sent.useMultiGpu, false);
    assert.equal(sent.projectChunk.chunkId, id);
    assert.equal(sent.projectChunk.reconstructionWorkflowStep, "none");
    assert.equal(sent.projectChunk.imageExtractedInformationList.length, 3);
    // The engine's answer ends the job; a run that is still going after a
    // while is cancelled, which ends it as well.
    for (let i = 0; i < 300 && (await lock()) === "locked"; i++) await new Promise((resolve) => setTimeout(resolve, 100));
    if ((await lock()) === "locked") await page.getByTestId("toolbar-cancel").click();
    await until(async () => (await lock()) === "free", "the lock is released");
    // The answer: the job's error, its cancellation, or its success.
    const notice = page.locator(".ant-notification-notice, .ant-message-success");
    await notice.first().waitFor();
    const answer = (await notice.allTextContents()).join(" ");
    assert.ok(answer.trim().length > 0, "the back end's answer is shown");
    // The command took its arguments (a refused launch would say so).
    assert.doesNotMatch(answer, /invalid arg|could not start/i);
    // The job's loading message is closed with it.
    await until(async () => (await page.locator(".ant-message-notice-loading").count()) === 0, "the loading message is closed");
    await page.screenshot({ path: join(shotsDir, "workspace-toolbar-reconstruct.png") });
    assert.deepEqual((await enabledActions()).slice(0, 2), ["addSegment", "reconstruct"]);
  });

  test("cancel with nothing running releases the lock without a notice", async () => {
    await page.reload();
    await page.locator("[data-floating-toolbar] [data-action]").first().waitFor();
    const free = await enabledActions();
    await page.getByTestId("set-lock").click();
    assert.equal(await lock(), "locked");
    assert.deepEqual(await enabledActions(), free.filter((action) => action === "export"));
    await page.getByTestId("toolbar-cancel").click();
    await until(async () => (await lock()) === "free", "the lock is released");
    const calls = await page.evaluate(() => window.__e2eCalls.filter((call) => call.cmd === "cancel_running_task_command"));
    assert.equal(calls.length, 1);
    assert.equal(await page.locator(".ant-notification-notice").count(), 0);
    assert.deepEqual(await enabledActions(), free);
  });
});
