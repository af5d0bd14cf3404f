#include "jobs/job_handler.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <type_traits>

#include "iot/uuid.h"
#include "logger.h"

namespace plovex {

namespace {

// Waits for one acknowledgement. The handler may be called more than once or
// never; Wait must only be called when the operation was started.
class AckWait {
public:
    AckWait() : slot_(std::make_shared<ResultSlot<void>>()), future_(slot_->Arm()) {}

    iot::AckHandler Handler(std::function<void(int)> onAck = nullptr) {
        return [slot = slot_, onAck = std::move(onAck)](int errorCode) {
            if (onAck) onAck(errorCode);
            slot->Fulfil();
        };
    }

    void Wait() { future_.wait(); }

    // False when the deadline passed first.
    bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
        return future_.wait_until(deadline) == std::future_status::ready;
    }

private:
    std::shared_ptr<ResultSlot<void>> slot_;
    std::future<void> future_;
};

// Job threads that run at once. One command and one update run at a time; the
// other jobs are answered in a moment, so a few threads keep the jobs of
// several batches going together.
constexpr size_t kMaxJobThreads = 8;

// A job reads its document in place and keeps the command's output on the
// heap: even a sanitizer build touches under 32 KiB of this.
constexpr size_t kJobThreadStack = 256 * 1024;

// A job that found no thread to run it is tried again this often.
constexpr auto kJobThreadRetry = std::chrono::seconds(5);

// The cloud answers a request within a second. One whose answer has not come
// by this time (lost, or only another request's answer came) takes its
// failure path, well before the keep-alive of 120 s would notice a dead link.
constexpr auto kReplyTimeout = std::chrono::seconds(30);
constexpr long long kReplyTimeoutSeconds = kReplyTimeout.count();

// A turn of the main loop that went without an answer is taken again after
// this pause: the cloud notifies a new job only once.
constexpr auto kTurnRetry = std::chrono::seconds(5);

// Executions that ended lately. The cloud may still list one that ended while
// a turn of the main loop was under way (listed, then described and admitted
// after its end); far fewer than this end during one turn.
constexpr size_t kEndedJobsKept = 1024;

// A describe that went unanswered is asked once more, behind the other jobs:
// an answer may have been lost. After that the job is not described again in
// this run, so that it does not hold up every later turn for the whole wait.
constexpr int kDescribeTries = 2;

template <class T>
bool Answered(std::future<T>& future, std::chrono::steady_clock::time_point deadline) {
    return future.wait_until(deadline) == std::future_status::ready;
}

using ThreadBody = std::unique_ptr<std::function<void()>>;

void* RunThreadBody(void* arg) {
    ThreadBody body(static_cast<std::function<void()>*>(arg));
    (*body)();
    return nullptr;
}

// Starts the body on a thread with a small stack; takes the body only when it
// returns 0, and otherwise the error number.
int StartJobThread(ThreadBody& body, bool detached, pthread_t& thread) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return rc;
    int rc = pthread_attr_setstacksize(&attr, kJobThreadStack);
    if (rc == 0 && detached) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (rc == 0) rc = pthread_create(&thread, &attr, RunThreadBody, body.get());
    pthread_attr_destroy(&attr);
    if (rc == 0) body.release();
    return rc;
}

// Tag of the get-pending request: a reply that cannot be read has no client
// token, and only one such request is outstanding at a time.
const std::string kPendingTag = "get-pending";

const char kUnreadableDocument[] = "Jobドキュメントを読み取れませんでした。";

std::string TokenOf(const std::optional<std::string>& token) { return token.value_or(""); }

// A reply whose client token names another request is not ours. A reply
// without one answers, by its kind, the request that waits for it: the job id
// of its topic says which.
template <class T>
bool FulfilReply(ResultSlot<T>& slot, const std::optional<std::string>& token,
                 const std::string& topicJobId, std::type_identity_t<T> value) {
    if (token && !token->empty()) return slot.Fulfil(*token, std::move(value));
    return slot.FulfilForTag(topicJobId, std::move(value));
}

}  // namespace

