/*
 * Builds task notices as JSON and posts them as webhooks. webhookPayload turns a NoticeEvent into
 * a JSON object through jsonString, cutUtf8 and jsonTime. queueWebhook hands the body to the
 * NoticeQueue thread, where postWebhook sends it with libcurl and throws on a transport failure or
 * on an answer outside 2xx. The queue's stopping flag reaches libcurl's progress callback, so a
 * stop cuts off a transfer in progress and also ends the retry loop.
 */
#include "service/webhook.h"

#include <cstdio>
#include <stdexcept>

#include "service/curl_easy.h"
#include "service/email_report.h"
#include "service/notice_queue.h"
#include "service/service_log.h"

namespace tavrix {

namespace {

std::string jsonString(const std::string& utf8) {
    std::string out = "\"";
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

// The first `bytes` bytes of a UTF-8 text, never cutting a character.
std::string cutUtf8(const std::string& text, size_t bytes) {
    if (text.size() <= bytes) return text;
    // Steps back from the first byte left out while it is a continuation byte (10xxxxxx). Example:
    // bytes 4096 with a two-byte character at 4095 and 4096: text[4096] is a continuation byte, so
    // end becomes 4095 and the whole character is dropped.
    size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string jsonTime(DateTime time) {
    // A zero day count stands for no time, as timeEnd has while a run is running, and is written
    // as JSON null.
    if (time.days() == 0) return "null";
    std::string iso = time.toIsoString();
    // Index 10 is the separator just after the ten-character date part.
    iso[10] = 'T';  // ISO 8601: 2026-01-02T03:04:05.000
    return jsonString(iso);
}

// libcurl calls this progress callback again and again during the transfer; a nonzero return
// aborts it, so setting stopping ends a post in progress.
int abortWhenStopping(void* stopping, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(stopping)->load() ? 1 : 0;
}

// Reports every byte as taken, so the answer is read and dropped; returning less would make
// libcurl fail the transfer.
size_t discardAnswer(char*, size_t size, size_t count, void*) {
    return size * count;
}

// What a log line names of a webhook: its scheme, host and port. The path
// and query of a webhook often carry its secret token, and the user and
// password are secrets too.
std::string siteOf(const std::string& url) {
    CURLU* handle = curl_url();
    if (!handle) return "the webhook";
    std::string site = "the webhook";
    // All three start null, so the frees below hold even when a get was never reached.
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        site = std::string(scheme) + "://" + host;
        // libcurl gives a port only when the URL names one, so a scheme's default port is left
        // out.
        if (curl_url_get(handle, CURLUPART_PORT, &port, 0) == CURLUE_OK && port) site += ":" + std::string(port);
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(handle);
    return site;
}

}  // namespace

// Numbers go in as they are; texts pass through toUtf8 and jsonString. The result is cut before it
// is escaped, so its JSON string can be longer than kWebhookResultBytes.
std::string webhookPayload(const NoticeEvent& event) {
    std::string json = "{";
    json += "\"task_id\":" + std::to_string(event.taskId);
    json += ",\"task\":" + jsonString(toUtf8(event.taskName));
    json += ",\"database\":" + jsonString(toUtf8(event.database));
    json += ",\"registration\":" + std::to_string(event.registrationNumber);
    json += ",\"outcome\":" + jsonString(event.outcome);
    json += ",\"started\":" + jsonTime(event.timeStart);
    json += ",\"ended\":" + jsonTime(event.timeEnd);
    json += ",\"attempt\":" + std::to_string(event.attempt.number);
    json += std::string(",\"final\":") + (event.attempt.final ? "true" : "false");
    json += ",\"error\":" + std::to_string(event.errorFlag);
    json += ",\"result\":" + jsonString(cutUtf8(toUtf8(event.resultText), kWebhookResultBytes));
    json += ",\"inserted\":" + std::to_string(event.counts.inserted);
    json += ",\"updated\":" + std::to_string(event.counts.updated);
    json += ",\"deleted\":" + std::to_string(event.counts.deleted);
    return json + "}";
}

void postWebhook(const std::string& url, const std::string& body, const std::atomic<bool>& stopping,
                 std::chrono::seconds timeout) {
    CurlEasy curl;
    curl.reset("http,https");
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying; body is the caller's and outlives tryPerform.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // The default 10 s gives 10000 ms, for the whole transfer and for the connect alike.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count() * 1000));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count() * 1000));
    // Progress callbacks are off unless this is 0; only then is abortWhenStopping called.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, abortWhenStopping);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&stopping));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discardAnswer);
    CurlList headers;
    headers.append("Content-Type: application/json; charset=utf-8");
    headers.append("Expect:");  // no waiting for a 100 Continue that a small sink never sends
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (curl.tryPerform() != CURLE_OK)
        throw std::runtime_error(redactCredentials("posting to " + siteOf(url) + " failed: " + curl.lastError()));
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299)
        throw std::runtime_error("posting to " + siteOf(url) + " was answered with HTTP status " +
                                 std::to_string(status));
}

void queueWebhook(const std::string& url, const std::string& body, const std::string& logPrefix) {
    // The lambda holds copies of url, body and logPrefix, since it runs on the notice thread after
    // this call has returned.
    const bool queued = NoticeQueue::instance().post([url, body, logPrefix](const std::atomic<bool>& stopping) {
        // With kWebhookRetries at 1 there are at most two tries: attempt 0 logs its failure as it
        // is, attempt 1 with "given up: ". Once stopping is set, the loop ends and failures go
        // unlogged.
        for (int attempt = 0; attempt <= kWebhookRetries && !stopping; ++attempt) {
            try {
                postWebhook(url, body, stopping);
                return;
            } catch (const std::exception& e) {
                if (!stopping)
                    writeLog(logPrefix + " Webhook " + (attempt < kWebhookRetries ? "" : "given up: ") + e.what(),
                             LogSeverity::Error);
            }
        }
    });
    // post returned false for a full queue; the notice is dropped.
    if (!queued)
        writeLog(logPrefix + " Webhook not posted: too many notices are waiting", LogSeverity::Error);
}

}  // namespace tavrix
