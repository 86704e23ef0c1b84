// The message catalogues: one JSON file per language and namespace below
// locales/. English is bundled with the page; every other language is
// fetched on first use, one chunk per language and namespace.
import type { Resource, ResourceLanguage } from "i18next";
import type { Language } from "./languages";

export const NAMESPACES = [
  "admin",
  "app",
  "common",
  "errors",
  "export",
  "gcp",
  "georeference",
  "import",
  "help",
  "legal",
  "settings",
  "info",
  "segments",
  "processing",
  "toolbar",
  "report",
  "inspection",
  "measure",
  "pointcloud",
  "viewer",
  "mesh",
  "ortho",
  "pipeline",
  "splat",
  "status",
  "widgets",
] as const;
export type Namespace = (typeof NAMESPACES)[number];

export type Catalogue = Record<string, unknown>;
type CatalogueModule = { default: Catalogue };

const FILE = /locales\/([^/]+)\/([^/]+)\.json$/;

const english = import.meta.glob<CatalogueModule>("../../locales/en/*.json", { eager: true });
const others = import.meta.glob<CatalogueModule>(["../../locales/*/*.json", "!../../locales/en/*.json"]);

// The English catalogues, keyed by namespace.
export function englishResources(): Resource {
  const bundle: ResourceLanguage = {};
  for (const [file, module] of Object.entries(english)) {
    const match = FILE.exec(file);
    if (match) bundle[match[2]] = module.default;
  }
  return { en: bundle };
}

// Fetches one catalogue of a lazily loaded language; undefined when the
// language has no file for the namespace.
export type CatalogueLoader = (language: Language, namespace: Namespace) => Promise<Catalogue | undefined>;

export const loadCatalogueFile: CatalogueLoader = async (language, namespace) => {
  const load = others[`../../locales/${language}/${namespace}.json`];
  return load ? (await load()).default : undefined;
};
