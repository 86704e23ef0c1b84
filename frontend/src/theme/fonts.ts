// The fonts that ship with the application, each limited to its script's
// character ranges and shown with swap display. npm has no IBM Plex Sans SC
// or TC, so Noto Sans SC and TC stand in for the Chinese members.
import "@fontsource-variable/ibm-plex-sans/wdth.css";
import "@fontsource-variable/ibm-plex-sans/wdth-italic.css";
import "@fontsource/ibm-plex-mono/100.css";
import "@fontsource/ibm-plex-mono/100-italic.css";
import "@fontsource/ibm-plex-mono/200.css";
import "@fontsource/ibm-plex-mono/200-italic.css";
import "@fontsource/ibm-plex-mono/300.css";
import "@fontsource/ibm-plex-mono/300-italic.css";
import "@fontsource/ibm-plex-mono/400.css";
import "@fontsource/ibm-plex-mono/400-italic.css";
import "@fontsource/ibm-plex-mono/500.css";
import "@fontsource/ibm-plex-mono/500-italic.css";
import "@fontsource/ibm-plex-mono/600.css";
import "@fontsource/ibm-plex-mono/600-italic.css";
import "@fontsource/ibm-plex-mono/700.css";
import "@fontsource/ibm-plex-mono/700-italic.css";
import "@fontsource/ibm-plex-sans-jp/400.css";
import "@fontsource/ibm-plex-sans-jp/500.css";
import "@fontsource/ibm-plex-sans-kr/400.css";
import "@fontsource/ibm-plex-sans-kr/500.css";
import "@fontsource/noto-sans-sc/400.css";
import "@fontsource/noto-sans-sc/500.css";
import "@fontsource/noto-sans-tc/400.css";
import "@fontsource/noto-sans-tc/500.css";

export { fontFamilies, monoStack, sansStack } from "./fontStacks";
