#pragma once

#include <chrono>
#include <optional>

#include "fb/query.h"
#include "service/executor_pool.h"
#include "service/server_clock.h"
#include "service/worker_connection.h"

namespace tavrix {

// Whether a database worker's connection still works, and the server's time
// read on it: every call has a deadline (CallDeadline), after which the
// connection is closed under it, since Firebird 3 has no time-out of its own
// for a statement. Used on the worker's strand only.
class ConnectionLiveness {
  public:
    ConnectionLiveness(ExecutorPool& pool, WorkerConnection& connection, ServerClock& serverClock);
    ConnectionLiveness(const ConnectionLiveness&) = delete;
    ConnectionLiveness& operator=(const ConnectionLiveness&) = delete;

    // Reads the server's time, which the server clock takes; fails when the
    // server does not answer within limit.
    void probe(std::chrono::milliseconds limit);
    // The connection answers (false), or a new one is made and answers
    // (true): beforeReplace is called first (the subscriptions go with the
    // old connection). A failure to connect reaches the caller.
    template <typename BeforeReplace>
    bool ensureLive(std::chrono::milliseconds limit, BeforeReplace beforeReplace) {
        if (answers(limit)) return false;
        beforeReplace();
        reconnect(limit);
        return true;
    }
    // The probe before a detach: a server that does not answer in time has
    // the connection closed first.
    void probeQuietly(std::chrono::milliseconds limit);
    // When the local clock has jumped against the steady one since the last
    // look (set by hand, a daylight-saving switch), the server's time is read
    // again at once, since on the same computer it has most likely jumped too.
    void followLocalClockJump(std::chrono::milliseconds limit);

    fb::Query& statement() { return serverTimeQuery_; }

  private:
    bool answers(std::chrono::milliseconds limit);
    void reconnect(std::chrono::milliseconds limit);

    ExecutorPool& pool_;
    WorkerConnection& connection_;
    ServerClock& serverClock_;
    fb::Query serverTimeQuery_;  // the server's time, in the read transaction
    // The local clock minus the steady one at the last look.
    std::optional<double> localClockOffset_;
};

}  // namespace tavrix
