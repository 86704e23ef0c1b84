// Number, size, date and list formats of the interface's texts. Numbers
// follow the en-US conventions whatever the interface language; a value
// that is not a finite number shows as "—".
export const MISSING = "—";

const numberFormats = new Map<string, Intl.NumberFormat>();

// One formatter per distinct option set, made on first use.
function numberFormat(options: Intl.NumberFormatOptions): Intl.NumberFormat {
  const key = JSON.stringify(options);
  let format = numberFormats.get(key);
  if (!format) numberFormats.set(key, (format = new Intl.NumberFormat("en-US", options)));
  return format;
}

function formatNumber(value: unknown, options: Intl.NumberFormatOptions): string {
  return typeof value === "number" && Number.isFinite(value) ? numberFormat(options).format(value) : MISSING;
}

const SIZE_UNITS = ["B", "KB", "MB", "GB", "TB"];

const pad = (value: number) => String(value).padStart(2, "0");

export interface DateTimeOptions {
  seconds?: boolean;
  // Appends " UTC±hh:mm": the local offset, or +00:00 with `utc`, which
  // also writes the date and time in UTC.
  zone?: boolean;
  utc?: boolean;
}

function parts(value: Date, utc: boolean) {
  return utc
    ? { y: value.getUTCFullYear(), mo: value.getUTCMonth() + 1, d: value.getUTCDate(), h: value.getUTCHours(), mi: value.getUTCMinutes(), s: value.getUTCSeconds() }
    : { y: value.getFullYear(), mo: value.getMonth() + 1, d: value.getDate(), h: value.getHours(), mi: value.getMinutes(), s: value.getSeconds() };
}

function validDate(value: Date | number | string): Date | undefined {
  const date = value instanceof Date ? value : new Date(value);
  return Number.isFinite(date.getTime()) ? date : undefined;
}

const listFormats = new Map<string, Intl.ListFormat>();

export const formats = {
  integer: (value: unknown) => formatNumber(value, { maximumFractionDigits: 0 }),
  fixed: (value: unknown, digits: number) =>
    formatNumber(value, { minimumFractionDigits: digits, maximumFractionDigits: digits }),
  upTo: (value: unknown, digits: number) => formatNumber(value, { maximumFractionDigits: digits }),
  fixedUngrouped: (value: unknown, digits: number) =>
    formatNumber(value, { minimumFractionDigits: digits, maximumFractionDigits: digits, useGrouping: false }),
  percent: (value: unknown, digits: number) => {
    const text = formats.fixed(value, digits);
    return text === MISSING ? MISSING : `${text}%`;
  },

  // Bytes in decimal units: 0 decimals for bytes and from 100 on, 1 from
  // 10, else 2.
  size: (bytes: unknown) => {
    if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes < 0) return MISSING;
    let value = bytes;
    let unit = 0;
    while (value >= 1000 && unit < SIZE_UNITS.length - 1) {
      value /= 1000;
      unit++;
    }
    const digits = unit === 0 || value >= 100 ? 0 : value >= 10 ? 1 : 2;
    return `${formats.fixed(value, digits)} ${SIZE_UNITS[unit]}`;
  },

  // Local day/month/year, as 05/03/2024.
  date: (value: Date | number | string) => {
    const date = validDate(value);
    if (!date) return MISSING;
    const p = parts(date, false);
    return `${pad(p.d)}/${pad(p.mo)}/${p.y}`;
  },

  // Local hours:minutes:seconds.
  time: (value: Date | number | string) => {
    const date = validDate(value);
    if (!date) return MISSING;
    const p = parts(date, false);
    return `${pad(p.h)}:${pad(p.mi)}:${pad(p.s)}`;
  },

  dateTime: (value: Date | number | string, options: DateTimeOptions = {}) => {
    const date = validDate(value);
    if (!date) return MISSING;
    const utc = options.utc ?? false;
    const p = parts(date, utc);
    let text = `${pad(p.d)}/${pad(p.mo)}/${p.y} ${pad(p.h)}:${pad(p.mi)}`;
    if (options.seconds) text += `:${pad(p.s)}`;
    if (options.zone || utc) {
      const offset = utc ? 0 : -date.getTimezoneOffset();
      const sign = offset < 0 ? "-" : "+";
      const minutes = Math.abs(offset);
      text += ` UTC${sign}${pad(Math.floor(minutes / 60))}:${pad(minutes % 60)}`;
    }
    return text;
  },

  // The language's long conjunction list; "en-XA" lists as English.
  list: (items: readonly string[], language: string) => {
    const tag = language === "en-XA" ? "en" : language;
    let format = listFormats.get(tag);
    if (!format) listFormats.set(tag, (format = new Intl.ListFormat(tag, { style: "long", type: "conjunction" })));
    return format.format(items);
  },
};
