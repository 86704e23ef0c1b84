// The UI toolkit's locale for the active language, handed to the toolkit's
// provider; undefined is the toolkit's English default.
import type { Locale } from "antd/es/locale";
import { useSyncExternalStore } from "react";

let current: Locale | undefined;
const listeners = new Set<() => void>();

export function setToolkitLocale(locale: Locale | undefined): void {
  current = locale;
  for (const listener of listeners) listener();
}

export function toolkitLocale(): Locale | undefined {
  return current;
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function useToolkitLocale(): Locale | undefined {
  return useSyncExternalStore(subscribe, toolkitLocale);
}
