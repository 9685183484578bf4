#pragma once

#include <string>

#include "common/date_time.h"

namespace tavrix::fb {
class Database;
}

namespace tavrix::ctl {

// The time of a database's server, which counts every moment the scheduler
// stores (NEXT_TIME, the run log) in its own local time: "now" for what is
// overdue and for "2h ago" is the server's, whatever this machine's clock or
// time zone says.
struct ServerTime {
    DateTime now;              // the server's local time
    int utcOffsetMinutes = 0;  // of the server's local time
};

// Reads the server's local time. The server names no time zone, so its
// offset from UTC is the difference to this machine's UTC clock, rounded to
// the quarter hour: clocks that agree to within minutes give the zone's offset.
ServerTime readServerTime(fb::Database& db);

// The offset that a server reading `serverNow` at the moment `utcNow` has.
int utcOffsetMinutes(DateTime serverNow, DateTime utcNow);

// This machine's time now, in UTC.
DateTime utcNow();

// How a moment of the server is written out: for the text, "YYYY-MM-DD
// HH:MM:SS" as the server counts it; in JSON, RFC 3339 with the server's
// offset ("2026-03-01T06:00:00+09:00"), which a reader in any zone reads right.
class MomentFormat {
  public:
    MomentFormat(bool json, int utcOffsetMinutes) : json_(json), offset_(utcOffsetMinutes) {}
    std::string operator()(DateTime moment) const;

  private:
    bool json_;
    int offset_;
};

// "2026-03-01T06:00:00+09:00", "...-03:30", "...+00:00".
std::string rfc3339Text(DateTime moment, int utcOffsetMinutes);

}  // namespace tavrix::ctl
