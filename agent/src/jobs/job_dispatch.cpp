// The start-up pass over the jobs left from before this start, and the
// dispatch of each job step by its action.
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "command_runner.h"
#include "jobs/job_handler.h"
#include "logger.h"
#include "util.h"

namespace plovex {

namespace {

bool Exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

StatusDetails Reason(const std::string& text) { return {{"reason", text}}; }

}  // namespace

void JobHandler::InitialJobExecution() {
    Logger::Log(LOG_DEBUG, "initial job execution!");
    // An answer lost or late at start is ordinary on a link that comes up
    // with the boot: the pass waits for the lists, and settles the jobs in
    // progress with them, before it removes a stale install-done marker.
    PendingLists lists = AwaitPendingLists();
    const auto& queued = lists.queued;
    const auto& inProgress = lists.inProgress;
    for (size_t i = 0; i < queued.size(); ++i) {
        if (queued[i].JobId) {
            SendFinalStatus(*queued[i].JobId, "REJECTED",
                            Reason("Zundrelの起動前に送信された命令は無視されます。"));
            Logger::Log(LOG_WARN, "This job is sent before booting Zundrel, so it is rejected.");
        } else {
            Logger::Log(LOG_WARN, "QueuedJob[%zu] does not have ID", i);
        }
    }
    if (!inProgress.empty()) DescribeAndStartJobs(inProgress);

    // Whatever lies there (a FIFO, a link) is stale: it is removed, not opened.
    if (LiesAt(installDonePath) && !LiesAt(agentStartedPath)) {
        std::error_code ec;
        if (std::filesystem::remove(installDonePath, ec)) {
            Logger::Log(LOG_WARN, "Deleted %s. This is incorrect behavior.",
                        installDonePath.c_str());
        } else {
            Logger::Log(LOG_WARN, "%s could not be deleted. This is incorrect behavior.",
                        installDonePath.c_str());
        }
    }
    initialPass = false;
    // A new empty file renamed over the path: a link there is not written
    // through, a FIFO not waited on.
    if (!WriteFileReplacing(agentStartedPath, "")) {
        Logger::Log(LOG_ERROR, "could not write %s: %s", agentStartedPath.c_str(),
                    std::strerror(errno));
    }
    std::lock_guard lock(loopMutex);
    initialPassEnded = true;
    loopWake.notify_all();
}

std::string ActionNameOf(const nlohmann::json& step) {
    auto action = step.find("action");
    if (action == step.end() || !action->is_object()) return {};
    auto it = action->find("name");
    return it != action->end() && it->is_string() ? it->get<std::string>() : std::string{};
}

JobHandler::Verdict JobHandler::DecideStep(const std::string& actionName,
                                           const std::string& jobId) {
    Verdict verdict = Verdict::kOther;
    {
        std::lock_guard lock(jobIdMutex);
        if (actionName == "SWUpdate") {
            if (!swUpdateJobId.empty()) {
                verdict = Verdict::kDuplicate;
            } else if (initialPass && LiesAt(agentStartedPath)) {
                verdict = Verdict::kUpdateLeftAlone;
            } else if (FormerUpdateToolRuns()) {
                verdict = Verdict::kDuplicate;
            } else if (Exists(swupdateWaitingPath)) {
                verdict = Verdict::kUpdateWaitsForReboot;
            } else {
                swUpdateJobId = jobId;
                verdict = Verdict::kRun;
            }
        } else if (actionName == "Run-Command") {
            if (!runCommandJobId.empty()) {
                verdict = Verdict::kDuplicate;
            } else if (!allowExecCommand) {
                verdict = Verdict::kCommandsNotAllowed;
            } else if (initialPass) {
                verdict = Verdict::kCommandAfterRestart;
            } else {
                runCommandJobId = jobId;
                verdict = Verdict::kRun;
            }
        }
    }
    // From here on a cancel of the job is heard, also while it waits for a
    // thread: a step of a job the cloud has ended does not start.
    if (verdict == Verdict::kRun) SubscribeCanceledJob(jobId);
    return verdict;
}

namespace {

// Refusals of a status that say the execution has ended in the cloud, or is gone.
bool SaysEnded(int rejectionCode) {
    return rejectionCode == iot::RejectedErrorCodeFromText("InvalidStateTransition") ||
           rejectionCode == iot::RejectedErrorCodeFromText("ResourceNotFound") ||
           rejectionCode == iot::RejectedErrorCodeFromText("TerminalStateReached");
}

}  // namespace

bool JobHandler::StepMayStart(const std::string& jobId, const UpdateAnswer& inProgress) {
    // Ended by a final status of its own earlier step, the execution refuses
    // every status and the step runs as the job asks; ended otherwise (a
    // cancel, a removal), or gone, no step of the job starts from now on.
    if (inProgress.rejection && SaysEnded(inProgress.rejection->Code) &&
        (inProgress.rejection->Code == iot::RejectedErrorCodeFromText("ResourceNotFound") ||
         !EndedByAnEarlierStep(jobId))) {
        NoteEndedInTheCloud(jobId);
        return false;
    }
    return !EndedInTheCloud(jobId);
}

UpdateAnswer JobHandler::SendFinalStatus(const std::string& jobId, const std::string& status,
                                         const StatusDetails& details,
                                         const RefusedDetails& ifRefused) {
    auto answer = UpdateJobState(jobId, status, details);
    if (answer.rejection && ifRefused) {
        return UpdateJobState(jobId, status, ifRefused(*answer.rejection));
    }
    if (answer.answered) return answer;
    // Lost, or only late: nothing says the cloud refused it.
    Logger::Log(LOG_WARN, "the final status of %s is sent once more as it was", jobId.c_str());
    answer = UpdateJobState(jobId, status, details);
    if (answer.rejection &&
        (answer.rejection->Code == iot::RejectedErrorCodeFromText("TerminalStateReached") ||
         answer.rejection->Code == iot::RejectedErrorCodeFromText("InvalidStateTransition"))) {
        // The execution had ended by the time the second came: the first
        // was applied, or the job was ended otherwise. Either way this is
        // the answer, and nothing more is to be sent.
        Logger::Log(LOG_INFO, "the execution of %s had ended before the status was sent again",
                    jobId.c_str());
        answer.rejection.reset();
    }
    // Two in all, whatever the second's answer: the first may have been
    // applied, and a third would only be refused again.
    return answer;
}

void JobHandler::ExecuteJob(std::string jobId, nlohmann::json steps) {
    ExecuteSteps(jobId, steps, std::nullopt);
}

void JobHandler::ExecuteSteps(const std::string& jobId, const nlohmann::json& steps,
                              std::optional<Verdict> first) {
    if (!steps.is_array()) return;
    // A later step tells by this whether the cloud refuses its statuses
    // because an earlier step ended the execution.
    {
        std::lock_guard lock(jobIdMutex);
        endedByOwnStatus[jobId] = false;
    }
    struct Forget {
        JobHandler& handler;
        const std::string& jobId;
        ~Forget() {
            std::lock_guard lock(handler.jobIdMutex);
            handler.endedByOwnStatus.erase(jobId);
            handler.endedInTheCloud.erase(jobId);
        }
    } forget{*this, jobId};
    const nlohmann::json none;
    for (const auto& step : steps) {
        // The first step looks for itself: its slot may be taken already.
        if (&step != &steps.front() && EndedInTheCloud(jobId)) {
            Logger::Log(LOG_WARN, "job %s has ended in the cloud; its later steps do not run",
                        jobId.c_str());
            return;
        }
        // Read in place: a job thread has a small stack, and a copy of a
        // nested document recurses.
        const std::string name = ActionNameOf(step);
        const nlohmann::json* inputOf = &none;
        auto action = step.find("action");
        if (action != step.end() && action->is_object()) {
            auto in = action->find("input");
            if (in != action->end()) inputOf = &*in;
        }
        const nlohmann::json& input = *inputOf;

        // The first step was decided when the job came; a later one when the
        // steps before it have ended.
        const Verdict verdict = first ? *first : DecideStep(name, jobId);
        first.reset();
        if (verdict == Verdict::kDuplicate) {
            SendFinalStatus(
                jobId, "REJECTED",
                Reason(name == "SWUpdate" ? "ファームウェアアップデートは現在実行中です。"
                                          : "コマンドは現在実行中です。"));
            Logger::Log(LOG_WARN, "The job is a duplicate, so it is rejected.");
            return;
        }

        Logger::Log(LOG_DEBUG, "\tactionName: %s", LogEscape(name).c_str());
        if (name == "Run-Command") {
            if (verdict == Verdict::kCommandsNotAllowed) {
                SendFinalStatus(jobId, "FAILED",
                                Reason("このデバイスに対するコマンド実行は許可されていません。"));
            } else if (verdict == Verdict::kCommandAfterRestart) {
                SendFinalStatus(jobId, "FAILED",
                                Reason("コマンド実行中に予期せぬ再起動が発生したかもしれません。"));
            } else {
                Logger::Log(LOG_DEBUG, "Run-Command!");
                RunCommandJob(jobId, input);
                UnsubscribeCanceledJob(jobId);
                ReleaseRunCommand(jobId);
            }
        } else if (name == "SWUpdate") {
            if (verdict == Verdict::kUpdateLeftAlone) {
                Logger::Log(LOG_DEBUG,
                            "This job will not run now, the agent may have restarted without "
                            "rebooting Zundrel.");
            } else if (verdict == Verdict::kUpdateWaitsForReboot) {
                Logger::Log(LOG_DEBUG, "Waiting for reboot after last firmware update.");
                SendFinalStatus(jobId, "FAILED",
                                Reason("前回のファームウェアアップデート後の再起動待ちです。"));
            } else {
                Logger::Log(LOG_DEBUG, "SWUpdate!");
                SwUpdateJob(jobId, input);
                UnsubscribeCanceledJob(jobId);
            }
        } else {
            Logger::Log(LOG_WARN, "Unknown action");
            SendFinalStatus(jobId, "FAILED", Reason("未定義のアクションです。: " + name));
        }
    }
}

}  // namespace plovex
