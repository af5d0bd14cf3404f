// The agent's side of the cloud's jobs service: job-change notifications, the
// pending list, describes, status updates, and the jobs themselves
// ("SWUpdate" and "Run-Command").
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "iot/jobs_client.h"
#include "iot/mqtt_connection.h"
#include "jobs/result_slot.h"

namespace plovex {

using StatusDetails = std::map<std::string, std::string>;

class JobHandler {
public:
    JobHandler(std::string thingName, bool allowExecCommand,
               std::shared_ptr<iot::MqttConnection> connection);
    JobHandler(const JobHandler&) = delete;
    JobHandler& operator=(const JobHandler&) = delete;

    bool SubscribeJobExecutionsChanged();
    bool SubscribeUpdateJobExecution();
    bool SubscribeGetPendingJobExecutions();
    bool SubscribeDescribeJobExecution();

    bool GetPendingJobExecutions(std::vector<iot::JobExecutionSummary>& queued,
                                 std::vector<iot::JobExecutionSummary>& inProgress);
    bool GetDescribeJobExecution(std::vector<iot::JobExecutionSummary> summaries,
                                 std::vector<iot::JobExecutionData>& executions);
    void DescribeAndStartJobs(std::vector<iot::JobExecutionSummary> summaries);
    std::optional<iot::RejectedError> UpdateJobState(std::string jobId, std::string status,
                                                     StatusDetails statusDetails);

    std::string GetRunCommandJobId();
    std::string GetSwUpdateJobId();
    void SetSwUpdateJobId(const std::string& id);

    void MainLoop();

    // Start-up pass over the jobs left from before this start, and the body of
    // every job thread.
    void InitialJobExecution();
    void ExecuteJob(std::string jobId, nlohmann::json steps);

    // Run-Command jobs and their cancellation.
    void RunCommandJob(const std::string& jobId, const nlohmann::json& input);
    void SubscribeCanceledJob(const std::string& jobId);
    void UnsubscribeCanceledJob(const std::string& jobId);
    void onCanceledJob(const std::string& payload);

    // SWUpdate jobs.
    void SwUpdateJob(const std::string& jobId, const nlohmann::json& input);
    bool fileContent(const std::string& jobId);

private:
    struct PendingLists {
        std::vector<iot::JobExecutionSummary> queued;
        std::vector<iot::JobExecutionSummary> inProgress;
    };

    void onJobExecutionsChanged(const iot::JobExecutionsChangedEvent* event, int errorCode);
    void onGetPendingJobExecutionsAccepted(const iot::GetPendingJobExecutionsResponse* reply,
                                           int errorCode);
    void onGetPendingJobExecutionsRejected(const iot::RejectedError* reply, int errorCode);
    void onSubscribeDescribeJobExecutionAccepted(const iot::DescribeJobExecutionResponse* reply,
                                                 int errorCode, const std::string& topicJobId);
    void onSubscribeDescribeJobExecutionRejected(const iot::RejectedError* reply, int errorCode,
                                                 const std::string& topicJobId);
    void onUpdateJobExecutionAccepted(const iot::UpdateJobExecutionResponse* reply, int errorCode,
                                      const std::string& topicJobId);
    void onUpdateJobExecutionRejected(const iot::RejectedError* reply, int errorCode,
                                      const std::string& topicJobId);
    void FulfilPending(const std::string& clientToken, PendingLists lists);
    void StartJobThreads();
    void JobThread();
    bool JobsWaitForAThread();
    void SetRunCommandJobId(const std::string& id);
    void SwUpdateNewRun(const std::string& jobId, const nlohmann::json& input);
    void SwUpdateResume(const std::string& jobId);

    std::mutex jobIdMutex;
    std::mutex updateMutex;
    ResultSlot<void> jobExecutionsChanged;
    // Armed when the initial pass begins and taken by the main loop: a change
    // notified between the two is not lost.
    std::future<void> firstChange;
    ResultSlot<std::vector<iot::JobExecutionSummary>> inProgressJobs;
    ResultSlot<std::vector<iot::JobExecutionSummary>> queuedJobs;
    // No execution when the describe was rejected or its reply held none;
    // unreadable when the reply could not be read at all.
    struct Described {
        std::optional<iot::JobExecutionData> execution;
        bool unreadable = false;
    };
    ResultSlot<Described> describeResult;
    ResultSlot<std::optional<iot::RejectedError>> updateResult;
    std::string agentStartedPath = "/run/zundrel_plovex_agent_started";
    std::string installDonePath = "/var/log/swupdate/zundrel_plovex_install_done";
    std::string swupdateWaitingPath = "/run/swupdate_waiting";
    std::string swUpdateJobId;
    std::string runCommandJobId;
    bool initialPass = true;
    std::string thingName;
    bool allowExecCommand;
    std::shared_ptr<iot::MqttConnection> connection;
    std::unique_ptr<iot::JobsClient> jobsClient;
    bool stopRequested = false;

    // After the initial pass jobs run on a few job threads; the jobs beyond
    // them wait their turn in the order they came.
    std::mutex jobQueueMutex;
    std::deque<std::pair<std::string, nlohmann::json>> jobQueue;
    // Ids of the jobs that wait in the queue or run on a job thread.
    std::set<std::string> jobsInHand;
    size_t jobThreads = 0;
    size_t busyJobThreads = 0;
};

// Removes terminal escape sequences (ESC "[" parameters, intermediates, final
// byte) in place; true when the text changed.
bool RemoveAnsiEscapes(std::string& text);

// Cuts the text after 1024 characters of UTF-8; true when it was cut.
bool TruncateUtf8(std::string& text);

// The update tool's command line; catm1Option is " -n 12k" or empty.
std::string BuildSwUpdateCommand(const std::string& jobId, const std::string& postAction,
                                 const std::string& url, const std::string& catm1Option);

// True when the URL can go into the update tool's command line as it stands:
// only URL characters that mean nothing to the shell inside single quotes,
// and no "-" in front.
bool IsSafeSwUpdateUrl(const std::string& url);

}  // namespace plovex
