// The progress of a running package job, with its cancel button. Listens
// to "project_package_progress" while shown, keeping only the records of
// its own operation.
import { Button, Progress } from "antd";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { formats } from "../i18n/formats";
import { invoke, listen, rejectionText } from "../platform/bridge";
import { PackageProgress, progressPercent } from "./packages";

export function PackageProgressPanel({ operation }: { operation: "export" | "import" }) {
  const { t } = useTranslation();
  const [progress, setProgress] = useState<PackageProgress | null>(null);
  const [cancelled, setCancelled] = useState(false);
  useEffect(() => {
    const off = listen("project_package_progress", (payload) => {
      const parsed = PackageProgress.safeParse(payload);
      if (parsed.success && parsed.data.operation === operation) setProgress(parsed.data);
    });
    return () => void off.then((unlisten) => unlisten(), () => undefined);
  }, [operation]);
  const cancel = () => {
    setCancelled(true);
    invoke("cancel_running_task_command").catch((reason) => console.error("[ProjectPackage] cancel failed:", rejectionText(reason)));
  };
  const p = progress ?? { operation, filesDone: 0, filesTotal: 0, bytesDone: 0, bytesTotal: 0 };
  return (
    <div data-testid="package-progress">
      <div>{t(operation === "export" ? "admin:package.progress.exporting" : "admin:package.progress.importing")}</div>
      <Progress percent={progressPercent(p)} />
      <div className="mono">
        {t("admin:package.progress.detail", {
          doneSize: formats.size(p.bytesDone),
          totalSize: formats.size(p.bytesTotal),
          filesDone: p.filesDone,
          filesTotal: p.filesTotal,
        })}
      </div>
      <Button size="small" disabled={cancelled} onClick={cancel}>
        {t("common:actions.cancel")}
      </Button>
    </div>
  );
}
