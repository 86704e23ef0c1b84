// The segment viewer on the real bridge: opens the project whose store file
// is named by ?project= and shows the viewer on ?segment= (and ?camera=).
import "../../src/theme/global.css";
import { App, ConfigProvider } from "antd";
import { createRoot } from "react-dom/client";
import { I18nextProvider } from "react-i18next";
import { CentralEventHandler } from "../../src/app/CentralEventHandler";
import { useFeedback } from "../../src/app/AppRoot";
import { initI18n } from "../../src/i18n";
import { SegmentViewer } from "../../src/inspection/segmentViewer/SegmentViewer";
import { openProjectStore } from "../../src/state/persistence";
import { ProjectListEntry } from "../../src/state/schemas/app";
import { useAppStore } from "../../src/state/store";
import { corvaneTheme } from "../../src/theme/theme";

const i18n = initI18n();
const params = new URLSearchParams(location.search);

function Viewer() {
  const feedback = useFeedback();
  const segments = useAppStore((state) => state.loadedProject.chunkList);
  const camera = params.get("camera");
  return (
    <CentralEventHandler feedback={feedback}>
      <SegmentViewer
        visible
        onClose={() => undefined}
        segments={segments}
        initialSegmentId={params.get("segment")}
        initialCameraId={camera === null ? null : Number(camera)}
        feedback={feedback}
      />
    </CentralEventHandler>
  );
}

async function start() {
  const id = params.get("project") ?? "";
  const entry = ProjectListEntry.parse({
    projectLoaded: true,
    projectName: id,
    projectId: id,
    projectRootPath: "/",
    projectCreateUnixTimestamp: 0,
    projectLastModifiedUnixTimestamp: 0,
  });
  const opened = await openProjectStore(entry);
  if (!opened.ok) throw new Error(opened.reason);
  useAppStore.setState({ loadedProject: opened.project, loadedProjectStore: opened.handle });
  createRoot(document.getElementById("root")!).render(
    <I18nextProvider i18n={i18n}>
      <ConfigProvider theme={corvaneTheme("en")}>
        <App>
          <Viewer />
        </App>
      </ConfigProvider>
    </I18nextProvider>,
  );
}

start().catch((reason) => {
  document.getElementById("root")!.textContent = `failed: ${String(reason)}`;
});
