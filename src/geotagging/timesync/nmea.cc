/*
 * Turns a stream of NMEA sentences into position fixes with full UTC timestamps, and attaches
 * error estimates and velocities to them. Bytes pass through LineSplitter to Reader::Line, which
 * verifies each sentence, splits its fields and picks a handler by sentence type. The handlers
 * share a current date and the previous time of day, so sentences must arrive in log order. Fixes
 * and GST records read before a date is known are set aside without one. Reader::Finish dates
 * them, matches the GST and velocity records to the fixes by time and gives the log away, so it
 * runs once, after the splitter has flushed its last line.
 */
#include "src/geotagging/timesync/nmea.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <system_error>

#include "src/common/log.h"
#include "src/common/two_digits.h"

namespace corvane::geotagging::timesync::nmea {
namespace {

using std::chrono::days;
using std::chrono::sys_days;

// One knot is 1852 m per hour: 1852 / 3600 = 0.514444 m/s, so 10 knots become 5.14444 m/s.
constexpr double kKnotsToMetresPerSecond = 0.514444;
constexpr std::size_t kReadBufferBytes = 8192;

// Stays at the maximum instead of wrapping to 0.
void Increment(std::uint64_t& counter) {
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

// ---- Text ----

// Decodes one UTF-8 sequence at `text[i]`; gives its length and code point,
// or length 0 when the bytes there are not UTF-8 (overlong forms,
// surrogates and values past U+10FFFF included).
std::size_t DecodeUtf8(std::string_view text, std::size_t i, char32_t& code) {
  // Plain char may be signed; without the cast a byte such as 0xC3 could turn negative and miss
  // every range test below.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  char32_t min = 0;
  if (lead < 0x80) {
    code = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    // Bytes 0x80 to 0xC1 match no branch: they are continuation bytes, or leads that could only
    // begin an overlong form. `min` is the smallest code point that needs the chosen length.
    length = 2, code = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Needs i < text.size(), which keeps the subtraction from wrapping; a sequence cut off by the
  // end of the text is refused before its bytes are read.
  if (text.size() - i < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes (0x03 << 6) | 0x29 =
    // 0xE9.
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // The `min` test catches overlong forms that passed the lead byte: E0 80 AF decodes to 0x2F,
  // below 0x800.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

bool IsUtf8(std::string_view text) {
  char32_t code = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = DecodeUtf8(text, i, code);
    // Also keeps the loop finite, as a length of 0 would never advance `i`.
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// Unicode's White_Space property.
bool IsWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Trims Unicode white space from both ends of valid UTF-8 text.
std::string_view TrimWhiteSpace(std::string_view text) {
  char32_t code = 0;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t length = DecodeUtf8(text, begin, code);
    if (length == 0 || !IsWhiteSpace(code)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Steps back over continuation bytes to a possible lead byte, so a trailing E3 80 80 (U+3000)
    // is tested as one character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // The decoded sequence must reach exactly to `end`; stray bytes in text that is not UTF-8 stop
    // the trimming instead of being cut in half.
    if (DecodeUtf8(text, start, code) != end - start || !IsWhiteSpace(code)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// The fields are views into `body`, which must outlive them. Empty fields are kept so that indices
// hold: "A,,B" gives three. An empty body gives one empty field, so fields[0] exists for any
// input.
std::vector<std::string_view> SplitFields(std::string_view body) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = body.find(',', start);
    if (comma == std::string_view::npos) {
      fields.push_back(body.substr(start));
      return fields;
    }
    fields.push_back(body.substr(start, comma - start));
    start = comma + 1;
  }
}

// ---- Numbers ----

// A decimal floating-point number filling the whole text, with an optional
// leading "+" or "-"; "inf" and "nan" read as such (callers test finiteness).
std::optional<double> ParseDouble(std::string_view text) {
  // std::from_chars takes no leading "+", so it is removed here; the second test then stops "+-5"
  // from being read as −5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing characters ("12.5x") and values out of range for a double both give nothing.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Digits with an optional leading "+" (or "-" when `allow_minus`), as an
// integer of type T.
template <typename T>
std::optional<T> ParseInteger(std::string_view text, bool allow_minus) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  } else if (!allow_minus && !text.empty() && text.front() == '-') {
    return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value that does not fit T is an error, not a wrap: "256" as std::uint8_t gives nothing.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// GGA quality and satellites: 0 to 255.
std::optional<std::uint8_t> ParseSmallUnsigned(std::string_view text) {
  return ParseInteger<std::uint8_t>(text, false);
}

// Two characters: "dd" or "+d".
std::optional<unsigned> ParseTwoCharUnsigned(std::string_view text) {
  return ParseInteger<unsigned>(text, false);
}

std::optional<sys_days> CivilDate(long long year, unsigned month, unsigned day) {
  // Tested before the chrono types are built, because those store narrower values and a large
  // month or day could otherwise change into a valid one.
  if (year < -32767 || year > 32767 || month > 12 || day > 31) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(year)},
                                         std::chrono::month{month}, std::chrono::day{day}};
  // Catches days the month does not have, such as 30 February, and month or day 0.
  if (!date.ok()) return std::nullopt;
  return sys_days{date};
}

std::optional<double> FieldCourse(const std::vector<std::string_view>& fields, std::size_t i) {
  const std::optional<double> course = optional_number(fields, i);
  // Both ends are allowed, and 360 is kept as it is rather than folded to 0.
  if (course && *course >= 0.0 && *course <= 360.0) return course;
  return std::nullopt;
}

std::optional<double> FieldKnots(const std::vector<std::string_view>& fields, std::size_t i) {
  const std::optional<double> knots = optional_number(fields, i);
  if (!knots) return std::nullopt;
  return *knots * kKnotsToMetresPerSecond;
}

// Signed distance a − b in nanoseconds, saturated for dates days apart.
std::int64_t DifferenceNs(const UtcTimestamp& a, const UtcTimestamp& b) {
  const std::int64_t day_difference = (a.date - b.date).count();
  // Within two days the result stays below 2.6e14 ns and cannot overflow. The lower limit is min()
  // + 1, so both saturated values have the same magnitude.
  if (day_difference > 2) return std::numeric_limits<std::int64_t>::max();
  if (day_difference < -2) return std::numeric_limits<std::int64_t>::min() + 1;
  return (day_difference * 86400 + (static_cast<std::int64_t>(a.second_of_day) -
                                    static_cast<std::int64_t>(b.second_of_day))) *
             1'000'000'000 +
         (static_cast<std::int64_t>(a.nanoseconds) - static_cast<std::int64_t>(b.nanoseconds));
}

std::uint64_t AbsNs(std::int64_t ns) {
  // Adding 1 before negating avoids overflow at the most negative value: −5 gives −(−4) + 1 = 5.
  return ns < 0 ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
}

// ---- Reading state ----

struct GstSample {
  UtcTimestamp timestamp;
  double horizontal_sigma = 0.0;
  double vertical_sigma = 0.0;
};
// A GST record read before any date was known; Finish turns it into a GstSample.
struct DatelessGst {
  double time_of_day = 0.0;
  double horizontal_sigma = 0.0;
  double vertical_sigma = 0.0;
};
// Comes from an RMC sentence, with at least one of speed and course present.
struct VelocitySample {
  UtcTimestamp timestamp;
  std::optional<double> speed;
  std::optional<double> course;
};

// Attaches to each fix the nearest record within the tolerance (at equal
// distance the later one). `records` is sorted by timestamp.
template <typename Record, typename Attach>
void MatchNearest(std::vector<NmeaFix>& fixes, const std::vector<Record>& records,
                  std::int64_t tolerance_ms, Attach attach) {
  const std::uint64_t tolerance_ns = static_cast<std::uint64_t>(tolerance_ms) * 1'000'000;
  for (NmeaFix& fix : fixes) {
    // Finds the first record not before the fix, so the nearest one is either that record or its
    // predecessor. One record may serve several fixes.
    const auto it = std::lower_bound(
        records.begin(), records.end(), fix.timestamp,
        [](const Record& record, const UtcTimestamp& t) { return record.timestamp < t; });
    const std::size_t index = static_cast<std::size_t>(it - records.begin());
    const Record* best = nullptr;
    // Starting at the tolerance and comparing with <= makes the limit inclusive and lets the later
    // candidate win a tie: for a fix at 10.0 s and records at 9.9 s and 10.1 s, the one at 10.1 s
    // is taken.
    std::uint64_t best_distance = tolerance_ns;
    for (std::size_t candidate : {index - 1, index}) {
      if (candidate >= records.size()) continue;  // index − 1 wraps when index is 0
      const std::uint64_t distance = AbsNs(DifferenceNs(records[candidate].timestamp, fix.timestamp));
      if (distance <= best_distance) {
        best = &records[candidate];
        best_distance = distance;
      }
    }
    if (best != nullptr) attach(fix, *best);
  }
}

// The stable sort keeps records with equal timestamps in log order, so MatchNearest takes the one
// read first among them.
template <typename Record>
void SortByTimestamp(std::vector<Record>& records) {
  std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
    return a.timestamp < b.timestamp;
  });
}

// The reader's state over one log, fed one line at a time.
class Reader {
 public:
  void Line(std::string_view line, bool overlong) {
    Increment(log_.lines);
    // Overlong lines and lines that are not UTF-8 are counted together with real checksum
    // failures; blank lines count only as lines.
    if (overlong || !IsUtf8(line)) {
      Increment(log_.checksum_failures);
      return;
    }
    const std::string_view trimmed = TrimWhiteSpace(line);
    if (trimmed.empty()) return;
    const std::optional<std::string_view> body = sentence_body(trimmed);
    if (!body) {
      Increment(log_.checksum_failures);
      return;
    }
    const std::vector<std::string_view> fields = SplitFields(*body);
    // A two-letter talker and a three-letter type make five characters; anything shorter is passed
    // over without being counted as an error.
    if (fields[0].size() < 5) return;
    // Only the type decides, so "GPGGA" and "GNGGA" reach the same handler.
    const std::string_view type = fields[0].substr(fields[0].size() - 3);
    if (type == "GGA") {
      Gga(fields);
    } else if (type == "RMC") {
      Rmc(fields);
    } else if (type == "ZDA") {
      Zda(fields);
    } else if (type == "GST") {
      Gst(fields);
    } else if (type == "VTG") {
      Vtg(fields);
    }
  }

  std::expected<NmeaLog, common::GeoDataError> Finish() {
    log_.date_resolved = date_.has_value();
    // With no date in the whole log, days are counted from the epoch day of sys_days;
    // date_resolved tells the caller that they are not real.
    const sys_days end_date = date_.value_or(sys_days{});
    // The backward walk starts from the first dated fix's own date, so that
    // fixes before it stay in its day even when a roll-over or a later date
    // moved the current date on.
    sys_days start_date = end_date;
    double anchor = -std::numeric_limits<double>::infinity();
    if (!dated_fixes_.empty()) {
      const UtcTimestamp& first = dated_fixes_.front().timestamp;
      start_date = first.date;
      // The time of day cut to whole milliseconds: 3600 s and 250,000,000 ns give 3600250 / 1000 =
      // 3600.25.
      anchor = static_cast<double>(static_cast<std::int64_t>(first.second_of_day) * 1000 +
                                   first.nanoseconds / 1'000'000) /
               1000.0;
    } else {
      // Without a dated fix the anchor is the latest time of day in either list. The last entry of
      // each list then cannot lie above it and keeps the start date, and both lists count their
      // days from the same point.
      for (const DatelessFix& fix : dateless_fixes_) {
        if (!std::isnan(fix.time_of_day)) anchor = std::max(anchor, fix.time_of_day);
      }
      for (const DatelessGst& gst : dateless_gst_) {
        if (!std::isnan(gst.time_of_day)) anchor = std::max(anchor, gst.time_of_day);
      }
    }

    std::vector<double> times;
    times.reserve(dateless_fixes_.size());
    for (const DatelessFix& fix : dateless_fixes_) times.push_back(fix.time_of_day);
    const std::vector<sys_days> fix_dates = backfill_dates(times, start_date, anchor);
    log_.fixes.reserve(dateless_fixes_.size() + dated_fixes_.size());
    // A date once set is never cleared, so the dateless fixes were all read before the dated ones;
    // putting them first keeps log order.
    for (std::size_t i = 0; i < dateless_fixes_.size(); ++i) {
      NmeaFix fix = std::move(dateless_fixes_[i].fix);
      fix.timestamp = UtcTimestamp::FromTimeOfDay(fix_dates[i], dateless_fixes_[i].time_of_day);
      log_.fixes.push_back(std::move(fix));
    }
    for (NmeaFix& fix : dated_fixes_) log_.fixes.push_back(std::move(fix));

    times.clear();
    for (const DatelessGst& gst : dateless_gst_) times.push_back(gst.time_of_day);
    const std::vector<sys_days> gst_dates = backfill_dates(times, start_date, anchor);
    for (std::size_t i = 0; i < dateless_gst_.size(); ++i) {
      // These are appended behind later, already dated records, which is why gst_ has to be sorted
      // before matching.
      gst_.push_back({UtcTimestamp::FromTimeOfDay(gst_dates[i], dateless_gst_[i].time_of_day),
                      dateless_gst_[i].horizontal_sigma, dateless_gst_[i].vertical_sigma});
    }

    if (!log_.fixes.empty() && (!gst_.empty() || !velocities_.empty())) {
      // Needs the final timestamps, so it must follow the dating of the dateless fixes.
      const std::int64_t tolerance = MatchingToleranceMs(log_.fixes);
      if (!gst_.empty()) {
        SortByTimestamp(gst_);
        MatchNearest(log_.fixes, gst_, tolerance, [&](NmeaFix& fix, const GstSample& gst) {
          // A sigma of 0 stands for a blank or zero field and leaves the fix as it is; the record
          // still counts as matched.
          if (gst.horizontal_sigma > 0.0) fix.horizontal_sigma = gst.horizontal_sigma;
          if (gst.vertical_sigma > 0.0) fix.vertical_sigma = gst.vertical_sigma;
          Increment(log_.gst_matched);
        });
      }
      if (!velocities_.empty()) {
        SortByTimestamp(velocities_);
        MatchNearest(log_.fixes, velocities_, tolerance,
                     [&](NmeaFix& fix, const VelocitySample& velocity) {
                       // A speed already set from a VTG sentence wins, and the course then stays
                       // with it, so the two are not mixed from different sentences. The match is
                       // counted either way.
                       if (!fix.speed) {
                         fix.speed = velocity.speed;
                         fix.course = velocity.course;
                       }
                       Increment(log_.velocity_matched);
                     });
      }
    }

    if (log_.fixes.empty()) {
      return std::unexpected(
          common::GeoDataError::InsufficientData("NMEA file contained no usable GGA fixes"));
    }
    log::Info(kLogTarget,
              "timesync/nmea: {} lines, {} GGA seen -> {} fixes ({} invalid quality, {} "
              "malformed, {} checksum failures)",
              log_.lines, log_.gga_seen, log_.fixes.size(), log_.invalid_quality,
              log_.malformed, log_.checksum_failures);
    log::Info(kLogTarget,
              "timesync/nmea: geoid separation on {}/{} fixes, GST sigmas on {}, Doppler "
              "velocity on {}, {} midnight rollovers, date {}",
              log_.with_geoid_separation, log_.fixes.size(), log_.gst_matched,
              log_.velocity_matched, log_.rollovers,
              log_.date_resolved ? "resolved" : "UNRESOLVED (no RMC/ZDA)");
    // log_ is a member, so without the move the whole fix list would be copied.
    return std::move(log_);
  }

 private:
  // Half the median gap between fixes, but at least 100 ms. Fixes 1000 ms apart give 500; fixes
  // 100 ms apart would give 50 and are raised to 100.
  static std::int64_t MatchingToleranceMs(const std::vector<NmeaFix>& fixes) {
    std::vector<std::int64_t> intervals = fix_intervals_ms(fixes);
    // There is no gap to measure for a single fix, or when all fixes share one timestamp.
    if (intervals.empty()) return 500;
    std::sort(intervals.begin(), intervals.end());
    return std::max<std::int64_t>(100, intervals[intervals.size() / 2] / 2);
  }

  // A time of day far below the previous one means a midnight has passed.
  void RolloverTest(double time_of_day) {
    // Half a day separates a midnight from small disorder: 86399 followed by 1 is a roll-over, 5.0
    // followed by 4.8 is not.
    if (previous_time_ && time_of_day < *previous_time_ - 43200.0) {
      Increment(log_.rollovers);
      // While no date is known the roll-over is only counted; backfill_dates finds the day change
      // again from the times.
      if (date_) *date_ += days{1};
    }
    // Updated by every timed record that gets here, whatever its type, so one midnight is counted
    // once, by the first sentence after it.
    previous_time_ = time_of_day;
  }

  void Gga(const std::vector<std::string_view>& fields) {
    Increment(log_.gga_seen);
    GgaResult result = parse_gga(fields);
    if (std::holds_alternative<GgaMalformed>(result)) {
      Increment(log_.malformed);
      return;
    }
    if (std::holds_alternative<GgaRejected>(result)) {
      Increment(log_.invalid_quality);
      return;
    }
    DatelessFix& fix = std::get<DatelessFix>(result);
    // Must run before date_ is read below, so that the first fix after midnight gets the new day.
    RolloverTest(fix.time_of_day);
    if (fix.fix.geoid_separation) Increment(log_.with_geoid_separation);
    if (date_) {
      fix.fix.timestamp = UtcTimestamp::FromTimeOfDay(*date_, fix.time_of_day);
      dated_fixes_.push_back(std::move(fix.fix));
    } else {
      dateless_fixes_.push_back(std::move(fix));
    }
  }

  void Rmc(const std::vector<std::string_view>& fields) {
    const std::optional<RmcRecord> rmc = parse_rmc(fields);
    if (!rmc) return;
    // Runs before the sentence's own date is stored. In the other order, a first sentence after
    // midnight that already carries the new date would have a further day added to it.
    RolloverTest(rmc->time_of_day);
    // A sentence without a usable date leaves the current one in force.
    if (rmc->date) date_ = rmc->date;
    // Velocities have no dateless list: those read before the first date are dropped.
    if (date_ && (rmc->speed || rmc->course)) {
      velocities_.push_back(
          {UtcTimestamp::FromTimeOfDay(*date_, rmc->time_of_day), rmc->speed, rmc->course});
    }
  }

  void Zda(const std::vector<std::string_view>& fields) {
    const std::optional<ZdaRecord> zda = parse_zda(fields);
    // Without a date the sentence is ignored entirely, its time included.
    if (!zda || !zda->date) return;
    // Before the assignment for the same reason as in Rmc.
    RolloverTest(zda->time_of_day);
    date_ = zda->date;
  }

  void Gst(const std::vector<std::string_view>& fields) {
    const std::optional<GstRecord> gst = parse_gst(fields);
    if (!gst) return;
    RolloverTest(gst->time_of_day);
    if (date_) {
      gst_.push_back({UtcTimestamp::FromTimeOfDay(*date_, gst->time_of_day),
                      gst->horizontal_sigma, gst->vertical_sigma});
    } else {
      dateless_gst_.push_back({gst->time_of_day, gst->horizontal_sigma, gst->vertical_sigma});
    }
  }

  void Vtg(const std::vector<std::string_view>& fields) {
    const std::optional<VtgRecord> vtg = parse_vtg(fields);
    // VTG carries no time, so it belongs to the latest dated fix. It is ignored when there is none
    // yet or when that fix already has a speed.
    if (!vtg || dated_fixes_.empty() || dated_fixes_.back().speed) return;
    dated_fixes_.back().speed = vtg->speed;
    dated_fixes_.back().course = vtg->course;
  }

  NmeaLog log_;
  // The day given to the next record; empty until an RMC or ZDA sentence supplies one, then moved
  // on by RolloverTest.
  std::optional<sys_days> date_;
  // Seconds since midnight of the last timed record, shared by the GGA, RMC, ZDA and GST handlers.
  std::optional<double> previous_time_;
  std::vector<DatelessFix> dateless_fixes_;
  std::vector<NmeaFix> dated_fixes_;
  std::vector<GstSample> gst_;
  std::vector<DatelessGst> dateless_gst_;
  std::vector<VelocitySample> velocities_;
};

// Splits a byte stream into lines at "\n", dropping a "\r" before it. Keeps
// at most kMaxLineBytes of a line; a longer one is passed on as overlong.
class LineSplitter {
 public:
  // Reserves the most that Append ever keeps, so the buffer does not grow. The reader is held by
  // reference and must outlive the splitter.
  explicit LineSplitter(Reader& reader) : reader_(reader) { line_.reserve(kMaxLineBytes + 1); }

  // Chunks may end anywhere, even between "\r" and "\n": an unfinished line waits in line_ for the
  // next call.
  void Feed(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t newline = bytes.find('\n');
      Append(bytes.substr(0, newline));
      if (newline == std::string_view::npos) return;
      EndLine();
      bytes.remove_prefix(newline + 1);
    }
  }

  // The last line may lack its "\n".
  void Finish() {
    // Text that ends in "\n" leaves nothing pending and so adds no extra empty line.
    if (pending_) EndLine();
  }

 private:
  void Append(std::string_view part) {
    if (part.empty()) return;
    pending_ = true;
    // One byte beyond the limit is kept for a "\r" that the "\n" may drop.
    const std::size_t room = kMaxLineBytes + 1 - std::min(line_.size(), kMaxLineBytes + 1);
    // The excess is dropped, not stored, so memory stays bounded however long the line is; the
    // next "\n" still ends it.
    if (part.size() > room) {
      overlong_ = true;
      part = part.substr(0, room);
    }
    line_.append(part);
  }

  void EndLine() {
    std::string_view line = line_;
    // On an overlong line the last kept byte is not the end of the line, so a "\r" there is no
    // line ending.
    if (!line.empty() && line.back() == '\r' && !overlong_) line.remove_suffix(1);
    // kMaxLineBytes characters plus "\r" still pass, while one more character without a "\r" is
    // overlong. The view points into line_, so the reader must be done with it before the clear
    // below.
    reader_.Line(line, overlong_ || line.size() > kMaxLineBytes);
    line_.clear();
    overlong_ = false;
    pending_ = false;
  }

  Reader& reader_;
  std::string line_;
  bool overlong_ = false;
  bool pending_ = false;
};

// Falls back to EIO when errno is 0, so that a failure is never reported with a code meaning
// success.
std::error_code LastError() {
  return std::error_code(errno != 0 ? errno : EIO, std::generic_category());
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

// Gives the text between the start character and "*" as a view into `line`. A sentence without "*"
// is accepted unchecked.
std::optional<std::string_view> sentence_body(std::string_view line) {
  if (line.empty() || (line.front() != '$' && line.front() != '!')) return std::nullopt;
  const std::string_view body = line.substr(1);
  const std::size_t star = body.find('*');
  if (star == std::string_view::npos) return body;
  const std::string_view checksum = TrimWhiteSpace(body.substr(star + 1));
  if (checksum.size() < 2) return std::nullopt;
  unsigned expected = 0;
  // Only the first two characters after "*" are read, as hex digits in either case; the end test
  // refuses a pair such as "4G".
  const auto [end, error] = std::from_chars(checksum.data(), checksum.data() + 2, expected, 16);
  if (error != std::errc() || end != checksum.data() + 2) return std::nullopt;
  unsigned sum = 0;
  // The checksum is the XOR of all bytes between the start character and "*": "AB" gives 0x41 ^
  // 0x42 = 0x03, so "$AB*03" passes.
  for (const char c : body.substr(0, star)) sum ^= static_cast<unsigned char>(c);
  if (sum != expected) return std::nullopt;
  return body.substr(0, star);
}

// Reads "hhmmss" with an optional fraction as seconds since midnight; the length test makes the
// substr calls and the two-digit reads below valid.
std::optional<double> parse_time_of_day(std::string_view field) {
  if (field.size() < 6) return std::nullopt;
  const auto two_digits = [](std::string_view text) -> std::optional<int> {
    if (text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9') return std::nullopt;
    return (text[0] - '0') * 10 + (text[1] - '0');
  };
  const std::optional<int> hours = two_digits(field.substr(0, 2));
  const std::optional<int> minutes = two_digits(field.substr(2, 2));
  const std::string_view seconds_text = field.substr(4);
  if (!hours || !minutes || seconds_text.empty() || seconds_text[0] < '0' ||
      seconds_text[0] > '9') {
    return std::nullopt;
  }
  // Digits with an optional fraction: no sign, exponent, "inf" or "nan".
  double seconds = 0.0;
  const auto [end, error] = std::from_chars(
      seconds_text.data(), seconds_text.data() + seconds_text.size(), seconds,
      std::chars_format::fixed);
  if (error != std::errc() || end != seconds_text.data() + seconds_text.size()) {
    return std::nullopt;
  }
  // Seconds up to but not including 61 let a leap second through, so 23:59:60.5 gives 86400.5,
  // past the end of the day. The negated form would also refuse NaN.
  if (*hours >= 24 || *minutes >= 60 || !(seconds >= 0.0 && seconds < 61.0)) return std::nullopt;
  // "123456.5" gives 12 × 3600 + 34 × 60 + 56.5 = 45296.5.
  return *hours * 3600.0 + *minutes * 60.0 + seconds;
}

std::optional<double> parse_coordinate(std::string_view value, std::string_view hemisphere) {
  const std::optional<double> number = ParseDouble(value);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  // Degrees and minutes share one number, with the minutes in the last two integer digits:
  // 4807.038 splits into 48 and 7.038, and 48 + 7.038 / 60 = 48.1173.
  const double degrees = std::trunc(*number / 100.0);
  const double minutes = *number - 100.0 * degrees;
  // Refuses a number that is not in this form, such as 4875, whose minutes would be 75.
  if (!(minutes >= 0.0 && minutes < 60.0)) return std::nullopt;
  const double result = degrees + minutes / 60.0;
  if (hemisphere == "N" || hemisphere == "E") return result;
  if (hemisphere == "S" || hemisphere == "W") return -result;
  return std::nullopt;
}

// A missing, blank, unreadable or non-finite field all give nothing, so callers may ask for an
// index past the end of a short sentence.
std::optional<double> optional_number(const std::vector<std::string_view>& fields,
                                      std::size_t index) {
  if (index >= fields.size()) return std::nullopt;
  const std::optional<double> value = ParseDouble(fields[index]);
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

GgaResult parse_gga(const std::vector<std::string_view>& fields) {
  // Index 9 is the highest one read directly or expected; too few fields is malformed, while a
  // complete sentence with unusable content is rejected, and the reader counts the two apart.
  if (fields.size() < 10) return GgaMalformed{};
  const std::optional<double> time = parse_time_of_day(fields[1]);
  const std::optional<std::uint8_t> quality_number = ParseSmallUnsigned(fields[6]);
  // In GGA, quality 0 means no fix, 7 manual input and 8 simulation, so none of these is a
  // measured position.
  if (!time || !quality_number || *quality_number == 0 || *quality_number == 7 ||
      *quality_number == 8) {
    return GgaRejected{};
  }
  for (std::size_t i = 2; i <= 5; ++i) {
    if (fields[i].empty()) return GgaRejected{};
  }
  const std::optional<double> latitude = parse_coordinate(fields[2], fields[3]);
  const std::optional<double> longitude = parse_coordinate(fields[4], fields[5]);
  // parse_coordinate does not limit the degrees, so 12000.0 N arrives here as 120 and is refused;
  // exactly 90 and 180 are allowed.
  if (!latitude || !longitude || std::abs(*latitude) > 90.0 || std::abs(*longitude) > 180.0) {
    return GgaRejected{};
  }
  DatelessFix result;
  result.time_of_day = *time;
  NmeaFix& fix = result.fix;
  fix.latitude = *latitude;
  fix.longitude = *longitude;
  fix.quality = FixQuality::FromNumber(*quality_number);
  // From here on a blank or unreadable field only leaves its value empty; the fix is kept.
  if (!fields[7].empty()) fix.satellites = ParseSmallUnsigned(fields[7]);
  fix.hdop = optional_number(fields, 8);
  fix.altitude = optional_number(fields, 9);
  fix.geoid_separation = optional_number(fields, 11);
  return result;
}

std::optional<RmcRecord> parse_rmc(const std::vector<std::string_view>& fields) {
  if (fields.size() < 10) return std::nullopt;
  const std::optional<double> time = parse_time_of_day(fields[1]);
  if (!time) return std::nullopt;
  RmcRecord rmc;
  rmc.time_of_day = *time;
  const std::string_view date = fields[9];
  // A date of another length, or one that does not exist, leaves rmc.date empty, but the time and
  // velocity remain usable.
  if (date.size() == 6) {
    const std::optional<unsigned> day = ParseTwoCharUnsigned(date.substr(0, 2));
    const std::optional<unsigned> month = ParseTwoCharUnsigned(date.substr(2, 2));
    const std::optional<int> year = common::parse_signed_two_digits(date[4], date[5]);
    // The two-digit year counts from 2000, so 7 becomes 2007.
    if (day && month && year) rmc.date = CivilDate(2000 + *year, *month, *day);
  }
  // Only the velocity depends on status "A" (valid); the time and date are taken whatever the
  // status.
  if (fields[2] == "A") {
    rmc.speed = FieldKnots(fields, 7);
    rmc.course = FieldCourse(fields, 8);
  }
  return rmc;
}

std::optional<ZdaRecord> parse_zda(const std::vector<std::string_view>& fields) {
  if (fields.size() < 5) return std::nullopt;
  const std::optional<double> time = parse_time_of_day(fields[1]);
  if (!time) return std::nullopt;
  ZdaRecord zda;
  zda.time_of_day = *time;
  const std::optional<unsigned> day = ParseInteger<unsigned>(fields[2], false);
  const std::optional<unsigned> month = ParseInteger<unsigned>(fields[3], false);
  // The year is written in full, so nothing is added to it. A minus sign is accepted here and
  // CivilDate bounds the range.
  const std::optional<long long> year = ParseInteger<long long>(fields[4], true);
  if (day && month && year) zda.date = CivilDate(*year, *month, *day);
  return zda;
}

std::optional<GstRecord> parse_gst(const std::vector<std::string_view>& fields) {
  if (fields.size() < 9) return std::nullopt;
  const std::optional<double> time = parse_time_of_day(fields[1]);
  if (!time) return std::nullopt;
  const double latitude = optional_number(fields, 6).value_or(0.0);
  const double longitude = optional_number(fields, 7).value_or(0.0);
  GstRecord gst;
  gst.time_of_day = *time;
  // Combines the latitude and longitude errors as a root sum of squares: 3 m and 4 m give 5 m. A
  // blank field counts as 0, which Finish does not copy to a fix when the whole result is 0.
  gst.horizontal_sigma = std::sqrt(latitude * latitude + longitude * longitude);
  gst.vertical_sigma = optional_number(fields, 8).value_or(0.0);
  return gst;
}

std::optional<VtgRecord> parse_vtg(const std::vector<std::string_view>& fields) {
  if (fields.size() < 6) return std::nullopt;
  VtgRecord vtg;
  vtg.course = FieldCourse(fields, 1);
  vtg.speed = FieldKnots(fields, 5);
  // Field 7 holds the speed in km/h and is used only when the knots field gives nothing: 36 / 3.6
  // = 10 m/s.
  if (!vtg.speed && fields.size() >= 8) {
    const std::optional<double> kmh = optional_number(fields, 7);
    if (kmh) vtg.speed = *kmh / 3.6;
  }
  if (!vtg.speed && !vtg.course) return std::nullopt;
  return vtg;
}

// Walks from the last entry to the first, going back a day wherever an earlier entry has a later
// time of day. For times 86398, 86399, 1 with anchor 2 and start day D, the results are D−1, D−1,
// D. Within a day the times must not decrease, since any such step counts as a midnight.
std::vector<sys_days> backfill_dates(const std::vector<double>& times_of_day,
                                     sys_days start_date, double anchor_time) {
  std::vector<sys_days> dates(times_of_day.size());
  sys_days date = start_date;
  double next = anchor_time;
  for (std::size_t i = times_of_day.size(); i-- > 0;) {
    if (times_of_day[i] > next) date -= days{1};
    dates[i] = date;
    next = times_of_day[i];
  }
  return dates;
}

// Absolute gaps between neighbouring fixes. Gaps of 0 are left out so that repeated timestamps do
// not pull the median down, and the result may therefore be shorter than the fix list or empty.
std::vector<std::int64_t> fix_intervals_ms(const std::vector<NmeaFix>& fixes) {
  std::vector<std::int64_t> intervals;
  for (std::size_t i = 1; i < fixes.size(); ++i) {
    const std::int64_t a = fixes[i - 1].timestamp.MillisecondsSinceEpoch();
    const std::int64_t b = fixes[i].timestamp.MillisecondsSinceEpoch();
    const std::int64_t gap = a > b ? a - b : b - a;
    if (gap != 0) intervals.push_back(gap);
  }
  return intervals;
}

std::expected<NmeaLog, common::GeoDataError> parse_nmea(const std::string& path) {
  log::Info(kLogTarget, "timesync/nmea: reading {}", path);
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::unexpected(common::GeoDataError::Io(LastError()));
  Reader reader;
  LineSplitter splitter(reader);
  char buffer[kReadBufferBytes];
  while (true) {
    // Cleared so that a failing read that sets no errno is reported as EIO and not with a stale
    // value.
    errno = 0;
    const std::size_t read = std::fread(buffer, 1, sizeof buffer, file.get());
    if (std::ferror(file.get())) return std::unexpected(common::GeoDataError::Io(LastError()));
    splitter.Feed(std::string_view(buffer, read));
    // A short read without an error is the end of the file.
    if (read < sizeof buffer) break;
  }
  // Passes on a last line without "\n"; it has to come before reader.Finish, or that line would be
  // lost.
  splitter.Finish();
  file.reset();  // closed before the dateless records are dated
  return reader.Finish();
}

std::expected<NmeaLog, common::GeoDataError> parse_nmea_text(std::string_view text) {
  Reader reader;
  LineSplitter splitter(reader);
  splitter.Feed(text);
  splitter.Finish();
  return reader.Finish();
}

}  // namespace corvane::geotagging::timesync::nmea
