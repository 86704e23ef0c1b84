// Settings for every unit test. The suite runs beside the native tests on a
// loaded machine, where the toolkit's components can take seconds to render
// under jsdom: waiting for an element may take up to ten seconds before it
// counts as missing.
import { configure } from "@testing-library/react";

configure({ asyncUtilTimeout: 10_000 });
