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

// Describes without answer are asked again in one pass at most this often,
// each once in it. The pass also takes those this close to their bound: the
// cloud answers within a second, and jobs asked together stay together.
constexpr auto kSilentPassInterval = kReplyTimeout;
constexpr auto kSilentPassGather = std::chrono::seconds(5);

// The asks of one request whose late answers still count as its answer: the
// cloud answers within a second, so an answer later than a few bounds has
// been lost.
constexpr size_t kAsksKept = 8;

// Executions that ended lately. The cloud may still list one that ended while
// a turn of the main loop was under way (listed, then described and admitted
// after its end); far fewer than this end during one turn.
constexpr size_t kEndedJobsKept = 1024;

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

// An execution in jobsInHand and endedJobs: the job id and its number.
std::string ExecutionKey(const std::string& jobId, const std::optional<int64_t>& number) {
    return jobId + "#" + (number ? std::to_string(*number) : std::string{});
}

// The key of a job whose document could not be read, which fails on a job thread.
std::string UnreadableKey(const std::string& jobId) { return jobId + "#unreadable"; }

// The first few of the job ids, for one log line about many.
std::string FirstFew(const std::vector<std::string>& jobIds) {
    constexpr size_t kNamed = 5;
    std::string text;
    for (size_t i = 0; i < jobIds.size() && i < kNamed; ++i) {
        if (i != 0) text += ", ";
        text += jobIds[i];
    }
    if (jobIds.size() > kNamed) text += ", ...";
    return text;
}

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

JobHandler::PendingLists JobHandler::AwaitPendingLists() {
    std::future<std::vector<iot::JobExecutionSummary>> queuedFuture;
    std::future<std::vector<iot::JobExecutionSummary>> inProgressFuture;
    bool armed = false;
    for (;;) {
        iot::GetPendingJobExecutionsRequest request;
        request.ThingName = thingName;
        request.ClientToken = iot::NewUuid();
        if (!armed) {
            queuedFuture = queuedJobs.Arm(request.ClientToken, kPendingTag);
            inProgressFuture = inProgressJobs.Arm(request.ClientToken, kPendingTag);
            armed = true;
        } else {
            // An answer to an earlier ask is as good: the slots take it too.
            // One that has come meanwhile waits in the futures.
            queuedJobs.AddKey(request.ClientToken, kAsksKept);
            inProgressJobs.AddKey(request.ClientToken, kAsksKept);
        }
        const bool published = jobsClient->PublishGetPendingJobExecutions(request, [](int code) {
            if (code != 0) {
                Logger::Log(LOG_WARN, "Error: publishing to get JobExecution failed: %s",
                            iot::JobsErrorText(code).c_str());
            }
        });
        if (!published) Logger::Log(LOG_WARN, "failed to initial get Job executions");
        // An ask that did not leave gets no answer; an earlier one still may.
        const auto deadline =
            std::chrono::steady_clock::now() + (published ? kReplyTimeout : kTurnRetry);
        if (!Answered(queuedFuture, deadline) || !Answered(inProgressFuture, deadline)) {
            if (published) {
                Logger::Log(LOG_WARN,
                            "no answer to the request for pending jobs within %lld s; it is "
                            "asked again",
                            kReplyTimeoutSeconds);
            }
            continue;
        }
        // A refusal is an answer too: its lists are empty.
        return {queuedFuture.get(), inProgressFuture.get()};
    }
}

bool JobHandler::AskDescribe(const std::string& jobId, bool keepEarlierAsks) {
    Logger::Log(LOG_DEBUG, "job ID: %s", jobId.c_str());
    iot::DescribeJobExecutionRequest request;
    request.ThingName = thingName;
    request.JobId = jobId;
    request.ClientToken = iot::NewUuid();
    request.IncludeJobDocument = true;
    {
        // Noted first: the answer may come before the publish returns.
        std::lock_guard lock(loopMutex);
        auto& ask = describeAsks[jobId];
        if (!keepEarlierAsks) ask.tokens.clear();
        ask.tokens.push_back(request.ClientToken);
        if (ask.tokens.size() > kAsksKept) {
            ask.tokens.erase(ask.tokens.begin(), ask.tokens.end() - kAsksKept);
        }
        ask.askedAt = std::chrono::steady_clock::now();
    }
    const bool published = jobsClient->PublishDescribeJobExecution(request, [](int code) {
        if (code != 0) {
            Logger::Log(LOG_WARN, "publishDescribeJobExecutionHandler: Error %d occurred", code);
        }
    });
    if (!published) {
        // No reply can come for a publish that never left.
        std::lock_guard lock(loopMutex);
        auto it = describeAsks.find(jobId);
        if (it != describeAsks.end()) {
            std::erase(it->second.tokens, request.ClientToken);
            if (it->second.tokens.empty()) describeAsks.erase(it);
        }
    }
    return published;
}

