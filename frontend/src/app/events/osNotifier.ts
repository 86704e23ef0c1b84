// Desktop notifications of finished and failed jobs: only with the setting
// on, the main window without the focus and the permission granted.
import type { i18n as I18n } from "i18next";
import { rejectionText } from "../../platform/bridge";
import { notification, type NotificationPermission } from "../../platform/plugins";

export type OsJobKind = "reconstruction" | "georeference" | "splat" | "densify" | "orthophoto" | "mesh";
export type OsOutcome = "finished" | "failed";

export interface OsNotifierDeps {
  enabled: () => boolean;
  hasFocus: () => boolean;
  // The web view's permission.
  webPermission: () => NotificationPermission;
  // The notification service's answer when the web view has not decided.
  servicePermission: () => Promise<NotificationPermission>;
  send: (title: string, body: string) => Promise<unknown>;
}

export function systemOsNotifierDeps(enabled: () => boolean): OsNotifierDeps {
  return {
    enabled,
    hasFocus: () => document.hasFocus(),
    webPermission: () => (typeof Notification === "undefined" ? "default" : Notification.permission),
    servicePermission: () => notification.permission(),
    send: (title, body) => notification.send(title, body),
  };
}

export type OsNotify = (kind: OsJobKind, outcome: OsOutcome, body: string) => Promise<void>;

export function osNotifier(i18n: I18n, deps: OsNotifierDeps): OsNotify {
  return async (kind, outcome, body) => {
    try {
      if (!deps.enabled() || deps.hasFocus()) return;
      let permission = deps.webPermission();
      if (permission === "default") permission = await deps.servicePermission();
      if (permission !== "granted") return;
      const outcomeName = outcome === "finished" ? "Finished" : "Failed";
      await deps.send(i18n.t(`status:osNotification.${kind}${outcomeName}`), body);
    } catch (reason) {
      console.error("Could not send the OS notification:", rejectionText(reason));
    }
  };
}
