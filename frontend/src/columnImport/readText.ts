// Reads a whole local text file through the host's file protocol.
import { fileUrl } from "../platform/bridge";

export async function readTextFile(path: string): Promise<string> {
  const response = await fetch(fileUrl(path));
  if (!response.ok) throw new Error(`${response.status} ${response.statusText}`.trim());
  return response.text();
}