bool JobHandler::TakeDescribeAnswer(const std::string& topicJobId,
                                    const std::optional<std::string>& token, Described described) {
    std::lock_guard lock(loopMutex);
    auto it = describeAsks.find(topicJobId);
    if (it == describeAsks.end()) return false;
    const auto& tokens = it->second.tokens;
    if (token && !token->empty() &&
        std::find(tokens.begin(), tokens.end(), *token) == tokens.end()) {
        return false;
    }
    describeAsks.erase(it);
    describeAnswers.emplace_back(topicJobId, std::move(described));
    loopWake.notify_all();
    return true;
}

bool JobHandler::GetDescribeJobExecution(std::vector<iot::JobExecutionSummary> summaries,
                                         std::vector<iot::JobExecutionData>& executions) {
    bool ok = true;
    std::set<std::string> asked;
    for (const auto& summary : summaries) {
        if (!summary.JobId) {
            Logger::Log(LOG_WARN, "job does not have ID");
            continue;
        }
        if (asked.count(*summary.JobId) != 0) continue;
        if (AskDescribe(*summary.JobId)) {
            asked.insert(*summary.JobId);
        } else {
            // The others are still asked; the caller drops the batch.
            ok = false;
        }
    }
    // All in flight at once: describes without answer hold up the others for
    // one bound in all, not one each.
    std::map<std::string, Described> answers;
    {
        std::unique_lock lock(loopMutex);
        auto collect = [&] {
            for (auto it = describeAnswers.begin(); it != describeAnswers.end();) {
                if (asked.count(it->first) != 0 && answers.count(it->first) == 0) {
                    answers.emplace(it->first, std::move(it->second));
                    it = describeAnswers.erase(it);
                } else {
                    ++it;
                }
            }
            return answers.size() == asked.size();
        };
        for (;;) {
            if (loopWake.wait_until(lock, std::chrono::steady_clock::now() + kReplyTimeout,
                                    collect)) {
                break;
            }
            std::vector<std::string> silent;
            for (const auto& jobId : asked) {
                if (answers.count(jobId) == 0) silent.push_back(jobId);
            }
            if (initialPass) {
                // The jobs in progress at start are settled only once they
                // are described: asked again until they are.
                Logger::Log(LOG_WARN,
                            "no answer to the describes of %zu jobs within %lld s; they are "
                            "asked again: %s",
                            silent.size(), kReplyTimeoutSeconds, FirstFew(silent).c_str());
                lock.unlock();
                for (const auto& jobId : silent) AskDescribe(jobId, true);
                lock.lock();
                continue;
            }
            // Not waited for any longer: a late answer finds no ask.
            for (const auto& jobId : silent) describeAsks.erase(jobId);
            Logger::Log(LOG_WARN,
                        "no answer to the describes of %zu jobs within %lld s; they are "
                        "skipped: %s",
                        silent.size(), kReplyTimeoutSeconds, FirstFew(silent).c_str());
            break;
        }
    }
    for (const auto& summary : summaries) {
        if (!summary.JobId) continue;
        auto it = answers.find(*summary.JobId);
        if (it == answers.end()) continue;
        Described outcome = std::move(it->second);
        answers.erase(it);
        if (outcome.execution) {
            executions.push_back(std::move(*outcome.execution));
        } else if (outcome.unreadable) {
            // Left as it is, the job would be described again at every start
            // and every notification, and never end.
            Logger::Log(LOG_WARN, "The job document of %s could not be read, so the job fails.",
                        summary.JobId->c_str());
            SendFinalStatus(*summary.JobId, "FAILED", {{"reason", kUnreadableDocument}});
        } else {
            Logger::Log(LOG_WARN, "job %s could not be described; it is skipped",
                        summary.JobId->c_str());
        }
    }
    return ok;
}

namespace {

nlohmann::json StepsOf(const iot::JobExecutionData& execution) {
    if (execution.JobDocument && execution.JobDocument->is_object()) {
        auto it = execution.JobDocument->find("steps");
        if (it != execution.JobDocument->end()) return *it;
    }
    return nullptr;
}

}  // namespace

