// The report dialog's settings and the identity's logo files.
import { LANGUAGES, type Language } from "../i18n/languages";
import { folders, fs } from "../platform/plugins";
import type { ReportBranding } from "../state/schemas/app";

export interface ReportSettings {
  title: string;
  subtitle: string | null;
  heroImagePath: string | null;
  language: Language;
}

// The report language a dialog starts with: the interface language when
// it is one of the catalogue languages, else English.
export const initialReportLanguage = (interfaceLanguage: string): Language =>
  (LANGUAGES as readonly string[]).includes(interfaceLanguage) ? (interfaceLanguage as Language) : "en";

export function reportSettingsOf(
  form: { title: string; subtitle: string; heroImagePath: string | null; language: Language },
  segmentName: string,
): ReportSettings {
  const title = form.title.trim();
  const subtitle = form.subtitle.trim();
  return {
    title: title === "" ? segmentName : title,
    subtitle: subtitle === "" ? null : subtitle,
    heroImagePath: form.heroImagePath,
    language: form.language,
  };
}

export type CompanyForm = { [K in keyof ReportBranding["company"]]: string };
const NULLABLE = ["email", "web", "vatId"] as const;

export const companyFormOf = (company: ReportBranding["company"]): CompanyForm => ({
  name: company.name,
  street: company.street,
  postalCode: company.postalCode,
  city: company.city,
  country: company.country,
  email: company.email ?? "",
  web: company.web ?? "",
  vatId: company.vatId ?? "",
});

// An emptied e-mail, web address or VAT id is null; the other fields keep
// the empty text.
export function companyOf(form: CompanyForm): ReportBranding["company"] {
  const company = { ...form } as ReportBranding["company"];
  for (const key of NULLABLE) if (form[key].trim() === "") company[key] = null;
  return company;
}

// The address lines of the identity preview.
export function addressLines(company: ReportBranding["company"]): string[] {
  const lines: string[] = [];
  if (company.street) lines.push(company.street);
  const place = `${company.postalCode} ${company.city}`.trim();
  if (place) lines.push(place);
  if (company.country) lines.push(company.country);
  return lines;
}

export type LogoField = "titleLogoPath" | "headerLogoPath";
export const LOGO_EXTENSIONS = ["png", "jpg", "jpeg", "svg"] as const;

const extensionOf = (path: string) => {
  const name = path.split("/").pop() ?? "";
  const dot = name.lastIndexOf(".");
  return dot <= 0 ? "" : name.slice(dot + 1).toLowerCase();
};

// Copies a chosen logo to "<data folder>/branding/<field>.<ext>", removing
// the slot's files of the other extensions first, and answers the target.
export async function storeLogo(field: LogoField, source: string): Promise<string> {
  const extension = extensionOf(source);
  if (!(LOGO_EXTENSIONS as readonly string[]).includes(extension)) {
    throw new Error(`not a PNG, JPEG or SVG file: ${source}`);
  }
  const folder = `${(await folders()).appLocalData.replace(/\/$/, "")}/branding`;
  await fs.mkdir(folder, { recursive: true });
  for (const other of LOGO_EXTENSIONS) {
    if (other === extension) continue;
    const path = `${folder}/${field}.${other}`;
    if (await fs.exists(path)) await fs.remove(path);
  }
  const target = `${folder}/${field}.${extension}`;
  await fs.copyFile(source, target);
  return target;
}
