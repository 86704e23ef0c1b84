// Browser-test pages over a fixture project: opens the project whose store
// file is named by ?project= and renders a page inside the application's
// providers and central event handler.
import "../../src/theme/global.css";
import { App, ConfigProvider } from "antd";
import type { ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { I18nextProvider } from "react-i18next";
import { useFeedback } from "../../src/app/AppRoot";
import { CentralEventHandler } from "../../src/app/CentralEventHandler";
import type { Feedback } from "../../src/app/feedback";
import { initI18n } from "../../src/i18n";
import { openProjectStore } from "../../src/state/persistence";
import { ProjectListEntry } from "../../src/state/schemas/app";
import { useAppStore } from "../../src/state/store";
import { corvaneTheme } from "../../src/theme/theme";

export const params = new URLSearchParams(location.search);

function WithFeedback({ render }: { render: (feedback: Feedback) => ReactNode }) {
  const feedback = useFeedback();
  return <CentralEventHandler feedback={feedback}>{render(feedback)}</CentralEventHandler>;
}

export async function mountPage(render: (feedback: Feedback) => ReactNode, rootPath = "/"): Promise<void> {
  const i18n = initI18n();
  const id = params.get("project");
  if (id) {
    const entry = ProjectListEntry.parse({
      projectLoaded: true,
      projectName: id,
      projectId: id,
      projectRootPath: rootPath,
      projectCreateUnixTimestamp: 0,
      projectLastModifiedUnixTimestamp: 0,
    });
    const opened = await openProjectStore(entry);
    if (!opened.ok) throw new Error(opened.reason);
    useAppStore.setState({ loadedProject: opened.project, loadedProjectStore: opened.handle });
  }
  createRoot(document.getElementById("root")!).render(
    <I18nextProvider i18n={i18n}>
      <ConfigProvider theme={corvaneTheme("en")}>
        <App>
          <WithFeedback render={render} />
        </App>
      </ConfigProvider>
    </I18nextProvider>,
  );
}

// What a page hands over or receives, as JSON for the test to read.
export function Record({ testId, value }: { testId: string; value: unknown }) {
  return value === undefined ? null : <pre data-testid={testId}>{JSON.stringify(value)}</pre>;
}
