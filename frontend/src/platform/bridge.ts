// The client of the desktop host's bridge: commands by name, events and
// local file URLs, over the window.__CORVANE__ object that the host puts
// into every page before its scripts (the native window and the loopback
// bridge give the same object).
//
// - invoke(name, args, bytes?) answers what the command answers; a rejection
//   carries the back end's value unchanged (a text or a record).
// - listen(event, handler) resolves to an unlisten function; unlistening
//   twice is harmless.
// - fileUrl(path) is the URL of a local file through the asset protocol.

export type InvokeArgs = Record<string, unknown>;
export type Unlisten = () => Promise<void>;

export interface CorvaneHost {
  call(name: string, args?: InvokeArgs, bytes?: Uint8Array | ArrayBuffer): Promise<unknown>;
  on(event: string, callback: (payload: unknown) => void): () => void;
  fileUrl(path: string): string;
}

declare global {
  interface Window {
    __CORVANE__?: CorvaneHost;
  }
}

export const NO_HOST = "the desktop host is not available";

function host(): CorvaneHost {
  const found = typeof window === "undefined" ? undefined : window.__CORVANE__;
  if (!found) throw new Error(NO_HOST);
  return found;
}

export function hasHost(): boolean {
  return typeof window !== "undefined" && window.__CORVANE__ !== undefined;
}

export async function invoke<T = unknown>(
  name: string,
  args: InvokeArgs = {},
  bytes?: Uint8Array | ArrayBuffer,
): Promise<T> {
  const bridge = host();
  return (await (bytes === undefined ? bridge.call(name, args) : bridge.call(name, args, bytes))) as T;
}

export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  const off = host().on(event, (payload) => handler(payload as T));
  let listening = true;
  return async () => {
    if (!listening) return;
    listening = false;
    off();
  };
}

export function fileUrl(path: string): string {
  return host().fileUrl(path);
}

// The text of a rejection, for logs and fall-back messages: a back-end text
// as it is, anything else as JSON.
export function rejectionText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  try {
    return JSON.stringify(reason);
  } catch {
    return String(reason);
  }
}
