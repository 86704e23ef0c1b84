// Every catalogue against the English one, and the error catalogue against
// the back end's context and job tables.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { LANGUAGES } from "./languages";
import { NAMESPACES } from "./catalogues";

const root = join(__dirname, "../../..");
const locales = join(root, "frontend/locales");

type Tree = { [key: string]: string | Tree };
const read = (language: string, namespace: string): Tree =>
  JSON.parse(readFileSync(join(locales, language, `${namespace}.json`), "utf8"));

function flatten(tree: Tree, prefix = ""): Map<string, string> {
  const out = new Map<string, string>();
  for (const [key, value] of Object.entries(tree)) {
    const path = prefix ? `${prefix}.${key}` : key;
    if (typeof value === "string") out.set(path, value);
    else for (const [k, v] of flatten(value, path)) out.set(k, v);
  }
  return out;
}

const PLURALS: Record<string, string[]> = {
  en: ["one", "other"],
  de: ["one", "other"],
  es: ["one", "many", "other"],
  ja: ["other"],
  ko: ["other"],
  "zh-Hans": ["other"],
  "zh-Hant": ["other"],
};
const PLURAL = /_(zero|one|two|few|many|other)$/;

// The keys a language must have for one English catalogue: every plain
// key, and for each plural base the language's own variants.
function expectedKeys(english: Map<string, string>, language: string): string[] {
  const keys = new Set<string>();
  for (const key of english.keys()) {
    if (PLURAL.test(key)) for (const form of PLURALS[language]) keys.add(key.replace(PLURAL, `_${form}`));
    else keys.add(key);
  }
  return [...keys].sort();
}

// Placeholders and element markers, as a sorted list.
const tokens = (text: string) => (text.match(/\{\{[^}]+\}\}|<\/?[A-Za-z][\w-]*\s*\/?>/g) ?? []).sort();

const englishOf = (key: string, english: Map<string, string>) =>
  english.get(key) ?? english.get(key.replace(PLURAL, "_other"))!;

describe("the catalogues", () => {
  it("have one folder per language and one file per namespace", () => {
    expect(readdirSync(locales).sort()).toEqual([...LANGUAGES].sort());
    for (const language of LANGUAGES) {
      expect(readdirSync(join(locales, language)).sort()).toEqual(NAMESPACES.map((ns) => `${ns}.json`).sort());
    }
  });

  describe.each(LANGUAGES.filter((language) => language !== "en"))("%s", (language) => {
    it.each(NAMESPACES)("%s has the English keys with its plural variants, placeholders and markers", (namespace) => {
      const english = flatten(read("en", namespace));
      const translated = flatten(read(language, namespace));
      expect([...translated.keys()].sort()).toEqual(expectedKeys(english, language));
      for (const [key, text] of translated) {
        expect({ key, tokens: tokens(text) }).toEqual({ key, tokens: tokens(englishOf(key, english)) });
        expect(text.trim(), key).not.toBe("");
      }
    });
  });

  it("English plural keys come as _one and _other", () => {
    for (const namespace of NAMESPACES) {
      const keys = [...flatten(read("en", namespace)).keys()];
      for (const key of keys.filter((k) => PLURAL.test(k))) {
        expect(keys).toContain(key.replace(PLURAL, "_one"));
        expect(keys).toContain(key.replace(PLURAL, "_other"));
      }
    }
  });
});

// Number, then domain letters, as the back end's codes are written.
const DOMAINS: [string, number][] = [
  ["AC", 28], ["KEP", 12], ["EP", 5], ["UIP", 5], ["IPP", 20], ["EC", 46], ["SE", 2], ["SC", 2], ["SW", 8],
  ["HW", 4], ["RC", 20], ["GC", 66], ["GE", 10], ["GCP", 5], ["GCE", 14], ["ME", 16], ["TC", 13], ["HC", 3],
  ["CTC", 4], ["GS", 4], ["GMC", 7], ["DC", 11], ["RSC", 12], ["RVC", 9], ["RE", 1], ["RD", 2], ["RB", 8],
  ["RG", 2], ["RCL", 11], ["STE", 6], ["PB", 20],
];

describe("the error catalogue", () => {
  const errors = read("en", "errors") as { codes: Record<string, string>; context: Tree; job: Tree };

  it("holds the back end's codes, per domain", () => {
    const perDomain = new Map<string, number>();
    for (const code of Object.keys(errors.codes)) {
      const match = /^(\d+)([A-Z]+)$/.exec(code);
      expect(match, code).not.toBeNull();
      perDomain.set(match![2], (perDomain.get(match![2]) ?? 0) + 1);
    }
    expect([...perDomain].sort()).toEqual([...DOMAINS].sort());
    expect(Object.keys(errors.codes)).toHaveLength(376);
  });

  it("keys its contexts as the back end's context table sends them", () => {
    const source = readFileSync(join(root, "src/common/frontend_error_message.cc"), "utf8");
    const table = source.slice(source.indexOf("kContexts"), source.indexOf("}};"));
    const keys = [...table.matchAll(/\{"(\w+)", "[^"]*"\}/g)].map((m) => m[1]);
    expect(keys).toHaveLength(38);
    expect(Object.keys(errors.context).sort()).toEqual(keys.sort());
  });

  it("keys its job titles by the registry's job kinds", () => {
    const source = readFileSync(join(root, "src/process/process_registry.cc"), "utf8");
    const kinds = [...source.matchAll(/\{"\w+", "(\w+)", "[^"]*"\}/g)].map((m) => m[1]);
    expect(kinds).toHaveLength(13);
    expect(Object.keys(errors.job).sort()).toEqual(kinds.sort());
  });
});
