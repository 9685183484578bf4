#include "service/connection_liveness.h"

#include <cmath>

#include "common/clock.h"
#include "service/call_deadline.h"
#include "service/service_sql.h"

namespace tavrix {

ConnectionLiveness::ConnectionLiveness(ExecutorPool& pool, WorkerConnection& connection, ServerClock& serverClock)
    : pool_(pool),
      connection_(connection),
      serverClock_(serverClock),
      serverTimeQuery_(connection.database(), connection.readTransaction()) {
    serverTimeQuery_.setAutoStartTransaction(true);
    serverTimeQuery_.setSql(kServerTimeSql);
}

void ConnectionLiveness::probe(std::chrono::milliseconds limit) {
    // The value proves that the connection works. A server that does not
    // answer within the limit has the connection closed under the
    // statement, which then fails.
    const CallDeadline deadline(pool_, connection_.database(), limit);
    serverTimeQuery_.execute();
    const DateTime serverNow = serverTimeQuery_.field(0).asDateTime();
    serverTimeQuery_.close();
    serverClock_.takeReading(serverNow);
    fb::Transaction& read = connection_.readTransaction();
    if (read.active()) read.commit();
}

void ConnectionLiveness::probeQuietly(std::chrono::milliseconds limit) {
    if (!connection_.connected()) return;
    try {
        probe(limit);
    } catch (...) {
        connection_.readTransaction().rollbackQuietly();
    }
}

bool ConnectionLiveness::answers(std::chrono::milliseconds limit) {
    if (!connection_.connected()) return false;
    try {
        probe(limit);
        return true;
    } catch (...) {
        // Gone (the server was stopped or killed, and may be back), not
        // answering, or not usable: replaced.
        connection_.readTransaction().rollbackQuietly();
        return false;
    }
}

void ConnectionLiveness::reconnect(std::chrono::milliseconds limit) {
    connection_.disconnectQuietly();
    connection_.connect();
    probe(limit);
}

void ConnectionLiveness::followLocalClockJump(std::chrono::milliseconds limit) {
    Clock& clock = Clock::current();
    const double localOffset = clock.now().days() - clock.steadyDays();
    const bool jumped = localClockOffset_ && std::fabs(localOffset - *localClockOffset_) > ServerClock::kTolerance;
    localClockOffset_ = localOffset;
    // The next pass finds out what is wrong with the connection.
    if (jumped) probeQuietly(limit);
}

}  // namespace tavrix
