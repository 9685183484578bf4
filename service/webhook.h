#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "common/date_time.h"
#include "fb/query.h"
#include "service/notice_policy.h"

namespace tavrix {

// What a notice about a task tells: by e-mail and as the JSON of a webhook.
struct NoticeEvent {
    int32_t registrationNumber = 0;
    int32_t taskId = 0;
    std::string taskName;
    std::string database;  // the connection string
    std::string outcome;   // "OK", "ERROR", "RECOVERED", "SKIPPED", "RUNNING"
    DateTime timeStart, timeEnd;  // the server's; timeEnd 0 while running
    RunAttempt attempt;
    std::string resultText;
    int errorFlag = 0;
    fb::RowCounts counts;
};

// The longest result text a webhook carries, in bytes.
inline constexpr size_t kWebhookResultBytes = 4096;
// How long one post may take, and how many times a failed one is tried again.
inline constexpr std::chrono::seconds kWebhookTimeout{10};
inline constexpr int kWebhookRetries = 1;

// The JSON object posted for event (UTF-8; texts from the database are
// converted as the e-mail report converts them):
//   {"task_id":1,"task":"…","database":"…","registration":0,"outcome":"ERROR",
//    "started":"2026-01-02T03:04:05.000","ended":"…","attempt":1,"final":true,
//    "error":1,"result":"…","inserted":0,"updated":0,"deleted":0}
// Times are the server's local times; "ended" is null while the run is still running; "result" is cut to
// kWebhookResultBytes, never inside a character.
std::string webhookPayload(const NoticeEvent& event);

// Posts body as application/json to url (http or https only), waiting at
// most timeout; throws std::runtime_error with what failed (an answer other
// than 2xx included), naming only the URL's scheme, host and port: its
// path, query, user and password may be secrets. A transfer in progress
// ends when stopping is set.
void postWebhook(const std::string& url, const std::string& body, const std::atomic<bool>& stopping,
                 std::chrono::seconds timeout = kWebhookTimeout);

// Queues the post on the notice thread (NoticeQueue) and returns at once: it
// is tried once more after a failure, and what fails is a line in the
// service log beginning with logPrefix, as is a post dropped from a full queue.
void queueWebhook(const std::string& url, const std::string& body, const std::string& logPrefix);

}  // namespace tavrix
