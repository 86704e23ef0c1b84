// The list of open-source licences, read from the resource folder each
// time it opens.
import { Button, Modal, Spin } from "antd";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { z } from "zod";
import { fileUrl, rejectionText } from "../platform/bridge";
import { folders, opener } from "../platform/plugins";
import { palette } from "../theme/palette";
import { DialogHeader } from "../widgets";
import { LICENCE_FILE, LicenceEntry, withoutScheme } from "./workstation";

type State = { kind: "loading" } | { kind: "error"; message: string } | { kind: "ready"; entries: LicenceEntry[] };

export async function loadLicences(): Promise<LicenceEntry[]> {
  const path = `${(await folders()).resources.replace(/\/$/, "")}/${LICENCE_FILE}`;
  const response = await fetch(fileUrl(path));
  if (!response.ok) throw new Error(`HTTP ${response.status} for ${path}`);
  const parsed = z.array(LicenceEntry).safeParse(await response.json().catch(() => undefined));
  if (!parsed.success) throw new Error(`${path} is not a list of licences`);
  return parsed.data;
}

function Entry({ entry }: { entry: LicenceEntry }) {
  const { t } = useTranslation();
  const [expanded, setExpanded] = useState(false);
  return (
    <div style={{ borderBottom: `1px solid ${palette.line}`, padding: "6px 0" }} data-testid="licence-entry">
      <div style={{ display: "flex", gap: 12, alignItems: "center" }}>
        <Button type="link" onClick={() => setExpanded(!expanded)} style={{ padding: 0 }}>
          {entry.name}
        </Button>
        <span className="mono">{entry.license_type}</span>
        {entry.source_link && (
          <Button type="link" size="small" onClick={() => void opener.openUrl(entry.source_link!).catch(() => undefined)}>
            {withoutScheme(entry.source_link)}
          </Button>
        )}
        <Button size="small" style={{ marginLeft: "auto" }} onClick={() => setExpanded(!expanded)}>
          {expanded ? t("common:actions.collapse") : t("common:actions.expand")}
        </Button>
      </div>
      {expanded && (
        <div style={{ display: "flex", flexDirection: "column", gap: 6 }}>
          {entry.authors.length > 0 && (
            <div>
              {t("app:licenses.authors")}: {entry.authors.join(", ")}
            </div>
          )}
          {entry.copyright_slug && (
            <div>
              {t("app:licenses.copyright")}: {entry.copyright_slug}
            </div>
          )}
          {entry.notes && (
            <div>
              {t("app:licenses.notes")}: {entry.notes}
            </div>
          )}
          <div>{t("app:licenses.text")}</div>
          {entry.license_texts.map((text, i) => (
            <pre key={i} style={{ maxHeight: 280, overflow: "auto", whiteSpace: "pre-wrap", background: palette.ink2, padding: 8 }}>
              {text.trim()}
            </pre>
          ))}
        </div>
      )}
    </div>
  );
}

export function LicenceList({ open, onClose }: { open: boolean; onClose: () => void }) {
  const { t } = useTranslation();
  const [state, setState] = useState<State>({ kind: "loading" });
  useEffect(() => {
    if (!open) return;
    let live = true;
    setState({ kind: "loading" });
    loadLicences().then(
      (entries) => live && setState({ kind: "ready", entries }),
      (reason) => live && setState({ kind: "error", message: rejectionText(reason) }),
    );
    return () => {
      live = false;
    };
  }, [open]);
  return (
    <Modal
      open={open}
      width="min(1040px, 92vw)"
      centered
      onCancel={onClose}
      footer={null}
      title={<DialogHeader caption={t("app:licenses.caption")} title={t("app:licenses.title")} />}
    >
      <p>{t("app:licenses.intro")}</p>
      <div data-testid="licence-list" style={{ maxHeight: "60vh", overflowY: "auto" }}>
        {state.kind === "loading" && <Spin />}
        {state.kind === "error" && (
          <div role="alert">
            {t("app:licenses.loadFailed")} {state.message}
          </div>
        )}
        {state.kind === "ready" && state.entries.map((entry) => <Entry key={entry.name} entry={entry} />)}
      </div>
    </Modal>
  );
}
