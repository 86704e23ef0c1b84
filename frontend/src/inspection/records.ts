// The parts of the segment record the inspection views read.
import type { ProjectChunk } from "../state/schemas/chunk";

export type ChunkCamera = ProjectChunk["cameraList"][number];
export type ImageExtractedInformation = ProjectChunk["imageExtractedInformationList"][number];
