// The start-up pass over the jobs left from before this start, and the
// dispatch of each job step by its action.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "jobs/job_handler.h"
#include "logger.h"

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
    firstChange = jobExecutionsChanged.Arm();
    std::vector<iot::JobExecutionSummary> queued, inProgress;
    if (!GetPendingJobExecutions(queued, inProgress)) {
        Logger::Log(LOG_WARN, "failed to initial get Job executions");
    }
    for (size_t i = 0; i < queued.size(); ++i) {
        if (queued[i].JobId) {
            UpdateJobState(*queued[i].JobId, "REJECTED",
                           Reason("Zundrelの起動前に送信された命令は無視されます。"));
            Logger::Log(LOG_WARN, "This job is sent before booting Zundrel, so it is rejected.");
        } else {
            Logger::Log(LOG_WARN, "QueuedJob[%zu] does not have ID", i);
        }
    }
    if (!inProgress.empty()) DescribeAndStartJobs(inProgress);

    if (Exists(installDonePath) && !Exists(agentStartedPath)) {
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
    const int fd = ::open(agentStartedPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
}

void JobHandler::ExecuteJob(std::string jobId, nlohmann::json steps) {
    if (!steps.is_array()) return;
    const nlohmann::json none;
    for (const auto& step : steps) {
        // Read in place: a job thread has a small stack, and a copy of a
        // nested document recurses.
        std::string name;
        const nlohmann::json* inputOf = &none;
        auto action = step.find("action");
        if (action != step.end() && action->is_object()) {
            auto it = action->find("name");
            if (it != action->end() && it->is_string()) name = it->get<std::string>();
            auto in = action->find("input");
            if (in != action->end()) inputOf = &*in;
        }
        const nlohmann::json& input = *inputOf;

        const std::string runningSwUpdate = GetSwUpdateJobId();
        const std::string runningCommand = GetRunCommandJobId();
        if (!runningSwUpdate.empty() && name == "SWUpdate") {
            UpdateJobState(jobId, "REJECTED",
                           Reason("ファームウェアアップデートは現在実行中です。"));
            Logger::Log(LOG_WARN, "The job is a duplicate, so it is rejected.");
            return;
        }
        if (!runningCommand.empty() && name == "Run-Command") {
            UpdateJobState(jobId, "REJECTED", Reason("コマンドは現在実行中です。"));
            Logger::Log(LOG_WARN, "The job is a duplicate, so it is rejected.");
            return;
        }

        Logger::Log(LOG_DEBUG, "\tactionName: %s", LogEscape(name).c_str());
        if (name == "Run-Command") {
            if (!allowExecCommand) {
                UpdateJobState(jobId, "FAILED",
                               Reason("このデバイスに対するコマンド実行は許可されていません。"));
            } else if (initialPass) {
                UpdateJobState(jobId, "FAILED",
                               Reason("コマンド実行中に予期せぬ再起動が発生したかもしれません。"));
            } else if (GetRunCommandJobId() == jobId) {
                Logger::Log(LOG_DEBUG, "the Run-Command job is running now (jobId: %s)",
                            jobId.c_str());
            } else {
                Logger::Log(LOG_DEBUG, "Run-Command!");
                SetRunCommandJobId(jobId);
                SubscribeCanceledJob(jobId);
                RunCommandJob(jobId, input);
                UnsubscribeCanceledJob(jobId);
                // A cancel may already have freed the slot for a newer command
                // job; that job's id must stay.
                std::lock_guard lock(jobIdMutex);
                if (runCommandJobId == jobId) runCommandJobId.clear();
            }
        } else if (name == "SWUpdate") {
            if (initialPass && Exists(agentStartedPath)) {
                Logger::Log(LOG_DEBUG,
                            "This job will not run now, the agent may have restarted without "
                            "rebooting Zundrel.");
            } else if (Exists(swupdateWaitingPath)) {
                Logger::Log(LOG_DEBUG, "Waiting for reboot after last firmware update.");
                UpdateJobState(jobId, "FAILED",
                               Reason("前回のファームウェアアップデート後の再起動待ちです。"));
            } else if (GetSwUpdateJobId() == jobId) {
                Logger::Log(LOG_DEBUG, "the SWUpdate job is running now (jobId: %s)",
                            jobId.c_str());
            } else {
                Logger::Log(LOG_DEBUG, "SWUpdate!");
                SetSwUpdateJobId(jobId);
                SwUpdateJob(jobId, input);
            }
        } else {
            Logger::Log(LOG_WARN, "Unknown action");
            UpdateJobState(jobId, "FAILED", Reason("未定義のアクションです。: " + name));
        }
    }
}

}  // namespace plovex