JobHandler::JobHandler(std::string thingName, bool allowExecCommand,
                       std::shared_ptr<iot::MqttConnection> connection)
    : thingName(std::move(thingName)),
      allowExecCommand(allowExecCommand),
      connection(connection),
      jobsClient(std::make_unique<iot::JobsClient>(std::move(connection))) {}

bool JobHandler::SubscribeJobExecutionsChanged() {
    AckWait ack;
    const bool ok = jobsClient->SubscribeToJobExecutionsChangedEvents(
        thingName, [this](const auto* event, int code) { onJobExecutionsChanged(event, code); },
        ack.Handler());
    if (ok) ack.Wait();
    return ok;
}

bool JobHandler::SubscribeUpdateJobExecution() {
    AckWait accepted, rejected;
    const bool okAccepted = jobsClient->SubscribeToUpdateJobExecutionAccepted(
        thingName, "",
        [this](const auto* reply, int code, const std::string& jobId) {
            onUpdateJobExecutionAccepted(reply, code, jobId);
        },
        accepted.Handler());
    const bool okRejected = jobsClient->SubscribeToUpdateJobExecutionRejected(
        thingName, "",
        [this](const auto* reply, int code, const std::string& jobId) {
            onUpdateJobExecutionRejected(reply, code, jobId);
        },
        rejected.Handler());
    if (okAccepted) accepted.Wait();
    if (okRejected) rejected.Wait();
    return okAccepted && okRejected;
}

bool JobHandler::SubscribeGetPendingJobExecutions() {
    AckWait accepted, rejected;
    const bool okAccepted = jobsClient->SubscribeToGetPendingJobExecutionsAccepted(
        thingName,
        [this](const auto* reply, int code) { onGetPendingJobExecutionsAccepted(reply, code); },
        accepted.Handler([](int code) {
            if (code != 0) {
                Logger::Log(LOG_WARN, "Error subscribing to get Job accepted: %s",
                            iot::JobsErrorText(code).c_str());
            }
        }));
    const bool okRejected = jobsClient->SubscribeToGetPendingJobExecutionsRejected(
        thingName,
        [this](const auto* reply, int code) { onGetPendingJobExecutionsRejected(reply, code); },
        rejected.Handler([](int code) {
            if (code != 0) {
                Logger::Log(LOG_WARN, "Error subscribing to get Job rejected: %s",
                            iot::JobsErrorText(code).c_str());
            }
        }));
    if (okAccepted) accepted.Wait();
    if (okRejected) rejected.Wait();
    return okAccepted && okRejected;
}

bool JobHandler::SubscribeDescribeJobExecution() {
    AckWait accepted, rejected;
    const bool okAccepted = jobsClient->SubscribeToDescribeJobExecutionAccepted(
        thingName, "",
        [this](const auto* reply, int code, const std::string& jobId) {
            onSubscribeDescribeJobExecutionAccepted(reply, code, jobId);
        },
        accepted.Handler());
    const bool okRejected = jobsClient->SubscribeToDescribeJobExecutionRejected(
        thingName, "",
        [this](const auto* reply, int code, const std::string& jobId) {
            onSubscribeDescribeJobExecutionRejected(reply, code, jobId);
        },
        rejected.Handler());
    if (okAccepted) accepted.Wait();
    if (okRejected) rejected.Wait();
    return okAccepted && okRejected;
}

