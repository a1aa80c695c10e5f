#include "http/date.h"

#include <ctime>

namespace http {

std::string HttpDate(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm utc;
  gmtime_r(&t, &utc);
  static const char kDays[] = "SunMonTueWedThuFriSat";
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // "Mon, 02 Jan 2006 15:04:05 GMT", written out digit by digit.
  std::string out = "Xxx, 00 Xxx 0000 00:00:00 GMT";
  auto two = [&](size_t at, int v) {
    out[at] = static_cast<char>('0' + v / 10 % 10);
    out[at + 1] = static_cast<char>('0' + v % 10);
  };
  out.replace(0, 3, kDays + 3 * utc.tm_wday, 3);
  two(5, utc.tm_mday);
  out.replace(8, 3, kMonths + 3 * utc.tm_mon, 3);
  int year = utc.tm_year + 1900;
  two(12, year / 100);
  two(14, year % 100);
  two(17, utc.tm_hour);
  two(20, utc.tm_min);
  two(23, utc.tm_sec);
  return out;
}

}  // namespace http
