// The user-feedback services that AppRoot gives every screen: the message
// area (short texts; loading messages carry a key and stay until replaced or
// removed) and the notification area (title and description; error and
// warning notifications stay until the user closes them, unless an error is
// given a time in seconds).
export interface Feedback {
  loading(key: string, text: string): void;
  success(text: string): void;
  removeMessage(key: string): void;
  error(title: string, description: string, seconds?: number): void;
  warning(title: string, description: string): void;
  info(title: string, description: string, seconds: number): void;
}

// A feedback that records what it is asked to show (tests).
export type FeedbackEntry =
  | { kind: "loading"; key: string; text: string }
  | { kind: "success"; text: string }
  | { kind: "remove"; key: string }
  | { kind: "error" | "warning"; title: string; description: string; seconds?: number }
  | { kind: "info"; title: string; description: string; seconds: number };

export function recordingFeedback(): Feedback & { entries: FeedbackEntry[] } {
  const entries: FeedbackEntry[] = [];
  return {
    entries,
    loading: (key, text) => entries.push({ kind: "loading", key, text }),
    success: (text) => entries.push({ kind: "success", text }),
    removeMessage: (key) => entries.push({ kind: "remove", key }),
    error: (title, description, seconds) =>
      entries.push({ kind: "error", title, description, ...(seconds === undefined ? {} : { seconds }) }),
    warning: (title, description) => entries.push({ kind: "warning", title, description }),
    info: (title, description, seconds) => entries.push({ kind: "info", title, description, seconds }),
  };
}
