// The UI toolkit's theme: the palette, the font stacks and the sizes of
// controls, and the document-wide properties that the style sheets read.
import type { ThemeConfig } from "antd";
import { monoStack, sansStack } from "./fontStacks";
import { applyPaletteProperties, palette } from "./palette";

export function corvaneTheme(language?: string): ThemeConfig {
  return {
    token: {
      colorPrimary: palette.cyan,
      colorLink: palette.cyanDeep,
      colorBgBase: palette.ink0,
      colorBgLayout: palette.ink0,
      colorBgContainer: palette.ink1,
      colorBgElevated: palette.ink1,
      colorBorder: palette.line,
      colorBorderSecondary: palette.line,
      colorText: palette.textHi,
      colorTextSecondary: palette.textMid,
      colorTextTertiary: palette.textLo,
      colorTextQuaternary: palette.textDim,
      colorSuccess: palette.green,
      colorWarning: palette.amber,
      colorError: palette.red,
      fontFamily: sansStack(language),
      fontFamilyCode: monoStack(language),
      borderRadius: 6,
      borderRadiusLG: 8,
      borderRadiusSM: 4,
      controlHeight: 36,
      controlHeightLG: 42,
      fontSize: 13,
      zIndexPopupBase: 1000,
    },
    components: {
      Button: { fontWeight: 500, defaultBorderColor: palette.line, defaultColor: palette.textHi },
      Input: { activeBorderColor: palette.cyan, hoverBorderColor: palette.cyanDeep },
      Modal: { titleFontSize: 16 },
      Notification: { zIndexPopup: 1300 },
      Message: { zIndexPopup: 1300 },
      Tooltip: { zIndexPopup: 1300 },
      Card: { colorBorderSecondary: palette.line },
      Table: { headerBg: palette.ink2, headerColor: palette.textLo, borderColor: palette.line },
      List: { colorSplit: palette.line },
      Drawer: { colorBgElevated: palette.ink1 },
    },
  };
}

// Sets the palette's and the font stacks' custom properties on the root
// element.
export function applyDocumentTheme(language?: string): void {
  const root = document.documentElement;
  applyPaletteProperties(root);
  root.style.setProperty("--corv-font-sans", sansStack(language));
  root.style.setProperty("--corv-font-mono", monoStack(language));
}
