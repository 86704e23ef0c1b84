// A virtual X display whose screen Xvfb keeps in a file (-fbdir, in the
// XWD format), so a test can look at what a native window shows.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export function hasXvfb() {
  return ["/usr/bin/Xvfb", "/usr/local/bin/Xvfb"].some((path) => existsSync(path));
}

export async function startXvfb(width, height) {
  const dir = mkdtempSync(join(tmpdir(), "corvane-xvfb-"));
  // Xvfb picks a free display and writes its number to fd 3.
  const server = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", `${width}x${height}x24`, "-fbdir", dir, "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  const number = await new Promise((resolve, reject) => {
    let text = "";
    server.stdio[3].on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) resolve(text.trim());
    });
    server.once("exit", (code) => reject(new Error(`Xvfb ended (${code}) before it was ready`)));
  });
  const display = `:${number}`;
  const file = join(dir, "Xvfb_screen0");
  if (!existsSync(file)) throw new Error("Xvfb keeps no screen file");
  return {
    display,
    // The screen as {width, height, rgba}.
    read: () => readXwd(readFileSync(file)),
    stop: async () => {
      const exited = new Promise((resolve) => server.once("exit", resolve));
      server.kill("SIGTERM");
      await exited;
      rmSync(dir, { recursive: true, force: true, maxRetries: 20, retryDelay: 250 });
    },
  };
}

// An XWD image of 24-bit true colour in 32-bit pixels.
function readXwd(bytes) {
  const field = (i) => bytes.readUInt32BE(i * 4);
  const headerSize = field(0);
  const width = field(4);
  const height = field(5);
  const byteOrder = field(7); // 0: least significant byte first
  const bitsPerPixel = field(11);
  const bytesPerLine = field(12);
  const colours = field(19);
  if (bitsPerPixel !== 32) throw new Error(`unexpected XWD pixel size ${bitsPerPixel}`);
  const start = headerSize + colours * 12;
  const rgba = new Uint8ClampedArray(width * height * 4);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const value = byteOrder === 0 ? bytes.readUInt32LE(start + y * bytesPerLine + x * 4) : bytes.readUInt32BE(start + y * bytesPerLine + x * 4);
      const o = (y * width + x) * 4;
      rgba[o] = (value >> 16) & 255;
      rgba[o + 1] = (value >> 8) & 255;
      rgba[o + 2] = value & 255;
      rgba[o + 3] = 255;
    }
  }
  return { width, height, rgba };
}
