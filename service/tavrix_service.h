#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "service/db_collection.h"

// Requests of the service manager, as the service thread receives them.
enum class TServiceControl { Stop, Pause, Continue, Interrogate };

// The service TavrixService. It owns the database set while it runs: creates
// and loads it at the start, sets it going, and stops and frees it at the
// stop. It does no scheduling of its own; it keeps the service manager
// informed (sd_notify: READY=1, STATUS=..., STOPPING=1) and reacts to its
// requests. Its handlers run on the service thread (RunServiceThread); the
// requests arrive from any thread through ServiceController.
class TTavrixService {
  public:
    static constexpr std::string_view ServiceName = "TavrixService";
    static constexpr std::string_view DisplayName = "Tavrix Service";
    // The status loop's round.
    static constexpr std::chrono::milliseconds kStatusInterval{2000};
    // How much longer the service manager is asked to wait, again and again,
    // while the stop waits for runs in progress.
    static constexpr std::chrono::milliseconds kWaitHint{5000};

    // iniFileName: the configuration file that the start loads.
    explicit TTavrixService(std::string iniFileName);
    // Frees the database set if it is still there.
    ~TTavrixService();
    TTavrixService(const TTavrixService&) = delete;
    TTavrixService& operator=(const TTavrixService&) = delete;

    // Creates and loads the database set, then logs "Service Started". A
    // failure reaches the caller; the start has then not happened.
    void ServiceStart(bool& Started);
    // Sets the database set going, then runs the status loop until a stop
    // request has been carried out.
    void ServiceExecute();
    // Stops and frees the database set, then logs "Service Stopped".
    void ServiceStop(bool& Stopped);

    // Hands a request to the service thread; callable from any thread. The
    // status loop takes the requests once per round.
    void ServiceController(TServiceControl code);

    // The service thread's life: start, run, stop. A failed start is written
    // to standard error as "Service failed on start: <text>". Returns the
    // process's exit status: 0 after a stop, 1 after a failed start.
    int RunServiceThread();

    bool Active() const { return active; }

  private:
    // Carries out the requests that have arrived. While the service is
    // paused it waits for the next one, so the status loop stands still.
    void ProcessRequests();
    void HandleControl(TServiceControl code);
    std::optional<TServiceControl> NextControl(bool wait);
    void ReportStatus();

    const std::string FIniFileName;
    std::unique_ptr<TDBCollection> FDBCollect;
    bool active = false;
    bool FPaused = false;

    std::mutex FControlMutex;
    std::condition_variable FControlArrived;
    std::deque<TServiceControl> FControls;
};

// Tells the service manager about the service (sd_notify); does nothing when
// the service was not started by one (NOTIFY_SOCKET unset).
void NotifyServiceManager(const std::string& state);
