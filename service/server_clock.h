#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "common/date_time.h"

namespace tavrix {

// The database server's time as the service keeps it between readings: the
// offset between the server's wall clock and the service's steady clock
// (Clock::steadyDays). A database worker takes a reading when it connects
// and at every working-window pass, its runners with every run; the offset
// follows a reading that differs from it by more than kTolerance, so that the
// service's own clock, its time zone and the setting of either clock do not
// matter: a task is due when the server's time reaches its NEXT_TIME, which
// the server counted in its own time. A change of more than kNotableChange
// (a clock set, a daylight-saving switch on the server) is a line in the
// service log. Shared by a worker and its runners; safe from any thread.
class ServerClock {
  public:
    static constexpr double kTolerance = DateTime::kOneSecond;
    static constexpr double kNotableChange = DateTime::kOneMinute;

    // The start of the lines this clock writes ("Database_<n>").
    void setLogPrefix(const std::string& prefix);

    // A reading of the server's time, taken just now (mapped by
    // Clock::fromServerReading). Returns the change of the offset in days,
    // 0 when it stayed.
    double takeReading(DateTime serverReading);
    // The same, following the reading however little it differs: a run that
    // finds its task not yet due by it waits for exactly that time.
    void followReading(DateTime serverReading);

    // The server's time now; the service's local time until the first reading.
    DateTime now() const;
    bool measured() const { return measured_.load(); }

  private:
    double take(DateTime serverReading, double tolerance);

    std::atomic<double> offset_{0};  // server time minus steady clock, days
    std::atomic<bool> measured_{false};
    std::mutex mutex_;  // one reading at a time, and the prefix
    std::string logPrefix_;
};

}  // namespace tavrix