bool JobHandler::DescribeAndStartJobs(std::vector<iot::JobExecutionSummary> summaries) {
    std::vector<iot::JobExecutionData> executions;
    if (!GetDescribeJobExecution(std::move(summaries), executions)) {
        Logger::Log(LOG_WARN, "failed to get job executions");
        return false;
    }
    for (const auto& execution : executions) {
        if (!execution.JobId) {
            Logger::Log(LOG_WARN, "job does not have ID");
            continue;
        }
        nlohmann::json steps = StepsOf(execution);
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
    return true;
}

void JobHandler::StartDescribed(const std::string& jobId, Described described) {
    if (described.execution) {
        if (!described.execution->JobId) {
            Logger::Log(LOG_WARN, "job does not have ID");
            return;
        }
        AdmitJob(*described.execution, StepsOf(*described.execution));
    } else if (described.unreadable) {
        Logger::Log(LOG_WARN, "The job document of %s could not be read, so the job fails.",
                    jobId.c_str());
        // Sent from a job thread: the loop does not wait for the cloud's answer.
        std::string key = UnreadableKey(jobId);
        std::lock_guard lock(jobQueueMutex);
        if (!jobsInHand.insert(key).second) return;
        jobQueue.push_back({std::move(key), jobId, nullptr, std::nullopt, kUnreadableDocument});
    } else {
        Logger::Log(LOG_WARN, "job %s could not be described; it is skipped", jobId.c_str());
    }
}

bool JobHandler::Turn(bool silentPass) {
    std::vector<iot::JobExecutionSummary> queued, inProgress;
    if (!GetPendingJobExecutions(queued, inProgress)) {
        Logger::Log(LOG_WARN, "failed to get Job executions");
        return false;
    }
    std::set<std::string> listed;
    for (const auto& summary : queued) {
        if (summary.JobId) listed.insert(*summary.JobId);
    }
    {
        // A job no longer queued is not waited for: a late answer is dropped.
        std::lock_guard lock(loopMutex);
        std::erase_if(describeAsks, [&](const auto& ask) { return listed.count(ask.first) == 0; });
    }
    bool ok = true;
    std::vector<std::string> askedAgain;
    const auto silentSince = std::chrono::steady_clock::now() - kReplyTimeout + kSilentPassGather;
    for (const auto& summary : queued) {
        if (!summary.JobId) {
            Logger::Log(LOG_WARN, "job does not have ID");
            continue;
        }
        // Described when it came: the cloud lists it as queued until its
        // first status, which may wait for the jobs before it.
        if (TakenAlready(*summary.JobId, summary.ExecutionNumber)) continue;
        {
            // One ask of a job at a time: a new one only in a pass over
            // those that have gone without an answer.
            std::lock_guard lock(loopMutex);
            auto it = describeAsks.find(*summary.JobId);
            if (it != describeAsks.end()) {
                if (!silentPass || it->second.askedAt > silentSince) continue;
                askedAgain.push_back(*summary.JobId);
            }
        }
        ok = AskDescribe(*summary.JobId) && ok;
    }
    if (!askedAgain.empty()) {
        // One line a pass, however many there are.
        Logger::Log(LOG_WARN,
                    "no answer to the describes of %zu jobs within %lld s; they are asked "
                    "again: %s",
                    askedAgain.size(), kReplyTimeoutSeconds, FirstFew(askedAgain).c_str());
    }
    if (!ok) Logger::Log(LOG_WARN, "failed to get job executions");
    return ok;
}

void JobHandler::AdmitJob(const iot::JobExecutionData& execution, nlohmann::json steps) {
    const std::string& jobId = *execution.JobId;
    if (execution.Status && *execution.Status != "QUEUED" && *execution.Status != "IN_PROGRESS") {
        Logger::Log(LOG_DEBUG, "job %s has ended already", jobId.c_str());
        return;
    }
    std::string key = ExecutionKey(jobId, execution.ExecutionNumber);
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
    jobQueue.push_back({std::move(key), jobId, std::move(steps), first, {}});
}

bool JobHandler::TakenAlready(const std::string& jobId, const std::optional<int64_t>& number) {
    std::lock_guard lock(jobQueueMutex);
    if (jobsInHand.count(UnreadableKey(jobId)) != 0) return true;
    if (number) {
        const std::string key = ExecutionKey(jobId, number);
        return jobsInHand.count(key) != 0 || endedJobs.count(key) != 0;
    }
    // Listed without its number: any execution of the job in hand is this one.
    const std::string prefix = ExecutionKey(jobId, std::nullopt);
    auto it = jobsInHand.lower_bound(prefix);
    return it != jobsInHand.end() && it->starts_with(prefix);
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
        if (job.failure.empty()) {
            ExecuteSteps(job.jobId, job.steps, job.first);
        } else {
            SendFinalStatus(job.jobId, "FAILED", {{"reason", job.failure}});
        }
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

bool JobHandler::WaitInitialPass() {
    std::unique_lock lock(loopMutex);
    return loopWake.wait_for(lock, kReplyTimeout, [this] { return initialPassEnded; });
}

void JobHandler::MainLoop() {
    using Clock = std::chrono::steady_clock;
    Logger::Log(LOG_DEBUG, "start job_handler main loop");
    auto nextTurn = Clock::time_point::max();
    std::unique_lock lock(loopMutex);
    while (!stopRequested) {
        // Answers first: a job whose describe was answered is queued at once,
        // however many other describes wait for theirs.
        if (!describeAnswers.empty()) {
            auto answers = std::move(describeAnswers);
            describeAnswers.clear();
            lock.unlock();
            for (auto& [jobId, described] : answers) StartDescribed(jobId, std::move(described));
            StartJobThreads();
            lock.lock();
            continue;
        }
        const auto now = Clock::now();
        auto wake = nextTurn;
        // The cloud notifies a new job only once: a job whose describe went
        // without an answer is asked again by a pass of the loop's own, for
        // as long as it stays queued. One pass at most every 30 s takes all
        // such jobs at once.
        auto silentPass = Clock::time_point::max();
        for (const auto& [jobId, ask] : describeAsks) {
            silentPass = std::min(silentPass, ask.askedAt + kReplyTimeout);
        }
        if (silentPass != Clock::time_point::max() && lastSilentPass) {
            silentPass = std::max(silentPass, *lastSilentPass + kSilentPassInterval);
        }
        const bool silentPassDue = silentPass <= now;
        if (!silentPassDue) wake = std::min(wake, silentPass);
        if (changePending || nextTurn <= now || silentPassDue) {
            changePending = false;
            nextTurn = Clock::time_point::max();
            if (silentPassDue) lastSilentPass = now;
            lock.unlock();
            const bool ok = Turn(silentPassDue);
            lock.lock();
            if (!ok) nextTurn = std::min(nextTurn, Clock::now() + kTurnRetry);
            continue;
        }
        lock.unlock();
        const bool jobsWait = JobsWaitForAThread();
        lock.lock();
        if (jobsWait) wake = std::min(wake, now + kJobThreadRetry);
        auto woken = [this] { return changePending || !describeAnswers.empty(); };
        if (wake == Clock::time_point::max()) {
            loopWake.wait(lock, woken);
        } else {
            loopWake.wait_until(lock, wake, woken);
        }
        if (jobsWait) {
            lock.unlock();
            StartJobThreads();
            lock.lock();
        }
    }
}

void JobHandler::onJobExecutionsChanged(const iot::JobExecutionsChangedEvent*, int errorCode) {
    if (errorCode != 0) {
        Logger::Log(LOG_WARN, "onJobExecutionsChanged: Error %d occurred", errorCode);
        return;
    }
    // One pending signal is enough: every turn fetches the whole pending list.
    std::lock_guard lock(loopMutex);
    changePending = true;
    loopWake.notify_all();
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
        TakeDescribeAnswer(topicJobId, std::nullopt, {std::nullopt, true});
        return;
    }
    if (!TakeDescribeAnswer(topicJobId, reply->ClientToken, {reply->Execution})) {
        Logger::Log(LOG_DEBUG, "ignoring a describe reply that answers no request of ours");
    }
}

void JobHandler::onSubscribeDescribeJobExecutionRejected(const iot::RejectedError* reply,
                                                         int errorCode,
                                                         const std::string& topicJobId) {
    if (errorCode != 0 || reply == nullptr) {
        Logger::Log(LOG_WARN, "onSubscribeDescribeJobExecutionRejected: Error %d occurred",
                    errorCode);
        TakeDescribeAnswer(topicJobId, std::nullopt, {});
        return;
    }
    Logger::Log(LOG_WARN, "Service Error %d occurred", reply->Code);
    TakeDescribeAnswer(topicJobId, reply->ClientToken, {});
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
