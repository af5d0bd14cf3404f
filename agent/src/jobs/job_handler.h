// The agent's side of the cloud's jobs service: job-change notifications, the
// pending list, describes, status updates, and the jobs themselves
// ("SWUpdate" and "Run-Command").
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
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

// Made at the end of each start's pass over the jobs; /run does not outlive a boot.
inline constexpr const char* kAgentStartedPath = "/run/zundrel_plovex_agent_started";

// What the cloud answered to a status update: accepted, or its rejection.
// Neither when no answer came in time or the update could not be sent.
struct UpdateAnswer {
    bool answered = false;
    std::optional<iot::RejectedError> rejection;
    bool Accepted() const { return answered && !rejection; }
};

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
    // Describes the jobs all at once and waits for the answers, 30 s at most
    // in all; a job whose describe got no answer by then is skipped, or, in
    // the start-up pass, asked again until one comes.
    bool GetDescribeJobExecution(std::vector<iot::JobExecutionSummary> summaries,
                                 std::vector<iot::JobExecutionData>& executions);
    bool DescribeAndStartJobs(std::vector<iot::JobExecutionSummary> summaries);
    UpdateAnswer UpdateJobState(std::string jobId, std::string status, StatusDetails statusDetails);

    std::string GetRunCommandJobId();
    std::string GetSwUpdateJobId();
    void SetSwUpdateJobId(const std::string& id);

    void MainLoop();

    // Start-up pass over the jobs left from before this start, and the body of
    // every job thread. The pass asks the cloud again for whatever it does
    // not answer, for as long as that takes: it ends once the jobs in
    // progress have been settled.
    void InitialJobExecution();
    // Waits for the start-up pass to end, at most as long as one answer of
    // the cloud may take; false when it still waits for the cloud.
    bool WaitInitialPass();
    void ExecuteJob(std::string jobId, nlohmann::json steps);

    // What a job step gets before its action runs.
    enum class Verdict {
        kRun,                  // the action's slot is this job's now
        kDuplicate,            // a job of the same action runs or is about to
        kCommandsNotAllowed,   // Run-Command on a device that allows none
        kCommandAfterRestart,  // Run-Command found by the start-up pass
        kUpdateLeftAlone,      // SWUpdate found by the pass after a restart without reboot
        kUpdateWaitsForReboot,
        kOther,  // not one of the two actions
    };
    // Decides a step of the named action for the job, and takes the action's
    // slot when it runs. Check and take are one step, so two jobs never both
    // pass. A command's job is listened to for its cancel from here on.
    Verdict DecideStep(const std::string& actionName, const std::string& jobId);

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
    // The pending lists for the start-up pass, asked again while no answer
    // comes: the answer to any of its latest asks is taken.
    PendingLists AwaitPendingLists();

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
    // No execution when the describe was rejected or its reply held none;
    // unreadable when the reply could not be read at all.
    struct Described {
        std::optional<iot::JobExecutionData> execution;
        bool unreadable = false;
    };
    // Asks the cloud to describe the job; false when the ask could not be
    // sent. With keepEarlierAsks an answer to an earlier ask of the job, not
    // answered yet, still counts; otherwise only this ask's does.
    bool AskDescribe(const std::string& jobId, bool keepEarlierAsks = false);
    // From a reply handler: taken when it answers an ask of its job still
    // waited for, by client token, or by the job id of its topic when it has
    // no token.
    bool TakeDescribeAnswer(const std::string& topicJobId, const std::optional<std::string>& token,
                            Described described);
    // On the main loop's thread: the job of an answered describe is queued.
    void StartDescribed(const std::string& jobId, Described described);
    // One turn of the main loop: the pending list, and a describe of each
    // queued job neither taken nor asked already; in a pass over the silent
    // ones, also of each whose describe has gone without an answer. False
    // when it is to be taken again soon.
    bool Turn(bool silentPass);
    void ExecuteSteps(const std::string& jobId, const nlohmann::json& steps,
                      std::optional<Verdict> first);
    void AdmitJob(const iot::JobExecutionData& execution, nlohmann::json steps);
    // True when the execution waits in the queue, runs, or ended lately.
    bool TakenAlready(const std::string& jobId, const std::optional<int64_t>& number);
    void StartJobThreads();
    void JobThread();
    bool JobsWaitForAThread();
    void SetRunCommandJobId(const std::string& id);
    // Gives the command slot back, when this job still holds it.
    void ReleaseRunCommand(const std::string& jobId);
    // True once the job is known to have been ended in the cloud by others
    // than its own steps (a cancel, a removal): no further step of it starts.
    bool EndedInTheCloud(const std::string& jobId);
    void NoteEndedInTheCloud(const std::string& jobId);
    // A final status of the job was sent and not refused.
    void NoteOwnFinalStatus(const std::string& jobId, const std::string& status);
    // True when a final status of ours, sent by an earlier step of the job
    // and not refused, has ended the execution (its answer may have been lost).
    bool EndedByAnEarlierStep(const std::string& jobId);
    // Whether a step whose IN_PROGRESS got this answer may start its process.
    bool StepMayStart(const std::string& jobId, const UpdateAnswer& inProgress);
    // Sends a step's final status, twice at most: once more as it was when
    // no answer came, or, when the cloud refused it and ifRefused is given,
    // once more with the details ifRefused makes for the refusal.
    using RefusedDetails = std::function<StatusDetails(const iot::RejectedError&)>;
    UpdateAnswer SendFinalStatus(const std::string& jobId, const std::string& status,
                                 const StatusDetails& details,
                                 const RefusedDetails& ifRefused = nullptr);
    void SwUpdateNewRun(const std::string& jobId, const nlohmann::json& input);
    void SwUpdateResume(const std::string& jobId);

    std::mutex jobIdMutex;
    std::mutex updateMutex;
    ResultSlot<std::vector<iot::JobExecutionSummary>> inProgressJobs;
    ResultSlot<std::vector<iot::JobExecutionSummary>> queuedJobs;
    ResultSlot<std::optional<iot::RejectedError>> updateResult;
    std::string agentStartedPath = kAgentStartedPath;
    std::string installDonePath = "/var/log/swupdate/zundrel_plovex_install_done";
    std::string swupdateWaitingPath = "/run/swupdate_waiting";
    std::string swUpdateJobId;
    std::string runCommandJobId;
    bool initialPass = true;
    bool initialPassEnded = false;  // under loopMutex
    std::string thingName;
    bool allowExecCommand;
    std::shared_ptr<iot::MqttConnection> connection;
    std::unique_ptr<iot::JobsClient> jobsClient;
    bool stopRequested = false;

    // After the initial pass jobs run on a few job threads; the jobs beyond
    // them wait their turn in the order they came.
    struct QueuedJob {
        std::string key;  // see jobsInHand
        std::string jobId;
        nlohmann::json steps;
        std::optional<Verdict> first;  // decided for its first step on arrival
        std::string failure;           // when set, the job fails with this reason
    };
    std::mutex jobQueueMutex;
    std::deque<QueuedJob> jobQueue;
    // Executions (job id and execution number) that wait in the queue or run
    // on a job thread, and those that ended lately, oldest first.
    std::set<std::string> jobsInHand;
    std::set<std::string> endedJobs;
    std::deque<std::string> endedOrder;
    size_t jobThreads = 0;
    size_t busyJobThreads = 0;

    // What wakes the main loop: a change notified (also one during the
    // initial pass), and answers to describes.
    std::mutex loopMutex;
    std::condition_variable loopWake;
    bool changePending = false;
    // The asks of each job whose describe has no answer yet, by job id.
    // Many are in flight at once; those without an answer past the bound are
    // asked again together by a pass of the main loop, and one is forgotten
    // once its job is no longer queued. In the start-up pass an answer to any
    // of the latest few asks of a job is its answer.
    struct DescribeAsk {
        std::vector<std::string> tokens;
        std::chrono::steady_clock::time_point askedAt;  // of the latest
    };
    std::map<std::string, DescribeAsk> describeAsks;
    std::optional<std::chrono::steady_clock::time_point> lastSilentPass;
    std::deque<std::pair<std::string, Described>> describeAnswers;

    // Jobs in hand that the cloud has ended without them: canceled, or their
    // statuses refused as those of an ended or removed execution (under
    // jobIdMutex).
    std::set<std::string> endedInTheCloud;
    // Jobs whose steps run now, and whether one of their own final statuses
    // has ended the execution in the cloud (under jobIdMutex).
    std::map<std::string, bool> endedByOwnStatus;
};

// The action name of a job step: empty when missing or not a string.
std::string ActionNameOf(const nlohmann::json& step);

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
