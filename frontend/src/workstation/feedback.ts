// Messages and notifications of the workstation and library screens, and
// the notification of a failed call: the back end's error record through
// its catalogue texts, any other value under a fall-back title.
import { App } from "antd";
import type { i18n as I18n } from "i18next";
import { useMemo } from "react";
import { useTranslation } from "react-i18next";
import { z } from "zod";
import { errorText, type FrontendErrorMessage } from "../i18n/errorText";
import { rejectionText } from "../platform/bridge";

const ErrorRecord = z.object({
  isFatal: z.boolean(),
  isWarning: z.boolean(),
  userFriendlyMessage: z.string(),
  userFriendlyContext: z.string(),
  errorCode: z.string(),
  params: z.record(z.string(), z.union([z.string(), z.number(), z.null()])),
  contextCode: z.string().nullable(),
});

export function failureText(i18n: I18n, reason: unknown, fallbackTitle: string): { title: string; description: string } {
  const record = ErrorRecord.safeParse(reason);
  if (record.success) {
    const text = errorText(i18n, record.data as FrontendErrorMessage);
    return { title: text.title, description: text.description };
  }
  return { title: fallbackTitle, description: rejectionText(reason) };
}

export function useScreenFeedback() {
  const { message, notification } = App.useApp();
  const { i18n } = useTranslation();
  return useMemo(
    () => ({
      success: (text: string) => void message.success(text),
      info: (text: string) => void message.info(text),
      errorMessage: (text: string) => void message.error(text),
      warningMessage: (text: string) => void message.warning(text),
      error: (title: string, description?: string) => notification.error({ title, description, duration: 0 }),
      warning: (title: string, description?: string) => notification.warning({ title, description, duration: 0 }),
      failure: (reason: unknown, fallbackTitle: string, logPrefix?: string) => {
        if (logPrefix) console.error(logPrefix, rejectionText(reason));
        const text = failureText(i18n, reason, fallbackTitle);
        notification.error({ title: text.title, description: text.description, duration: 0 });
      },
    }),
    [message, notification, i18n],
  );
}
export type ScreenFeedback = ReturnType<typeof useScreenFeedback>;
