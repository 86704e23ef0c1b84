// The texts of a user-facing error record from the back end: the catalogue's
// texts of its code and context in the active language, falling back to the
// texts the back end sent.
import type { i18n as I18n } from "i18next";
import { formats, MISSING } from "./formats";

export interface FrontendErrorMessage {
  isFatal: boolean;
  isWarning: boolean;
  userFriendlyMessage: string;
  userFriendlyContext: string;
  errorCode: string;
  // Numbers the back end could not write as JSON numbers arrive as null.
  params: Record<string, string | number | null>;
  contextCode: string | null;
}

export interface ErrorText {
  title: string;
  message: string;
  description: string;
}

function formatParam(value: string | number | null): string {
  if (typeof value === "string") return value;
  if (typeof value !== "number") return MISSING;
  return Number.isInteger(value) ? formats.integer(value) : formats.upTo(value, 3);
}

export function errorText(i18n: I18n, error: FrontendErrorMessage): ErrorText {
  const params = Object.fromEntries(Object.entries(error.params).map(([key, value]) => [key, formatParam(value)]));
  const message = i18n.t(`errors:codes.${error.errorCode}`, {
    replace: params,
    defaultValue: error.userFriendlyMessage,
  });
  const title = error.contextCode
    ? i18n.t(`errors:context.${error.contextCode}`, { defaultValue: error.userFriendlyContext })
    : error.userFriendlyContext;
  const description = i18n.t("status:notifications.errorDescription", {
    replace: { message, code: error.errorCode },
  });
  return { title, message, description };
}

// The title of a cancelled job: the catalogue's text of its kind, else the
// context text of the cancellation event.
export function jobTitle(i18n: I18n, jobKind: string, userFriendlyContext: string): string {
  return i18n.t(`errors:job.${jobKind}`, { defaultValue: userFriendlyContext });
}
