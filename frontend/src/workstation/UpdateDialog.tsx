// The dialog of a found update: version, date and release notes, and the
// download with its progress. While the update runs it cannot be closed.
import { Button, Modal, Progress } from "antd";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { formats } from "../i18n/formats";
import { invoke, listen, rejectionText, type Unlisten } from "../platform/bridge";
import type { UpdateInfo } from "../state/actions";
import { useAppStore } from "../state/store";
import { Badge, DialogHeader } from "../widgets";
import { DownloadProgress, releaseNoteItems } from "./workstation";
import { closingProps } from "./lockedDialog";

type Phase = { kind: "idle" } | { kind: "downloading"; progress: DownloadProgress | null } | { kind: "installing" };

export function UpdateDialog({ update, open, onClose }: { update: UpdateInfo | null; open: boolean; onClose: () => void }) {
  const { t } = useTranslation();
  const beta = useAppStore((s) => s.settings.betaEnrollment);
  const [phase, setPhase] = useState<Phase>({ kind: "idle" });
  const [failure, setFailure] = useState<string | null>(null);
  const subscriptions = useRef<Promise<Unlisten>[]>([]);

  const drop = () => {
    for (const subscription of subscriptions.current) void subscription.then((off) => off(), () => undefined);
    subscriptions.current = [];
  };
  useEffect(() => drop, []);
  useEffect(() => {
    if (!open) {
      drop();
      setPhase({ kind: "idle" });
      setFailure(null);
    }
  }, [open]);

  const start = async () => {
    setFailure(null);
    setPhase({ kind: "downloading", progress: null });
    subscriptions.current = [
      listen("update_download_progress", (payload) => {
        const parsed = DownloadProgress.safeParse(payload);
        if (parsed.success) setPhase((now) => (now.kind === "downloading" ? { kind: "downloading", progress: parsed.data } : now));
      }),
      listen("update_download_finished", () => setPhase({ kind: "installing" })),
    ];
    try {
      await Promise.all(subscriptions.current);
      await invoke("download_and_install_update", { allowPrerelease: beta });
    } catch (reason) {
      drop();
      setPhase({ kind: "idle" });
      setFailure(rejectionText(reason));
    }
  };

  if (!update) return null;
  const running = phase.kind !== "idle";
  const progress = phase.kind === "downloading" ? phase.progress : null;
  const percent = phase.kind === "installing" ? 100 : (progress?.percent ?? 0);
  const animated = phase.kind === "installing" || progress?.percent == null;
  const status =
    phase.kind === "installing"
      ? t("app:update.installing")
      : progress === null
        ? t("app:update.starting")
        : progress.totalBytes !== null
          ? t("app:update.downloadingOf", { downloaded: formats.size(progress.downloadedBytes), total: formats.size(progress.totalBytes) })
          : t("app:update.downloadingBytes", { downloaded: formats.size(progress.downloadedBytes) });
  const notes = update.notes ? releaseNoteItems(update.notes) : [];
  return (
    <Modal
      open={open}
      width={460}
      centered
      {...closingProps(running, onClose)}
      title={<DialogHeader caption={t("app:update.caption")} title={t("app:update.title")} />}
      footer={[
        <Button key="later" disabled={running} onClick={onClose}>
          {t("app:update.later")}
        </Button>,
        <Button key="now" type="primary" loading={running} onClick={() => void start()}>
          {phase.kind === "idle" ? t("app:update.now") : phase.kind === "downloading" ? t("app:update.downloadingButton") : t("app:update.installingButton")}
        </Button>,
      ]}
    >
      <div data-testid="update-dialog" style={{ display: "flex", flexDirection: "column", gap: 10 }}>
        <div>
          {t("app:update.version")}: <strong>{update.version}</strong> <Badge>{t("app:update.ready")}</Badge>
        </div>
        {update.pubDateUnixSeconds !== null && (
          <div>
            {t("app:update.published")}: {formats.dateTime(update.pubDateUnixSeconds * 1000)}
          </div>
        )}
        {notes.length > 0 && (
          <div>
            <div>{t("app:update.notes")}</div>
            <ul style={{ maxHeight: 220, overflowY: "auto", margin: 0 }}>
              {notes.map((item, i) => (
                <li key={i}>{item}</li>
              ))}
            </ul>
          </div>
        )}
        {running && (
          <div data-testid="update-progress">
            <Progress percent={Math.round(percent)} status={animated ? "active" : "normal"} />
            <div>{status}</div>
          </div>
        )}
        {failure !== null && <div role="alert">{t("app:update.failed", { error: failure })}</div>}
      </div>
    </Modal>
  );
}
