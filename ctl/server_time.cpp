/*
 * Reads the database server's local time and derives its UTC offset by comparing it with this
 * machine's clock. Server moments are then written either as plain text or as RFC 3339 with that
 * offset.
 */
#include "ctl/server_time.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "ctl/output.h"
#include "fb/transaction.h"
#include "tasks/scheduler_tables.h"

namespace tavrix::ctl {

namespace {

constexpr int kOffsetStepMinutes = 15;

}  // namespace

DateTime utcNow() {
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // DateTime counts days, so milliseconds since the epoch are divided by 86,400,000 and added to
    // 1970-01-01.
    return DateTime::fromDate(1970, 1, 1) + static_cast<double>(sinceEpoch.count()) / 86400000.0;
}

int utcOffsetMinutes(DateTime serverNow, DateTime utcNow) {
    const double minutes = (serverNow - utcNow) * 24.0 * 60.0;
    // The offset is rounded to 15-minute steps: a 538.7-minute difference is 35.9 steps, rounded
    // to 36, giving +540 (+09:00).
    return static_cast<int>(std::lround(minutes / kOffsetStepMinutes)) * kOffsetStepMinutes;
}

ServerTime readServerTime(fb::Database& db) {
    // A read-only, read-committed, no-wait transaction serves only to read the time; the local UTC
    // clock is read right after, so both moments lie close together.
    fb::Transaction tr(db, {"read", "read_committed", "rec_version", "nowait"});
    const DateTime now = tavrix::readServerTime(db, tr);
    const DateTime utc = utcNow();
    tr.commit();
    return {now, utcOffsetMinutes(now, utc)};
}

std::string rfc3339Text(DateTime moment, int utcOffsetMinutes) {
    std::string text = momentText(moment);
    // The space between date and time in momentText becomes the RFC 3339 'T'; an offset of -210
    // gives "-03:30".
    text[10] = 'T';
    const int magnitude = std::abs(utcOffsetMinutes);
    char offset[16];
    std::snprintf(offset, sizeof offset, "%c%02d:%02d", utcOffsetMinutes < 0 ? '-' : '+', magnitude / 60,
                  magnitude % 60);
    return text + offset;
}

std::string MomentFormat::operator()(DateTime moment) const {
    return json_ ? rfc3339Text(moment, offset_) : momentText(moment);
}

}  // namespace tavrix::ctl
