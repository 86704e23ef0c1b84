// The real bridge client, published for the browser tests to drive.
import * as bridge from "../../src/platform/bridge";
import * as plugins from "../../src/platform/plugins";

declare global {
  interface Window {
    corvaneClient?: { bridge: typeof bridge; plugins: typeof plugins };
  }
}

window.corvaneClient = { bridge, plugins };
document.getElementById("root")!.textContent = "client ready";
