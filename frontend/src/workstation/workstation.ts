// Pure logic of the workstation dialogs: release notes, the images of a
// support case and its diagnostics, and the update answer.
import { z } from "zod";
import type { HardwareInfo, UpdateInfo } from "../state/actions";
import type { LoadedProject } from "../state/schemas/app";

// Lines split after each period that ends a sentence; list marks and
// blanks dropped.
export function releaseNoteItems(notes: string): string[] {
  return notes
    .split(/\r?\n/)
    .flatMap((line) => line.split(/(?<=\.)(?=\s|$)/))
    .map((item) => item.trim().replace(/^[-*•]\s*/, ""))
    .filter((item) => item !== "");
}

export const UpdateAnswer = z
  .object({ version: z.string(), notes: z.string().nullable(), pub_date_unix_seconds: z.number().nullable() })
  .nullable();
export function updateInfoOf(raw: unknown): UpdateInfo | null {
  const answer = UpdateAnswer.parse(raw);
  return answer && { version: answer.version, notes: answer.notes, pubDateUnixSeconds: answer.pub_date_unix_seconds };
}

export const DownloadProgress = z.object({
  downloadedBytes: z.number(),
  totalBytes: z.number().nullable(),
  percent: z.number().nullable(),
});
export type DownloadProgress = z.infer<typeof DownloadProgress>;

export const IMAGE_SCOPES = ["none", "min15", "half", "all"] as const;
export type ImageScope = (typeof IMAGE_SCOPES)[number];

// The images of one segment for a scope, in record order.
export function pickImages(paths: readonly string[], scope: ImageScope): string[] {
  if (scope === "none") return [];
  if (scope === "all" || paths.length === 0) return [...paths];
  if (scope === "half") return paths.filter((_, i) => i % 2 === 0);
  if (paths.length <= 15) return [...paths];
  const n = paths.length;
  const positions = new Set<number>();
  for (let i = 0; i < 15; i++) positions.add(Math.round((i * (n - 1)) / 14));
  return [...positions].map((i) => paths[i]);
}

export const MAX_DESCRIPTION = 600;

export interface SupportCase {
  description: string;
  segmentIds: string[];
  scope: ImageScope;
  attachments: string[];
}

const fileName = (path: string) => path.split(/[\\/]/).pop() ?? path;

// The images sent and the diagnostics text of a support case.
export function supportCaseOf(
  request: SupportCase,
  project: LoadedProject,
  hardware: HardwareInfo,
  appVersion: string,
  now: Date,
): { diagnosticsJson: string; imagePaths: string[] } {
  const chunks = project.chunkList.filter((chunk) => request.segmentIds.includes(chunk.chunkId));
  const imagePaths = [
    ...new Set(
      chunks.flatMap((chunk) =>
        pickImages(
          chunk.imageExtractedInformationList.map((image) => image.path),
          request.scope,
        ),
      ),
    ),
  ];
  const segments = chunks.map((chunk) => {
    const { imageExtractedInformationList: images, ...rest } = chunk;
    const cameras = [...new Set(images.map((image) => image.cameraMakeModel).filter((make) => make !== ""))];
    return { ...rest, imageCount: images.length, cameras };
  });
  const diagnostics = {
    generatedAt: now.toISOString(),
    appVersion,
    description: request.description.slice(0, MAX_DESCRIPTION),
    hardware,
    project: {
      projectId: project.projectId,
      projectName: project.projectName,
      projectRootPath: project.projectRootPath,
      chunkCount: project.chunkList.length,
    },
    segments,
    bundle: {
      imagesIncluded: imagePaths.length > 0,
      imagesScope: request.scope === "none" ? null : request.scope,
      imageCount: imagePaths.length,
      segmentIds: chunks.map((chunk) => chunk.chunkId),
      attachments: request.attachments.map(fileName),
    },
  };
  return { diagnosticsJson: JSON.stringify(diagnostics, null, 2), imagePaths };
}

export { fileName };

// The licence list file's entries.
export const LicenceEntry = z.object({
  name: z.string(),
  license_type: z.string(),
  source_link: z.string().optional(),
  authors: z.array(z.string()),
  copyright_slug: z.string().optional(),
  notes: z.string().optional(),
  license_texts: z.array(z.string()),
});
export type LicenceEntry = z.infer<typeof LicenceEntry>;
export const LICENCE_FILE = "static/licenses/third_party_licenses.json";
export const withoutScheme = (link: string) => link.replace(/^https?:\/\//, "");
