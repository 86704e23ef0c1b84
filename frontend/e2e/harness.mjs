// What the browser tests share: the built corvane serving the bridge with
// scratch HOME and XDG folders, and Debian's Chromium through
// playwright-core.
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

export const shotsDir = new URL("./shots/", import.meta.url).pathname;

// A scratch HOME with its XDG folders, so corvane touches nothing of the
// user's.
function scratchHome() {
  const home = mkdtempSync(join(tmpdir(), "corvane-e2e-"));
  const env = { ...process.env, HOME: home };
  for (const [name, folder] of [
    ["XDG_CONFIG_HOME", ".config"],
    ["XDG_DATA_HOME", ".local/share"],
    ["XDG_CACHE_HOME", ".cache"],
    ["XDG_STATE_HOME", ".local/state"],
  ]) {
    env[name] = join(home, folder);
    mkdirSync(env[name], { recursive: true });
  }
  return { home, env };
}

// Starts the built corvane (CORVANE_BIN) with `args`; `stop` ends it and
// removes its HOME.
export function spawnCorvane(args, extraEnv = {}) {
  const program = process.env.CORVANE_BIN;
  if (!program) throw new Error("CORVANE_BIN must name the built corvane");
  const { home, env } = scratchHome();
  // In a process group of its own, so that stopping it also ends the web
  // and GPU helper processes of its window.
  const child = spawn(program, args, {
    env: { ...env, ...extraEnv },
    stdio: ["ignore", "pipe", "inherit"],
    detached: true,
  });
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      const exited = new Promise((resolve) => child.once("exit", resolve));
      child.kill("SIGTERM");
      await exited;
    }
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch {
      // The group has already gone.
    }
    // A helper may still be writing its cache below HOME for a moment; a
    // scratch folder left in the temporary directory fails no test.
    try {
      rmSync(home, { recursive: true, force: true, maxRetries: 20, retryDelay: 250 });
    } catch (error) {
      console.log(`# left ${home}: ${error.message}`);
    }
  };
  return { child, home, stop };
}

// Starts `corvane --bridge [--frontend dir]` with `env` added to its
// environment; resolves once it prints its "Corvane bridge: <url>" line.
export async function startCorvane({ frontend, env = {} } = {}) {
  const corvane = spawnCorvane(["--bridge", ...(frontend ? ["--frontend", frontend] : [])], env);
  const lines = createInterface({ input: corvane.child.stdout });
  const url = await new Promise((resolve, reject) => {
    corvane.child.once("exit", (code) => reject(new Error(`corvane ended (${code}) before serving`)));
    lines.on("line", (line) => {
      const match = /^Corvane bridge: (\S+)$/.exec(line);
      if (match) resolve(match[1]);
    });
  });
  return { ...corvane, url, base: url.replace(/index\.html$/, "") };
}

export function launchChromium() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    args: ["--no-sandbox", "--headless=new", "--use-angle=swiftshader", "--enable-unsafe-swiftshader"],
  });
}

// Runs in the page before its scripts: a "plugin:dialog|…" call sent on the
// bridge's socket is answered in the page with the next of
// window.__e2eDialogAnswers (the user's choice), when a test queued one;
// otherwise it goes to corvane.
export function answerDialogsInPage() {
  const answers = [];
  Object.defineProperty(window, "__e2eDialogAnswers", { value: answers });
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (frame) {
    if (typeof frame === "string" && answers.length > 0) {
      const message = JSON.parse(frame);
      if (typeof message.cmd === "string" && message.cmd.startsWith("plugin:dialog|")) {
        const ok = answers.shift();
        setTimeout(() => this.onmessage?.({ data: JSON.stringify({ id: message.id, ok }) }), 0);
        return;
      }
    }
    return send.call(this, frame);
  };
}
