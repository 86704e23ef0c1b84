import { formats } from "./formats";

describe("formats", () => {
  it.each([
    ["integer", formats.integer(1234), "1,234"],
    ["integer rounds", formats.integer(1234.56789), "1,235"],
    ["upTo(3)", formats.upTo(1234.56789, 3), "1,234.568"],
    ["upTo(3) of an integer", formats.upTo(1234, 3), "1,234"],
    ["fixed(2)", formats.fixed(1234.5, 2), "1,234.50"],
    ["fixedUngrouped(1)", formats.fixedUngrouped(1234.56, 1), "1234.6"],
    ["percent(1)", formats.percent(12.345, 1), "12.3%"],
    ["NaN", formats.integer(Number.NaN), "—"],
    ["Infinity", formats.fixed(Number.POSITIVE_INFINITY, 2), "—"],
    ["a percentage of NaN", formats.percent(Number.NaN, 1), "—"],
    ["something other than a number", formats.integer("12"), "—"],
  ])("%s", (_, text, expected) => {
    expect(text).toBe(expected);
  });

  it.each([
    [999, "999 B"],
    [1500, "1.50 KB"],
    [15000, "15.0 KB"],
    [150000, "150 KB"],
    [2.5e12, "2.50 TB"],
    [4.2e15, "4,200 TB"],
    [0, "0 B"],
    [-1, "—"],
  ])("size of %d bytes is %j", (bytes, text) => {
    expect(formats.size(bytes)).toBe(text);
  });

  // 5 March 2024 09:07:03 local time.
  const local = new Date(2024, 2, 5, 9, 7, 3);
  const offset = -local.getTimezoneOffset();
  const zone = `UTC${offset < 0 ? "-" : "+"}${String(Math.floor(Math.abs(offset) / 60)).padStart(2, "0")}:${String(Math.abs(offset) % 60).padStart(2, "0")}`;
  const utc = new Date(Date.UTC(2024, 11, 31, 23, 59, 58));

  it.each([
    ["date", formats.date(local), "05/03/2024"],
    ["time", formats.time(local), "09:07:03"],
    ["date-time", formats.dateTime(local), "05/03/2024 09:07"],
    ["date-time with seconds", formats.dateTime(local, { seconds: true }), "05/03/2024 09:07:03"],
    ["date-time with the local offset", formats.dateTime(local, { zone: true }), `05/03/2024 09:07 ${zone}`],
    ["date-time in UTC", formats.dateTime(utc, { utc: true, seconds: true }), "31/12/2024 23:59:58 UTC+00:00"],
    ["an invalid date", formats.date(new Date(Number.NaN)), "—"],
  ])("%s", (_, text, expected) => {
    expect(text).toBe(expected);
  });

  it.each([
    ["en", "a, b, and c"],
    ["en-XA", "a, b, and c"],
    ["de", "a, b und c"],
    ["ja", "a、b、c"],
  ])("lists in %s", (language, text) => {
    expect(formats.list(["a", "b", "c"], language)).toBe(text);
  });
});
