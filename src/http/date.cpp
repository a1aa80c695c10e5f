#include "http/date.h"

#include <ctime>

#include "http/headers.h"

namespace http {
namespace {

constexpr std::string_view kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kLongWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads the fixed-layout pieces of an HTTP date, left to right.
class DateScanner {
 public:
  explicit DateScanner(std::string_view s) : s_(s) {}

  bool Literal(std::string_view text) {
    if (s_.substr(i_, text.size()) != text) return false;
    i_ += text.size();
    return true;
  }
  template <size_t N>
  bool OneOf(const std::string_view (&names)[N], int* index = nullptr) {
    for (size_t k = 0; k < N; ++k) {
      if (Literal(names[k])) {
        if (index) *index = static_cast<int>(k);
        return true;
      }
    }
    return false;
  }
  bool Digits(size_t count, int& out) {
    if (i_ + count > s_.size()) return false;
    out = 0;
    for (size_t k = 0; k < count; ++k) {
      char c = s_[i_ + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    i_ += count;
    return true;
  }
  // "hh:mm:ss"
  bool Time(struct tm& t) {
    return Digits(2, t.tm_hour) && Literal(":") && Digits(2, t.tm_min) && Literal(":") &&
           Digits(2, t.tm_sec);
  }
  bool AtEnd() const { return i_ == s_.size(); }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

std::optional<int64_t> toUnix(struct tm& t) {
  if (t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59 || t.tm_sec > 60) {
    return std::nullopt;
  }
  if (t.tm_sec == 60) t.tm_sec = 59;  // a leap second names the second before it
  return static_cast<int64_t>(timegm(&t));
}

}  // namespace

std::string HttpDate(int64_t unixSeconds) {
  // The calendar is worked out here rather than with gmtime_r, which takes the C library's
  // time-zone lock on every call: every static reply names its file's time, from many
  // connection threads at once.
  int64_t days = unixSeconds / 86400;
  int64_t secs = unixSeconds % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // 1970-01-01 was a Thursday.
  const int weekday = static_cast<int>(((days + 4) % 7 + 7) % 7);
  // The civil date of a day count, in eras of 400 years that start on 1 March (so that the
  // leap day ends a year).
  const int64_t shifted = days + 719468;  // days since 0000-03-01
  const int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
  const int64_t dayOfEra = shifted - era * 146097;                                    // [0, 146096]
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;  // [0, 399]
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;  // [0, 11]
  const int day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
  const int month = static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 2 : monthFromMarch - 10);
  const int64_t year = yearOfEra + era * 400 + (month < 2 ? 1 : 0);

  static const char kDays[] = "SunMonTueWedThuFriSat";
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // "Mon, 02 Jan 2006 15:04:05 GMT", written out digit by digit.
  std::string out = "Xxx, 00 Xxx 0000 00:00:00 GMT";
  auto two = [&](size_t at, int64_t v) {
    out[at] = static_cast<char>('0' + v / 10 % 10);
    out[at + 1] = static_cast<char>('0' + v % 10);
  };
  out.replace(0, 3, kDays + 3 * weekday, 3);
  two(5, day);
  out.replace(8, 3, kMonths + 3 * month, 3);
  two(12, year / 100);
  two(14, year % 100);
  two(17, secs / 3600);
  two(20, secs / 60 % 60);
  two(23, secs % 60);
  return out;
}

std::optional<int64_t> ParseHttpDate(std::string_view text) {
  text = TrimOWS(text);
  struct tm t = {};
  {
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    DateScanner s(text);
    int year;
    if (s.OneOf(kWeekdays) && s.Literal(", ") && s.Digits(2, t.tm_mday) && s.Literal(" ") &&
        s.OneOf(kMonths, &t.tm_mon) && s.Literal(" ") && s.Digits(4, year) && s.Literal(" ") &&
        s.Time(t) && s.Literal(" GMT") && s.AtEnd()) {
      t.tm_year = year - 1900;
      return toUnix(t);
    }
  }
  {
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years below 70 are this century's.
    DateScanner s(text);
    int year;
    t = {};
    if (s.OneOf(kLongWeekdays) && s.Literal(", ") && s.Digits(2, t.tm_mday) && s.Literal("-") &&
        s.OneOf(kMonths, &t.tm_mon) && s.Literal("-") && s.Digits(2, year) && s.Literal(" ") &&
        s.Time(t) && s.Literal(" GMT") && s.AtEnd()) {
      t.tm_year = year < 70 ? year + 100 : year;
      return toUnix(t);
    }
  }
  {
    // asctime: "Sun Nov  6 08:49:37 1994"
    DateScanner s(text);
    int year;
    t = {};
    if (s.OneOf(kWeekdays) && s.Literal(" ") && s.OneOf(kMonths, &t.tm_mon) && s.Literal(" ") &&
        (s.Literal(" ") ? s.Digits(1, t.tm_mday) : s.Digits(2, t.tm_mday)) && s.Literal(" ") &&
        s.Time(t) && s.Literal(" ") && s.Digits(4, year) && s.AtEnd()) {
      t.tm_year = year - 1900;
      return toUnix(t);
    }
  }
  return std::nullopt;
}

}  // namespace http
