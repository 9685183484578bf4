#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrix::fb {

// The one error type of the Firebird layer: Firebird's formatted message
// (lines joined by "\n", as isql shows them) and the gds codes of the status
// vector in order. Errors of the layer itself carry no codes, but for a
// connect abandoned by Database::abortConnection(), which carries the network
// error code of a connect that failed. A plain value: it may be copied and
// rethrown on any thread.
class Error : public std::runtime_error {
  public:
    explicit Error(const std::string& message, std::vector<intptr_t> codes = {});

    const std::vector<intptr_t>& codes() const { return codes_; }
    bool hasCode(intptr_t code) const;
    // The call was cancelled on request (Database::cancelOperation).
    bool isCancelled() const;
    // The connection or its server is gone (killed, stopped, network down,
    // or the connection aborted on this side): nothing is left to talk to.
    bool isConnectionLost() const;
    // A row that another transaction holds (locked, or changed and not yet
    // committed): deadlock, lock conflict or update conflict.
    bool isLockConflict() const;

  private:
    std::vector<intptr_t> codes_;
};

}  // namespace tavrix::fb
