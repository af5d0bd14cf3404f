// "Run-Command" jobs: a shell command with a time-out, its cleaned output as the
// job's status details, and cancellation over the job's cancel topic.
#include <signal.h>

#include <cerrno>
#include <chrono>

#include "command_runner.h"
#include "iot/json_text.h"
#include "jobs/job_handler.h"
#include "logger.h"
#include "util.h"

namespace plovex {

namespace {

constexpr int kMaxTimeoutSeconds = 2147483;  // seconds whose milliseconds still fit an int
constexpr size_t kMaxOutputChars = 1024;
// The broker acknowledges at once; past this the command goes on regardless.
constexpr auto kCancelAckTimeout = std::chrono::seconds(30);

void NotStarted(const std::string& jobId, const char* why) {
    Logger::Log(LOG_WARN, "job %s %s before its command started; the command does not run",
                jobId.c_str(), why);
}

std::string CancelTopic(const std::string& jobId) {
    return "$aws/events/jobExecution/" + jobId + "/canceled";
}

bool Present(const nlohmann::json& input, const char* key) {
    if (!input.is_object()) return false;
    auto it = input.find(key);
    return it != input.end() && !it->is_null();
}

std::string StringOf(const nlohmann::json& input, const char* key) {
    auto it = input.find(key);
    return it->is_string() ? it->get<std::string>() : std::string{};
}

}  // namespace

bool RemoveAnsiEscapes(std::string& text) {
    // ESC "[" [0-?]* [ -/]* [@-~]: the three byte classes are disjoint, so one
    // greedy pass finds exactly what the regular expression would.
    std::string result;
    result.reserve(text.size());
    const size_t n = text.size();
    size_t i = 0;
    bool changed = false;
    while (i < n) {
        if (text[i] == '\x1b' && i + 1 < n && text[i + 1] == '[') {
            size_t j = i + 2;
            while (j < n && text[j] >= 0x30 && text[j] <= 0x3F) ++j;
            while (j < n && text[j] >= 0x20 && text[j] <= 0x2F) ++j;
            if (j < n && text[j] >= 0x40 && text[j] <= 0x7E) {
                i = j + 1;
                changed = true;
                continue;
            }
        }
        result.push_back(text[i]);
        ++i;
    }
    if (changed) text.swap(result);
    return changed;
}

bool TruncateUtf8(std::string& text) {
    size_t pos = 0;
    for (size_t chars = 0; chars < kMaxOutputChars; ++chars) {
        if (pos >= text.size()) return false;
        const auto lead = static_cast<unsigned char>(text[pos]);
        if (lead < 0x80) {
            pos += 1;
        } else if ((lead & 0xE0) == 0xC0) {
            pos += 2;
        } else if ((lead & 0xF0) == 0xE0) {
            pos += 3;
        } else {
            pos += 4;
        }
    }
    if (pos >= text.size()) return false;
    text.resize(pos);
    return true;
}

void JobHandler::RunCommandJob(const std::string& jobId, const nlohmann::json& input) {
    // The cloud has ended the job: any status would be refused.
    if (EndedInTheCloud(jobId)) return NotStarted(jobId, "ended in the cloud");
    std::string status = "IN_PROGRESS";
    StatusDetails details;
    int timeoutSeconds = 0;
    if (!Present(input, "command")) {
        Logger::Log(LOG_WARN, "The command isn't found in run-command job document.");
        status = "FAILED";
        details.emplace("reason", "Jobドキュメント内にcommandが含まれていません。");
    }
    if (!Present(input, "timeout")) {
        Logger::Log(LOG_WARN, "The timeout isn't found in run-command job document.");
        status = "FAILED";
        details.emplace("reason", "Jobドキュメント内にtimeoutが含まれていません。");
    } else {
        const std::string text = StringOf(input, "timeout");
        // A non-string value reads as the empty text, which is 0.
        timeoutSeconds = stoi_safe(text);
        if (timeoutSeconds < 0 || timeoutSeconds > kMaxTimeoutSeconds) {
            Logger::Log(LOG_WARN, "Timeout could not be converted to int or out or range: %s",
                        LogEscape(text).c_str());
            status = "FAILED";
            details.emplace("reason", "Jobドキュメント内のtimeoutの値が不正です。");
        }
    }
    // A job that has ended for the cloud no longer holds the slot of its kind.
    if (status == "FAILED") {
        ReleaseRunCommand(jobId);
        SendFinalStatus(jobId, status, details);
        return;
    }
    const auto started = UpdateJobState(jobId, status, details);
    if (!StepMayStart(jobId, started)) return NotStarted(jobId, "ended in the cloud");

    const std::string command = StringOf(input, "command");
    Logger::Log(LOG_DEBUG, "Starting run command: %s", LogEscape(command).c_str());
    std::string out, err;
    bool timedOut = false;
    // Asked again as the command starts, under the lock a cancel takes too.
    JobProcessStart start{JobProcessKind::kCommand, jobId,
                          [this, &jobId] { return EndedInTheCloud(jobId); }};
    const int result =
        RunCommand(command, out, err, timeoutSeconds * 1000, &timedOut, jobId, &start);
    if (start.refused) return NotStarted(jobId, "ended in the cloud");

    details["exitCode"] = std::to_string(result);
    bool removed = false, truncated = false;
    if (!out.empty()) {
        removed |= RemoveAnsiEscapes(out);
        truncated |= TruncateUtf8(out);
        details["stdout"] = out;
    }
    if (!err.empty()) {
        removed |= RemoveAnsiEscapes(err);
        truncated |= TruncateUtf8(err);
        details["stderr"] = err;
    }
    if (removed) {
        Logger::Log(LOG_WARN, "statusDetail was removed Ctrl Character");
        // A new string moved in, not a literal copied over the empty one:
        // GCC 12 at -O3 takes that copy for an overlapping one (-Wrestrict).
        details["removed_ctrl"] = std::string("1");
    }
    if (truncated) {
        Logger::Log(LOG_WARN,
                    "output of command \"%s\" was truncated because it exceeded 1024 characters "
                    "in UTF-8",
                    LogEscape(command).c_str());
        details["is_truncated"] = std::string("1");
    }
    details["timeout"] = timedOut ? "1" : "0";
    status = result == 0 ? "SUCCEEDED" : "FAILED";
    ReleaseRunCommand(jobId);
    SendFinalStatus(jobId, status, details, [&details](const iot::RejectedError& rejection) {
        // The output is what most likely made the cloud refuse the update.
        StatusDetails without = details;
        without.erase("stdout");
        without.erase("stderr");
        without["rejected_err_code"] = std::to_string(rejection.Code);
        return without;
    });
    Logger::Log(LOG_DEBUG, "Done running command.");
}

void JobHandler::SubscribeCanceledJob(const std::string& jobId) {
    auto acked = std::make_shared<ResultSlot<void>>();
    auto done = acked->Arm();
    const bool started = connection->Subscribe(
        CancelTopic(jobId),
        [this](const std::string&, const std::string& payload) { onCanceledJob(payload); },
        [acked](int errorCode) {
            Logger::Log(LOG_DEBUG, "cancel sub ack! errCode: %d", errorCode);
            acked->Fulfil();
        });
    if (started && done.wait_for(kCancelAckTimeout) != std::future_status::ready) {
        Logger::Log(LOG_WARN, "no answer to the cancel subscription of %s within %lld s",
                    jobId.c_str(), static_cast<long long>(kCancelAckTimeout.count()));
    }
}

void JobHandler::UnsubscribeCanceledJob(const std::string& jobId) {
    auto acked = std::make_shared<ResultSlot<void>>();
    auto done = acked->Arm();
    const bool started = connection->Unsubscribe(CancelTopic(jobId), [acked](int errorCode) {
        Logger::Log(LOG_DEBUG, "cancel unsub completed! errCode: %d", errorCode);
        acked->Fulfil();
    });
    if (started && done.wait_for(kCancelAckTimeout) != std::future_status::ready) {
        Logger::Log(LOG_WARN, "no answer to the cancel unsubscription of %s within %lld s",
                    jobId.c_str(), static_cast<long long>(kCancelAckTimeout.count()));
    }
}

void JobHandler::onCanceledJob(const std::string& payload) {
    std::string jobId;
    const auto value = iot::ParseJson(payload);
    if (value.is_object()) {
        auto it = value.find("jobId");
        if (it != value.end() && it->is_string()) jobId = it->get<std::string>();
    }
    bool command = false;
    {
        std::lock_guard lock(jobIdMutex);
        // Only a job in hand, and only when the cancel names it.
        if (!iot::IsValidJobId(jobId) || (jobId != runCommandJobId && jobId != swUpdateJobId &&
                                          endedByOwnStatus.count(jobId) == 0)) {
            Logger::Log(LOG_WARN, "Failed to kill canceled job process");
            return;
        }
        // No step of it starts from now on.
        endedInTheCloud.insert(jobId);
        command = jobId == runCommandJobId;
    }
    if (!command) {
        // An update tool that runs already is left to finish: stopped
        // half-way it may leave the other system half-written.
        Logger::Log(LOG_WARN, "job %s was canceled; no further step of it starts", jobId.c_str());
        return;
    }
    // A killed command keeps the slot until the job's thread has seen it end.
    if (KillJobCommand(jobId)) return;
    Logger::Log(LOG_WARN, "Failed to kill canceled job process");
    std::lock_guard lock(jobIdMutex);
    if (runCommandJobId == jobId) runCommandJobId.clear();
}

}  // namespace plovex
