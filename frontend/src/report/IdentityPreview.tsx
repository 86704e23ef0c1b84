// The report identity as the title page prints it.
import { useTranslation } from "react-i18next";
import type { ReportBranding } from "../state/schemas/app";
import { palette } from "../theme/palette";
import { addressLines } from "./report";

export function IdentityPreview({ company }: { company: ReportBranding["company"] }) {
  const { t } = useTranslation();
  const lines = addressLines(company);
  const contact = [company.email, company.web, company.vatId].filter((value): value is string => !!value);
  const empty = company.name === "" && lines.length === 0;
  return (
    <div data-testid="identity-preview" style={{ background: "#FFFFFF", border: `1px solid ${palette.line}`, padding: 16 }}>
      {empty ? (
        <div style={{ color: palette.textLo }}>{t("report:profile.previewEmpty")}</div>
      ) : (
        <div style={{ display: "flex", justifyContent: "space-between", gap: 16 }}>
          <div>
            <strong>{company.name}</strong>
            {lines.map((line, i) => (
              <div key={i}>{line}</div>
            ))}
          </div>
          <div style={{ textAlign: "right" }}>
            {contact.map((line, i) => (
              <div key={i}>{line}</div>
            ))}
          </div>
        </div>
      )}
      <div style={{ borderTop: `1px solid ${palette.line}`, marginTop: 12, paddingTop: 6, color: palette.textLo }}>
        {t("widgets:logo.name")}
      </div>
    </div>
  );
}