bool JobHandler::GetPendingJobExecutions(std::vector<iot::JobExecutionSummary>& queued,
                                         std::vector<iot::JobExecutionSummary>& inProgress) {
    AckWait ack;
    iot::GetPendingJobExecutionsRequest request;
    request.ThingName = thingName;
    request.ClientToken = iot::NewUuid();
    auto queuedFuture = queuedJobs.Arm(request.ClientToken, kPendingTag);
    auto inProgressFuture = inProgressJobs.Arm(request.ClientToken, kPendingTag);
    const bool ok = jobsClient->PublishGetPendingJobExecutions(request, ack.Handler([](int code) {
        if (code != 0) {
            Logger::Log(LOG_WARN, "Error: publishing to get JobExecution failed: %s",
                        iot::JobsErrorText(code).c_str());
        }
    }));
    if (!ok) {
        // No reply can come for a publish that never left.
        queuedJobs.Disarm();
        inProgressJobs.Disarm();
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kReplyTimeout;
    if (!ack.WaitUntil(deadline) || !Answered(queuedFuture, deadline) ||
        !Answered(inProgressFuture, deadline)) {
        // A late answer finds the slots closed, or armed for a newer token.
        queuedJobs.Disarm();
        inProgressJobs.Disarm();
        Logger::Log(LOG_WARN, "no answer to the request for pending jobs within %lld s",
                    kReplyTimeoutSeconds);
        return false;
    }
    queued = queuedFuture.get();
    inProgress = inProgressFuture.get();
    return true;
}

bool JobHandler::GetDescribeJobExecution(std::vector<iot::JobExecutionSummary> summaries,
                                         std::vector<iot::JobExecutionData>& executions,
                                         size_t* unanswered) {
    iot::DescribeJobExecutionRequest request;
    request.ThingName = thingName;
    bool ok = true;
    auto missesOf = [this](const iot::JobExecutionSummary& summary) {
        if (!summary.JobId) return 0;
        auto it = describeMisses.find(*summary.JobId);
        return it == describeMisses.end() ? 0 : it->second;
    };
    std::stable_partition(summaries.begin(), summaries.end(),
                          [&](const auto& summary) { return missesOf(summary) == 0; });
    for (const auto& summary : summaries) {
        if (!summary.JobId) {
            Logger::Log(LOG_WARN, "job does not have ID");
            continue;
        }
        if (missesOf(summary) >= kDescribeTries) {
            Logger::Log(LOG_DEBUG, "job %s is not described again: its describe went unanswered",
                        summary.JobId->c_str());
            continue;
        }
        Logger::Log(LOG_DEBUG, "job ID: %s", summary.JobId->c_str());
        request.JobId = *summary.JobId;
        request.ClientToken = iot::NewUuid();
        request.IncludeJobDocument = true;
        AckWait ack;
        auto described = describeResult.Arm(request.ClientToken, request.JobId);
        const bool published =
            jobsClient->PublishDescribeJobExecution(request, ack.Handler([](int code) {
                if (code != 0) {
                    Logger::Log(LOG_WARN, "publishDescribeJobExecutionHandler: Error %d occurred",
                                code);
                }
            }));
        if (!published) {
            // No reply can come; the batch is dropped, the others are still asked.
            describeResult.Disarm();
            ok = false;
            continue;
        }
        const auto deadline = std::chrono::steady_clock::now() + kReplyTimeout;
        if (!ack.WaitUntil(deadline) || !Answered(described, deadline)) {
            describeResult.Disarm();
            Logger::Log(LOG_WARN, "no answer to the describe of %s within %lld s; it is skipped",
                        request.JobId.c_str(), kReplyTimeoutSeconds);
            if (NoteDescribeMiss(request.JobId) < kDescribeTries) {
                if (unanswered != nullptr) ++*unanswered;
            } else {
                Logger::Log(LOG_WARN, "job %s is not described again in this run",
                            request.JobId.c_str());
            }
            continue;
        }
        // Reset in place: erased, a later miss would list the job twice in
        // describeMissOrder, and the older entry would forget the newer.
        if (auto it = describeMisses.find(request.JobId); it != describeMisses.end())
            it->second = 0;
        auto outcome = described.get();
        if (outcome.execution) {
            executions.push_back(std::move(*outcome.execution));
        } else if (outcome.unreadable) {
            // Left as it is, the job would be described again at every start
            // and every notification, and never end.
            Logger::Log(LOG_WARN, "The job document of %s could not be read, so the job fails.",
                        request.JobId.c_str());
            UpdateJobState(request.JobId, "FAILED", {{"reason", kUnreadableDocument}});
        } else {
            Logger::Log(LOG_WARN, "job %s could not be described; it is skipped",
                        request.JobId.c_str());
        }
    }
    return ok;
}

int JobHandler::NoteDescribeMiss(const std::string& jobId) {
    auto [it, added] = describeMisses.try_emplace(jobId, 0);
    if (added) {
        describeMissOrder.push_back(jobId);
        if (describeMissOrder.size() > kEndedJobsKept) {
            describeMisses.erase(describeMissOrder.front());
            describeMissOrder.pop_front();
        }
    }
    return ++it->second;
}

bool JobHandler::DescribeAndStartJobs(std::vector<iot::JobExecutionSummary> summaries) {
    std::vector<iot::JobExecutionData> executions;
    size_t unanswered = 0;
    if (!GetDescribeJobExecution(std::move(summaries), executions, &unanswered)) {
        Logger::Log(LOG_WARN, "failed to get job executions");
        return unanswered == 0;
    }
    for (const auto& execution : executions) {
        if (!execution.JobId) {
            Logger::Log(LOG_WARN, "job does not have ID");
            continue;
        }
        nlohmann::json steps;
        if (execution.JobDocument && execution.JobDocument->is_object()) {
            auto it = execution.JobDocument->find("steps");
            if (it != execution.JobDocument->end()) steps = *it;
        }
        if (!initialPass) {
            AdmitJob(execution, std::move(steps));
            continue;
        }
        // One job at a time during the initial pass, each run to its end.
        ThreadBody job = std::make_unique<std::function<void()>>(
            [this, jobId = *execution.JobId, steps = std::move(steps)]() mutable {
                ExecuteJob(std::move(jobId), std::move(steps));
            });
        pthread_t thread;
        if (int rc = StartJobThread(job, false, thread); rc == 0) {
            pthread_join(thread, nullptr);
        } else {
            Logger::Log(LOG_WARN, "failed to start a job thread: %s", std::strerror(rc));
            (*job)();
        }
    }
    if (!initialPass) StartJobThreads();
    return unanswered == 0;
}

void JobHandler::AdmitJob(const iot::JobExecutionData& execution, nlohmann::json steps) {
    const std::string& jobId = *execution.JobId;
    if (execution.Status && *execution.Status != "QUEUED" && *execution.Status != "IN_PROGRESS") {
        Logger::Log(LOG_DEBUG, "job %s has ended already", jobId.c_str());
        return;
    }
    std::string key = jobId + "#";
    if (execution.ExecutionNumber) key += std::to_string(*execution.ExecutionNumber);
    {
        std::lock_guard lock(jobQueueMutex);
        // The cloud lists a job as queued until its first status, and may list
        // it once more after its end: a job runs once per start of the agent.
        if (jobsInHand.count(key) != 0) {
            Logger::Log(LOG_DEBUG, "job %s is in hand already", jobId.c_str());
            return;
        }
        if (endedJobs.count(key) != 0) {
            Logger::Log(LOG_DEBUG, "job %s has ended already", jobId.c_str());
            return;
        }
        jobsInHand.insert(key);
    }
    {
        // A mark left by a former execution of the job says nothing of this one.
        std::lock_guard lock(jobIdMutex);
        endedInTheCloud.erase(jobId);
    }
    // Decided here, on this one thread in the order the jobs come, and not
    // when a job thread is free: a job of an action that runs or is about to
    // is refused at once, and two never run together.
    std::optional<Verdict> first;
    if (steps.is_array() && !steps.empty()) first = DecideStep(ActionNameOf(steps[0]), jobId);
    std::lock_guard lock(jobQueueMutex);
    jobQueue.push_back({std::move(key), jobId, std::move(steps), first});
}

void JobHandler::StartJobThreads() {
    std::lock_guard lock(jobQueueMutex);
    // Threads not busy with a job take the next ones from the queue.
    while (jobThreads < kMaxJobThreads && jobQueue.size() > jobThreads - busyJobThreads) {
        ThreadBody body = std::make_unique<std::function<void()>>([this] { JobThread(); });
        pthread_t thread;
        if (int rc = StartJobThread(body, true, thread); rc != 0) {
            // The jobs wait in the queue for a thread that ends or can be made.
            Logger::Log(LOG_WARN, "failed to start a job thread: %s", std::strerror(rc));
            return;
        }
        ++jobThreads;
    }
}

void JobHandler::JobThread() {
    std::unique_lock lock(jobQueueMutex);
    while (!jobQueue.empty()) {
        QueuedJob job = std::move(jobQueue.front());
        jobQueue.pop_front();
        ++busyJobThreads;
        lock.unlock();
        ExecuteSteps(job.jobId, job.steps, job.first);
        lock.lock();
        --busyJobThreads;
        jobsInHand.erase(job.key);
        endedJobs.insert(job.key);
        endedOrder.push_back(std::move(job.key));
        if (endedOrder.size() > kEndedJobsKept) {
            endedJobs.erase(endedOrder.front());
            endedOrder.pop_front();
        }
    }
    --jobThreads;
}

bool JobHandler::JobsWaitForAThread() {
    std::lock_guard lock(jobQueueMutex);
    return jobThreads == 0 && !jobQueue.empty();
}

UpdateAnswer JobHandler::UpdateJobState(std::string jobId, std::string status,
                                        StatusDetails statusDetails) {
    std::lock_guard lock(updateMutex);
    Logger::Log(LOG_DEBUG, "Publishing request to update job status of %s to %s...", jobId.c_str(),
                status.c_str());
    // A value over the cloud's limit would make it refuse the whole update.
    for (auto& [key, value] : statusDetails) TruncateUtf8(value);

    iot::UpdateJobExecutionRequest request;
    request.ClientToken = iot::NewUuid();
    request.ThingName = thingName;
    request.JobId = jobId;
    request.Status = status;
    request.StatusDetails = std::move(statusDetails);

    auto result = updateResult.Arm(request.ClientToken, jobId);
    const bool published =
        jobsClient->PublishUpdateJobExecution(request, [jobId, status](int code) {
            if (code != 0) {
                Logger::Log(LOG_WARN, "Failed to update the status of %s. error: %s", jobId.c_str(),
                            iot::JobsErrorText(code).c_str());
            } else {
                Logger::Log(LOG_DEBUG, "Succeeded to update the status of %s to %s.", jobId.c_str(),
                            status.c_str());
            }
        });
    if (!published) {
        updateResult.Disarm();
        Logger::Log(LOG_WARN, "Failed to update the status of %s. error: %s", jobId.c_str(),
                    "the request could not be published");
        return {};
    }
    Logger::Log(LOG_DEBUG, "Published request to update job.");
    if (!Answered(result, std::chrono::steady_clock::now() + kReplyTimeout)) {
        updateResult.Disarm();
        // Sent: the cloud may have applied it, and the answer was lost.
        NoteOwnFinalStatus(jobId, status);
        Logger::Log(LOG_WARN, "no answer to the status update of %s within %lld s", jobId.c_str(),
                    kReplyTimeoutSeconds);
        return {};
    }
    UpdateAnswer answer{true, result.get()};
    if (!answer.rejection) NoteOwnFinalStatus(jobId, status);
    return answer;
}

std::string JobHandler::GetRunCommandJobId() {
    std::lock_guard lock(jobIdMutex);
    return runCommandJobId;
}

std::string JobHandler::GetSwUpdateJobId() {
    std::lock_guard lock(jobIdMutex);
    return swUpdateJobId;
}

void JobHandler::SetSwUpdateJobId(const std::string& id) {
    std::lock_guard lock(jobIdMutex);
    swUpdateJobId = id;
}

void JobHandler::SetRunCommandJobId(const std::string& id) {
    std::lock_guard lock(jobIdMutex);
    runCommandJobId = id;
}

void JobHandler::ReleaseRunCommand(const std::string& jobId) {
    std::lock_guard lock(jobIdMutex);
    // A cancel may already have freed the slot for a newer command job.
    if (runCommandJobId == jobId) runCommandJobId.clear();
}

bool JobHandler::EndedInTheCloud(const std::string& jobId) {
    std::lock_guard lock(jobIdMutex);
    return endedInTheCloud.count(jobId) != 0;
}

void JobHandler::NoteEndedInTheCloud(const std::string& jobId) {
    std::lock_guard lock(jobIdMutex);
    // Only for jobs whose steps run, which forget it at their end.
    if (endedByOwnStatus.count(jobId) != 0) endedInTheCloud.insert(jobId);
}

void JobHandler::NoteOwnFinalStatus(const std::string& jobId, const std::string& status) {
    if (status == "IN_PROGRESS") return;
    std::lock_guard lock(jobIdMutex);
    if (auto it = endedByOwnStatus.find(jobId); it != endedByOwnStatus.end()) it->second = true;
}

bool JobHandler::EndedByAnEarlierStep(const std::string& jobId) {
    std::lock_guard lock(jobIdMutex);
    auto it = endedByOwnStatus.find(jobId);
    return it != endedByOwnStatus.end() && it->second;
}

void JobHandler::MainLoop() {
    auto changed = firstChange.valid() ? std::move(firstChange) : jobExecutionsChanged.Arm();
    Logger::Log(LOG_DEBUG, "start job_handler main loop");
    bool askAgain = false;
    while (!stopRequested) {
        while (JobsWaitForAThread() &&
               changed.wait_for(kJobThreadRetry) == std::future_status::timeout) {
            StartJobThreads();
        }
        if (askAgain) {
            changed.wait_for(kTurnRetry);
        } else {
            changed.wait();
        }
        if (stopRequested) return;
        if (changed.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            changed = jobExecutionsChanged.Arm();
        }
        std::vector<iot::JobExecutionSummary> queued, inProgress;
        askAgain = !GetPendingJobExecutions(queued, inProgress);
        if (askAgain) Logger::Log(LOG_WARN, "failed to get Job executions");
        if (!queued.empty() && !DescribeAndStartJobs(queued)) askAgain = true;
    }
}

void JobHandler::onJobExecutionsChanged(const iot::JobExecutionsChangedEvent*, int errorCode) {
    if (errorCode != 0) {
        Logger::Log(LOG_WARN, "onJobExecutionsChanged: Error %d occurred", errorCode);
        return;
    }
    // One pending signal is enough: every turn fetches the whole pending list.
    jobExecutionsChanged.Fulfil();
}

void JobHandler::FulfilPending(const std::string& clientToken, PendingLists lists) {
    if (clientToken.empty()) {
        queuedJobs.FulfilForTag(kPendingTag, std::move(lists.queued));
        inProgressJobs.FulfilForTag(kPendingTag, std::move(lists.inProgress));
        return;
    }
    if (!queuedJobs.Fulfil(clientToken, std::move(lists.queued))) {
        Logger::Log(LOG_DEBUG, "ignoring a pending-jobs reply that answers no request of ours");
    }
    inProgressJobs.Fulfil(clientToken, std::move(lists.inProgress));
}

void JobHandler::onGetPendingJobExecutionsAccepted(
    const iot::GetPendingJobExecutionsResponse* reply, int errorCode) {
    if (errorCode != 0 || reply == nullptr) {
        Logger::Log(LOG_WARN, "Error getting job: %s.", iot::JobsErrorText(errorCode).c_str());
        FulfilPending("", {});
        return;
    }
    // A reply without a client token answers, by its kind, the request that waits.
    FulfilPending(TokenOf(reply->ClientToken),
                  {reply->QueuedJobs.value_or(std::vector<iot::JobExecutionSummary>{}),
                   reply->InProgressJobs.value_or(std::vector<iot::JobExecutionSummary>{})});
}

void JobHandler::onGetPendingJobExecutionsRejected(const iot::RejectedError* reply, int errorCode) {
    if (errorCode != 0 || reply == nullptr) {
        Logger::Log(LOG_WARN, "Error on getting job: %s.", iot::JobsErrorText(errorCode).c_str());
        FulfilPending("", {});
        return;
    }
    Logger::Log(LOG_WARN, "Getting job failed with message %s.",
                LogEscape(reply->Message.value_or("")).c_str());
    FulfilPending(TokenOf(reply->ClientToken), {});
}

void JobHandler::onSubscribeDescribeJobExecutionAccepted(
    const iot::DescribeJobExecutionResponse* reply, int errorCode, const std::string& topicJobId) {
    if (errorCode != 0 || reply == nullptr) {
        Logger::Log(LOG_WARN, "onSubscribeDescribeJobExecutionAccepted: Error %d occurred",
                    errorCode);
        // The describing thread must not wait for ever; it fails this job.
        describeResult.FulfilForTag(topicJobId, {std::nullopt, true});
        return;
    }
    if (!FulfilReply(describeResult, reply->ClientToken, topicJobId, {reply->Execution})) {
        Logger::Log(LOG_DEBUG, "ignoring a describe reply that answers no request of ours");
    }
}

void JobHandler::onSubscribeDescribeJobExecutionRejected(const iot::RejectedError* reply,
                                                         int errorCode,
                                                         const std::string& topicJobId) {
    if (errorCode != 0 || reply == nullptr) {
        Logger::Log(LOG_WARN, "onSubscribeDescribeJobExecutionRejected: Error %d occurred",
                    errorCode);
        describeResult.FulfilForTag(topicJobId, {});
        return;
    }
    Logger::Log(LOG_WARN, "Service Error %d occurred", reply->Code);
    FulfilReply(describeResult, reply->ClientToken, topicJobId, {});
}

void JobHandler::onUpdateJobExecutionAccepted(const iot::UpdateJobExecutionResponse* reply,
                                              int errorCode, const std::string& topicJobId) {
    if (errorCode != 0 || reply == nullptr) {
        updateResult.FulfilForTag(topicJobId, std::nullopt);
        Logger::Log(LOG_WARN, "onUpdateJobExecutionAccepted: Error %d occurred", errorCode);
        return;
    }
    if (!FulfilReply(updateResult, reply->ClientToken, topicJobId, std::nullopt)) {
        Logger::Log(LOG_DEBUG, "ignoring an update reply that answers no request of ours");
        return;
    }
    Logger::Log(LOG_DEBUG, "Request to update job was accepted.");
}

void JobHandler::onUpdateJobExecutionRejected(const iot::RejectedError* reply, int errorCode,
                                              const std::string& topicJobId) {
    if (errorCode != 0 || reply == nullptr) {
        Logger::Log(LOG_WARN, "onUpdateJobExecutionRejected: Error %d occurred", errorCode);
        // Nothing to copy: an unreadable rejection still counts as a rejection.
        iot::RejectedError unreadable;
        unreadable.Message = iot::JobsErrorText(errorCode);
        updateResult.FulfilForTag(topicJobId, unreadable);
        return;
    }
    if (!FulfilReply(updateResult, reply->ClientToken, topicJobId, *reply)) {
        Logger::Log(LOG_DEBUG, "ignoring an update rejection that answers no request of ours");
        return;
    }
    Logger::Log(LOG_WARN, "Request to update job status was rejected. code:%d message:'%s'.",
                reply->Code, LogEscape(reply->Message.value_or("")).c_str());
}

}  // namespace plovex
