// The column import dialog (GCP variant) on the real bridge; the layout it
// hands over is shown for the test.
import { useState } from "react";
import { ColumnImportDialog } from "../../src/columnImport/ColumnImportDialog";
import { GCP_VARIANT } from "../../src/columnImport/model";
import { mountPage, Record } from "./fixtureProject";

function Page() {
  const [handed, setHanded] = useState<unknown>(undefined);
  return (
    <>
      <ColumnImportDialog
        visible
        variant={GCP_VARIANT}
        onCancel={() => undefined}
        onImport={(config, filePath, statistics) => setHanded({ config, filePath, statistics })}
      />
      <Record testId="handed-over" value={handed} />
    </>
  );
}

void mountPage(() => <Page />);
