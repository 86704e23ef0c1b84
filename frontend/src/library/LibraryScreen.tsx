// The project library: the side bar with filters and tags, the table of
// projects and the footer; the start of every project, and the
// once-per-session hardware notice and update check.
import { Button, Input, Modal, Popconfirm, Popover, Tag, Tooltip } from "antd";
import { useEffect, useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { useShallow } from "zustand/react/shallow";
import { formats } from "../i18n/formats";
import { invoke, rejectionText } from "../platform/bridge";
import { appVersion, dialog } from "../platform/plugins";
import { openProjectStore } from "../state/persistence";
import type { ProjectListEntry } from "../state/schemas/app";
import { useAppStore } from "../state/store";
import { palette } from "../theme/palette";
import { Caption, Logo } from "../widgets";
import { IdentityDialog } from "../report/IdentityDialog";
import { AboutDialog } from "../workstation/AboutDialog";
import { useScreenFeedback } from "../workstation/feedback";
import { capabilityOf } from "../workstation/hardware";
import { HardwareNoticeDialog } from "../workstation/HardwareNoticeDialog";
import { HelpSupportDialog } from "../workstation/HelpSupportDialog";
import { SettingsPanel } from "../workstation/SettingsPanel";
import { UpdateDialog } from "../workstation/UpdateDialog";
import { updateInfoOf } from "../workstation/workstation";
import { filterProjects, relativeTime, shortId, tagColour, tagCounts, type LibraryFilter } from "./library";
import { NewProjectDialog } from "./NewProjectDialog";
import { PackageExportDialog } from "./PackageExportDialog";
import { PackageImportDialog } from "./PackageImportDialog";
import { readPackageSummary, type PackageSummary } from "./packages";
import { deleteProjectFiles } from "./projectFiles";
import { isBlocked, sessionDue } from "./session";

type Dialog = "settings" | "identity" | "about" | "help" | "newProject" | "hardware" | "update" | null;

function useRelativeTime() {
  const { t } = useTranslation();
  return (at: number) => {
    const time = relativeTime(at, Date.now());
    switch (time.kind) {
      case "missing":
        return "—";
      case "justNow":
        return t("admin:time.justNow");
      case "date":
        return formats.date(time.at);
      default:
        return t(`admin:time.${time.kind}`, { count: time.count });
    }
  };
}

function AddTagDialog({ entry, onClose }: { entry: ProjectListEntry | null; onClose: () => void }) {
  const { t } = useTranslation();
  const knownTags = useAppStore((s) => s.knownTags);
  const [name, setName] = useState("");
  useEffect(() => setName(""), [entry]);
  const add = (tag: string) => {
    if (entry && tag.trim() !== "") useAppStore.getState().addTagToProject(entry.projectId, tag);
    onClose();
  };
  const existing = entry ? [...knownTags].filter((tag) => !entry.tags.includes(tag)).sort() : [];
  return (
    <Modal open={entry !== null} width={360} centered title={t("admin:addTag.title")} onCancel={onClose} footer={null}>
      <div data-testid="add-tag-dialog" style={{ display: "flex", flexDirection: "column", gap: 8 }}>
        {existing.length > 0 && (
          <>
            <Caption>{t("admin:addTag.existing")}</Caption>
            <div style={{ display: "flex", flexWrap: "wrap", gap: 4 }}>
              {existing.map((tag) => (
                <Tag key={tag} color={tagColour(tag)} style={{ cursor: "pointer" }} onClick={() => add(tag)}>
                  #{tag}
                </Tag>
              ))}
            </div>
          </>
        )}
        <Caption>{t("admin:tags.newTag")}</Caption>
        <Input
          aria-label={t("admin:tags.newTag")}
          value={name}
          placeholder={t("admin:tags.placeholder")}
          onChange={(event) => setName(event.target.value)}
          onPressEnter={() => add(name)}
        />
        <Button type="primary" disabled={name.trim() === ""} onClick={() => add(name)}>
          {t("common:actions.add")}
        </Button>
      </div>
    </Modal>
  );
}

function SideTags() {
  const { t } = useTranslation();
  const projects = useAppStore((s) => s.projectList);
  const knownTags = useAppStore((s) => s.knownTags);
  const [adding, setAdding] = useState(false);
  const [name, setName] = useState("");
  const counts = tagCounts(projects, knownTags);
  const add = () => {
    useAppStore.getState().addKnownTag(name);
    setName("");
    setAdding(false);
  };
  return (
    <div style={{ display: "flex", flexDirection: "column", gap: 4 }}>
      <div style={{ display: "flex", justifyContent: "space-between", alignItems: "center" }}>
        <Caption>{t("admin:tags.caption")}</Caption>
        <Popover
          open={adding}
          onOpenChange={setAdding}
          trigger="click"
          title={t("admin:tags.newTag")}
          content={
            <Input
              autoFocus
              aria-label={t("admin:tags.newTag")}
              value={name}
              placeholder={t("admin:tags.placeholder")}
              onChange={(event) => setName(event.target.value)}
              onPressEnter={add}
            />
          }
        >
          <Button size="small" type="text">
            {t("admin:tags.add")}
          </Button>
        </Popover>
      </div>
      {counts.length === 0 && <div style={{ color: palette.textLo }}>{t("admin:tags.empty")}</div>}
      {counts.map(({ tag, count }) => (
        <div key={tag} className="corv-tag-row" data-testid="tag-row" style={{ display: "flex", alignItems: "center", gap: 8 }}>
          <span aria-hidden style={{ width: 8, height: 8, borderRadius: "50%", background: tagColour(tag) }} />
          <span style={{ flex: 1 }}>{tag}</span>
          <span className="mono">{count}</span>
          <Popconfirm
            title={t("admin:tags.removeTitle", { tag })}
            description={count > 0 ? t("admin:tags.removeDescription", { count }) : t("admin:tags.removeNone")}
            okText={t("common:actions.yes")}
            cancelText={t("common:actions.no")}
            onConfirm={() => useAppStore.getState().removeKnownTag(tag)}
          >
            <Button size="small" type="text" aria-label={t("admin:tags.removeTitle", { tag })}>
              ✕
            </Button>
          </Popconfirm>
        </div>
      ))}
    </div>
  );
}

export function LibraryScreen() {
  const { t } = useTranslation();
  const feedback = useScreenFeedback();
  const when = useRelativeTime();
  const projects = useAppStore((s) => s.projectList);
  const capability = capabilityOf(useAppStore((s) => s.hardwareCapability));
  const blocked = useAppStore(isBlocked);
  const availableUpdate = useAppStore((s) => s.availableUpdate);
  const [filter, setFilter] = useState<LibraryFilter>("all");
  const [query, setQuery] = useState("");
  const [dialogOpen, setDialog] = useState<Dialog>(null);
  // A found update waits for the dialog that is open (the hardware notice).
  const [updateWaiting, setUpdateWaiting] = useState(false);
  const close = () => {
    setDialog(updateWaiting ? "update" : null);
    setUpdateWaiting(false);
  };
  const [tagTarget, setTagTarget] = useState<ProjectListEntry | null>(null);
  const [exportTarget, setExportTarget] = useState<ProjectListEntry | null>(null);
  const [importing, setImporting] = useState<{ path: string; summary: PackageSummary } | null>(null);
  const [version, setVersion] = useState("0.0.0");

  useEffect(() => {
    appVersion().then((value) => setVersion(value || "0.0.0"), () => setVersion("0.0.0"));
  }, []);

  // Once per session: the notice, the update check, the found update.
  const due = useAppStore(useShallow(sessionDue));
  useEffect(() => {
    const store = useAppStore.getState();
    let shown = dialogOpen;
    if (due.hardwareNotice) {
      store.markHardwareNoticeShown();
      setDialog((shown = "hardware"));
    }
    if (due.updateCheck) {
      store.markUpdateChecked();
      invoke("check_for_update", { allowPrerelease: store.settings.betaEnrollment })
        .then((answer) => useAppStore.getState().setAvailableUpdate(updateInfoOf(answer)))
        .catch((reason) => console.error("update check failed:", rejectionText(reason)));
    }
    if (due.updateDialog) {
      store.markAvailableUpdateAutoShown();
      if (shown === null) setDialog("update");
      else setUpdateWaiting(true);
    }
    // Runs when one of the three falls due.
  }, [due.hardwareNotice, due.updateCheck, due.updateDialog]);

  const listed = useMemo(() => filterProjects(projects, filter, query), [projects, filter, query]);
  const totalSize = listed.reduce((sum, entry) => sum + entry.totalSizeBytes, 0);

  const openProject = async (entry: ProjectListEntry) => {
    if (isBlocked(useAppStore.getState())) return setDialog("hardware");
    const opened = await openProjectStore(entry);
    if (!opened.ok) {
      console.error("opening the project failed:", opened.reason);
      return feedback.errorMessage(t("admin:messages.loadFailed", { name: entry.projectName }));
    }
    useAppStore.getState().setLoadedProject(opened.project, opened.handle);
    feedback.success(t("admin:messages.loaded", { name: entry.projectName }));
  };

  const deleteProject = async (entry: ProjectListEntry) => {
    const store = useAppStore.getState();
    if (store.loadedProject.projectId === entry.projectId) store.unloadProject();
    if (!(await deleteProjectFiles(entry))) {
      feedback.warningMessage(t("admin:messages.deleteFolderFailed", { name: entry.projectName }));
    }
    useAppStore.getState().deleteProject(entry.projectId);
    feedback.success(t("admin:messages.deleted", { name: entry.projectName }));
  };

  const importPackage = async () => {
    const path = await dialog.open({ title: t("admin:package.import.openTitle"), filters: [{ name: t("admin:package.filter"), extensions: ["zip"] }] });
    if (typeof path !== "string") return;
    let summary: PackageSummary | undefined;
    try {
      summary = readPackageSummary(await invoke("read_project_package_command", { packagePath: path }));
    } catch (reason) {
      console.error("[ProjectPackage]", rejectionText(reason));
    }
    if (!summary) return feedback.error(t("admin:package.import.unreadable"));
    const listedAs = useAppStore.getState().projectList.find((entry) => entry.projectId === summary.manifest.projectId);
    if (listedAs) return feedback.error(t("admin:package.import.alreadyListed", { name: listedAs.projectName }));
    setImporting({ path, summary });
  };

  const columns = [
    { title: t("admin:table.id"), key: "id", render: (entry: ProjectListEntry) => <span className="mono">{shortId(entry.projectId)}</span> },
    {
      title: t("admin:table.name"),
      key: "name",
      render: (entry: ProjectListEntry) => (
        <div style={{ display: "flex", flexWrap: "wrap", gap: 4, alignItems: "center" }}>
          <span style={{ marginRight: 6 }}>{entry.projectName}</span>
          {entry.tags.map((tag) => (
            <Tag
              key={tag}
              color={tagColour(tag)}
              closable
              onClick={(event) => event.stopPropagation()}
              onClose={(event) => {
                event.stopPropagation();
                useAppStore.getState().removeTagFromProject(entry.projectId, tag);
              }}
            >
              #{tag}
            </Tag>
          ))}
          <Button
            size="small"
            type="link"
            onClick={(event) => {
              event.stopPropagation();
              setTagTarget(entry);
            }}
          >
            {t("admin:row.addTag")}
          </Button>
        </div>
      ),
    },
    { title: t("admin:table.created"), key: "created", render: (e: ProjectListEntry) => formats.dateTime(e.projectCreateUnixTimestamp, { seconds: true }) },
    { title: t("admin:table.images"), key: "images", render: (e: ProjectListEntry) => (e.totalImages === 0 ? "—" : formats.integer(e.totalImages)) },
    { title: t("admin:table.size"), key: "size", render: (e: ProjectListEntry) => (e.totalSizeBytes === 0 ? "—" : formats.size(e.totalSizeBytes)) },
    { title: t("admin:table.updated"), key: "updated", render: (e: ProjectListEntry) => when(e.projectLastModifiedUnixTimestamp) },
    {
      title: "",
      key: "actions",
      render: (entry: ProjectListEntry) => (
        <div style={{ display: "flex", gap: 4 }} onClick={(event) => event.stopPropagation()}>
          <Button size="small" onClick={() => setExportTarget(entry)}>
            {t("admin:row.export")}
          </Button>
          <Popconfirm
            title={t("admin:row.deleteConfirm")}
            okText={t("common:actions.yes")}
            cancelText={t("common:actions.no")}
            onConfirm={() => deleteProject(entry)}
          >
            <Button size="small" danger aria-label={t("admin:row.delete")} title={t("admin:row.delete")}>
              {t("admin:row.delete")}
            </Button>
          </Popconfirm>
        </div>
      ),
    },
  ];

  const imported = projects.filter((entry) => entry.imported).length;
  const filterButton = (value: LibraryFilter, label: string, count: number) => (
    <Button type={filter === value ? "primary" : "text"} block style={{ justifyContent: "space-between", display: "flex" }} onClick={() => setFilter(value)}>
      <span>{label}</span>
      <span className="mono">{count}</span>
    </Button>
  );

  return (
    <div data-testid="project-library" className="full-screen-layout" style={{ display: "flex", flexDirection: "column", height: "100vh" }}>
      <div style={{ display: "flex", flex: 1, minHeight: 0 }}>
        <aside style={{ width: 320, padding: 16, background: palette.ink1, display: "flex", flexDirection: "column", gap: 16, borderRight: `1px solid ${palette.line}` }}>
          <Logo size={32} />
          <Tooltip title={blocked ? t("admin:newProject.blockedTooltip") : undefined}>
            <Button type="primary" disabled={blocked} onClick={() => setDialog("newProject")}>
              {t("admin:newProject.button")}
            </Button>
          </Tooltip>
          <div style={{ display: "flex", justifyContent: "space-between", alignItems: "center" }}>
            <Caption>{t("admin:library.caption")}</Caption>
            <Tooltip title={t("admin:package.importTooltip")}>
              <Button size="small" onClick={() => void importPackage()}>
                {t("admin:package.importShort")}
              </Button>
            </Tooltip>
          </div>
          <div>
            {filterButton("all", t("admin:filters.all"), projects.length)}
            {filterButton("imported", t("admin:filters.imported"), imported)}
          </div>
          <SideTags />
          <div style={{ marginTop: "auto", display: "flex", flexDirection: "column" }}>
            <Button type="text" onClick={() => setDialog("settings")}>
              {t("admin:nav.settings")}
            </Button>
            <Button type="text" onClick={() => setDialog("identity")}>
              {t("admin:nav.identity")}
            </Button>
            <Button type="text" onClick={() => setDialog("help")}>
              {t("help:modal.caption")}
            </Button>
            <Button type="text" onClick={() => setDialog("about")}>
              {t("admin:nav.about")}
            </Button>
          </div>
        </aside>
        <main style={{ flex: 1, padding: 24, overflow: "auto", minWidth: 0 }}>
          <Caption>{t("admin:library.caption")}</Caption>
          <div style={{ display: "flex", justifyContent: "space-between", alignItems: "center", margin: "8px 0 16px" }}>
            <h1 style={{ margin: 0, fontSize: 22, fontWeight: 500 }}>{filter === "all" ? t("admin:filters.all") : t("admin:filters.imported")}</h1>
            <Input
              allowClear
              style={{ width: 260 }}
              aria-label={t("admin:search.placeholder")}
              placeholder={t("admin:search.placeholder")}
              value={query}
              onChange={(event) => setQuery(event.target.value)}
            />
          </div>
          <table className="corv-library-table" style={{ width: "100%", borderCollapse: "collapse" }}>
            <thead>
              <tr style={{ textAlign: "left", color: palette.textMid }}>
                {columns.map((column) => (
                  <th key={column.key} style={{ padding: "6px 8px", borderBottom: `1px solid ${palette.line}`, fontWeight: 500 }}>
                    {column.title}
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {listed.map((entry) => (
                <tr
                  key={entry.projectId}
                  data-testid="project-row"
                  onClick={() => void openProject(entry)}
                  style={{ cursor: blocked ? "not-allowed" : "pointer", opacity: blocked ? 0.55 : 1, borderBottom: `1px solid ${palette.line}` }}
                >
                  {columns.map((column) => (
                    <td key={column.key} style={{ padding: "6px 8px" }}>
                      {column.render(entry)}
                    </td>
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
          {listed.length === 0 && (
            <div data-testid="library-empty" style={{ padding: 32, textAlign: "center", color: palette.textMid }}>
              <div>{t("admin:empty.title")}</div>
              {query.trim() !== "" && <div>{t("admin:empty.searchHint")}</div>}
            </div>
          )}
        </main>
      </div>
      <footer data-testid="library-footer" style={{ display: "flex", gap: 16, alignItems: "center", padding: "8px 16px", borderTop: `1px solid ${palette.line}`, background: palette.ink0 }}>
        <span className="mono">{t("admin:footer.product", { version: version.toUpperCase() })}</span>
        {availableUpdate && (
          <Tooltip title={t("admin:footer.updateTooltip", { version: availableUpdate.version })}>
            <Button size="small" onClick={() => setDialog("update")}>
              {t("admin:footer.update", { version: availableUpdate.version })}
            </Button>
          </Tooltip>
        )}
        <span style={{ marginLeft: "auto" }}>{t("admin:footer.projectCount", { count: listed.length })}</span>
        <span>{totalSize > 0 ? t("admin:footer.size", { size: formats.size(totalSize) }) : t("admin:footer.noSize")}</span>
      </footer>

      <NewProjectDialog open={dialogOpen === "newProject"} onClose={close} />
      <SettingsPanel open={dialogOpen === "settings"} onClose={close} />
      <IdentityDialog open={dialogOpen === "identity"} onClose={close} />
      <HelpSupportDialog open={dialogOpen === "help"} onClose={close} />
      <AboutDialog open={dialogOpen === "about"} onClose={close} onUpdate={() => setDialog("update")} />
      <HardwareNoticeDialog open={dialogOpen === "hardware"} capability={capability} onClose={close} />
      <UpdateDialog open={dialogOpen === "update"} update={availableUpdate} onClose={close} />
      <AddTagDialog entry={tagTarget} onClose={() => setTagTarget(null)} />
      <PackageExportDialog entry={exportTarget} onClose={() => setExportTarget(null)} />
      <PackageImportDialog packagePath={importing?.path ?? ""} summary={importing?.summary ?? null} onClose={() => setImporting(null)} />
    </div>
  );
}
