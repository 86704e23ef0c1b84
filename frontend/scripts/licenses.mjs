// Writes the open-source licence list of the front end's production
// dependencies (every package of the lock file that is not a development
// one) to the file named by the first argument: a JSON array of
// {name, license_type, source_link, authors, license_texts}, sorted by
// name. Licence and notice texts are read from each installed package.
import { mkdirSync, readdirSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";

const root = new URL("..", import.meta.url).pathname;
const target = process.argv[2];
if (!target) {
  console.error("usage: node scripts/licenses.mjs <output file>");
  process.exit(2);
}

const lock = JSON.parse(readFileSync(join(root, "package-lock.json"), "utf8"));
const TEXT_FILE = /^(licen[cs]e|copying|notice)([.-].*)?$/i;

function repositoryLink(repository) {
  const url = typeof repository === "string" ? repository : repository?.url;
  if (!url) return undefined;
  const link = url
    .replace(/^git\+/, "")
    .replace(/^git:\/\//, "https://")
    .replace(/^ssh:\/\/git@/, "https://")
    .replace(/^git@([^:]+):/, "https://$1/")
    .replace(/\.git$/, "");
  if (/^[\w.-]+\/[\w.-]+$/.test(link)) return `https://github.com/${link}`;
  return link.startsWith("https://") || link.startsWith("http://") ? link : undefined;
}

const person = (entry) => (typeof entry === "string" ? entry : entry?.name);

const entries = new Map();
for (const [path, info] of Object.entries(lock.packages)) {
  if (path === "" || info.dev || info.link) continue;
  const folder = join(root, path);
  let manifest;
  try {
    manifest = JSON.parse(readFileSync(join(folder, "package.json"), "utf8"));
  } catch {
    continue; // an optional package that is not installed here
  }
  const name = manifest.name ?? path.replace(/^.*node_modules\//, "");
  if (entries.has(name)) continue;
  const texts = readdirSync(folder)
    .filter((file) => TEXT_FILE.test(file))
    .sort()
    .map((file) => readFileSync(join(folder, file), "utf8"));
  const authors = [person(manifest.author), ...(manifest.contributors ?? []).map(person)].filter(Boolean);
  const license = typeof manifest.license === "string" ? manifest.license : (manifest.license?.type ?? info.license ?? "UNKNOWN");
  const entry = { name, license_type: license, authors, license_texts: texts };
  const link = repositoryLink(manifest.repository);
  if (link) entry.source_link = link;
  entries.set(name, entry);
}

const list = [...entries.values()].sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
mkdirSync(dirname(target), { recursive: true });
// Written whole: a temporary file beside the target, then renamed.
const temporary = `${target}.tmp-${process.pid}`;
writeFileSync(temporary, `${JSON.stringify(list, null, 1)}\n`);
renameSync(temporary, target);
