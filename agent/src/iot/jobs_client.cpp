/*
 * Builds the reserved jobs topics of a thing, subscribes reply handlers to them through the shared
 * MqttConnection, and publishes get, describe and update requests as compact JSON. Each reply is
 * parsed through ParseJson and read member by member into optional fields, so a missing or wrongly
 * typed member leaves its field empty instead of failing the whole reply. Plain wraps handlers for
 * thing-wide replies. PerJob also takes the job id from the reply topic and drops replies whose id
 * segment is not in the cloud's form. Describe and update requests with an invalid job id are
 * refused before anything is queued.
 */
#include "iot/jobs_client.h"

#include "iot/errors.h"
#include "iot/json_text.h"
#include "logger.h"

namespace plovex::iot {

namespace {

using nlohmann::json;

std::string ThingPrefix(const std::string& thingName) {
    // Example: thing "pump1" gives "$aws/things/pump1/jobs/". Every topic of this client starts
    // with this prefix.
    return "$aws/things/" + thingName + "/jobs/";
}

std::string JobTopic(const std::string& thingName, const std::string& jobId,
                     const std::string& suffix) {
    // Example: thing "pump1", an empty id and "/get/accepted" give
    // "$aws/things/pump1/jobs/+/get/accepted", which matches the replies for every job.
    return ThingPrefix(thingName) + (jobId.empty() ? "+" : jobId) + suffix;
}

// The job id segment of a per-job reply topic; empty when it is not one of ours
// or the id is not in the cloud's form.
std::string TopicJobId(const std::string& thingName, const std::string& topic) {
    const std::string prefix = ThingPrefix(thingName);
    // compare also returns nonzero when the topic is shorter than the prefix, so short topics are
    // dropped here too.
    if (topic.compare(0, prefix.size(), prefix) != 0) return {};
    // The id is the text up to the next slash. "$aws/things/pump1/jobs/job-7/get/accepted" gives
    // "job-7". "$aws/things/pump1/jobs/notify" has no further slash and gives empty.
    const auto end = topic.find('/', prefix.size());
    if (end == std::string::npos) return {};
    std::string id = topic.substr(prefix.size(), end - prefix.size());
    // The form check also refuses a "+" segment, so an empty result always means PerJob ignores
    // the reply.
    return IsValidJobId(id) ? id : std::string{};
}

std::optional<json> ParseObject(const std::string& payload) {
    json value = ParseJson(payload);
    // A discarded value covers both unparsable and too-deep texts. Arrays and scalars are refused
    // as well, so the readers can call find on the result.
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

std::optional<std::string> StringMember(const json& object, const char* key) {
    auto it = object.find(key);
    // A member present with another type, such as a number under "clientToken", reads as absent
    // instead of throwing.
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::string> JobIdMember(const json& object) {
    auto id = StringMember(object, "jobId");
    // A present but malformed id becomes absent. Callers can tell it from a missing id only by
    // this warning.
    if (id && !IsValidJobId(*id)) {
        Logger::Log(LOG_WARN, "ignoring a job id that is not in the cloud's form");
        return std::nullopt;
    }
    return id;
}

std::optional<int64_t> ExecutionNumberMember(const json& object) {
    auto it = object.find("executionNumber");
    // Only integer JSON numbers count: 3.5 or "3" read as absent.
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int64_t>();
}

std::optional<std::vector<JobExecutionSummary>> Summaries(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_array()) return std::nullopt;
    std::vector<JobExecutionSummary> list;
    // Every array element yields one summary, even an element that is not an object, whose fields
    // then stay empty. The list is therefore always as long as the array.
    for (const auto& item : *it) {
        JobExecutionSummary summary;
        if (item.is_object()) {
            summary.JobId = JobIdMember(item);
            summary.ExecutionNumber = ExecutionNumberMember(item);
        }
        list.push_back(std::move(summary));
    }
    return list;
}

RejectedError ReadRejected(const json& object) {
    RejectedError error;
    // The timestamp and the execution state are kept as raw JSON of any type.
    if (auto it = object.find("timestamp"); it != object.end()) error.Timestamp = *it;
    // A code text outside the known list maps to -1. A missing or non-string code leaves Code at
    // its default of -1.
    if (auto code = StringMember(object, "code")) error.Code = RejectedErrorCodeFromText(*code);
    error.Message = StringMember(object, "message");
    error.ClientToken = StringMember(object, "clientToken");
    if (auto it = object.find("executionState"); it != object.end()) error.ExecutionState = *it;
    return error;
}

GetPendingJobExecutionsResponse ReadPending(const json& object) {
    GetPendingJobExecutionsResponse reply;
    reply.QueuedJobs = Summaries(object, "queuedJobs");
    reply.InProgressJobs = Summaries(object, "inProgressJobs");
    reply.ClientToken = StringMember(object, "clientToken");
    return reply;
}

DescribeJobExecutionResponse ReadDescribe(const json& object) {
    DescribeJobExecutionResponse reply;
    // Execution stays absent when the member is missing or is not an object. An object present
    // with none of the expected members still yields an Execution whose fields are all empty.
    if (auto it = object.find("execution"); it != object.end() && it->is_object()) {
        JobExecutionData data;
        data.JobId = JobIdMember(*it);
        if (auto doc = it->find("jobDocument"); doc != it->end()) data.JobDocument = *doc;
        data.Status = StringMember(*it, "status");
        data.ExecutionNumber = ExecutionNumberMember(*it);
        reply.Execution = std::move(data);
    }
    reply.ClientToken = StringMember(object, "clientToken");
    return reply;
}

UpdateJobExecutionResponse ReadUpdate(const json& object) {
    UpdateJobExecutionResponse reply;
    reply.ClientToken = StringMember(object, "clientToken");
    return reply;
}

// Wraps a reply handler into a message handler that parses the payload.
template <class T, class Reader>
MessageHandler Plain(ReplyHandler<T> handler, Reader read) {
    return [handler = std::move(handler), read](const std::string&, const std::string& payload) {
        auto object = ParseObject(payload);
        // An unreadable payload reaches the handler as a null reply with kErrorUnreadableReply,
        // never as an empty reply.
        if (!object) return handler(nullptr, kErrorUnreadableReply);
        T reply = read(*object);
        // The reply lives in this call's frame, so a handler must copy whatever it keeps after
        // returning.
        handler(&reply, 0);
    };
}

// Like Plain, except that the job id comes from the topic and not from the payload. A reply on a
// topic without a valid id never reaches the handler, while an unreadable payload on a valid topic
// does, together with its id.
template <class T, class Reader>
MessageHandler PerJob(const std::string& thingName, JobReplyHandler<T> handler, Reader read) {
    return [thingName, handler = std::move(handler), read](const std::string& topic,
                                                           const std::string& payload) {
        const std::string jobId = TopicJobId(thingName, topic);
        if (jobId.empty()) {
            Logger::Log(LOG_WARN, "ignoring a jobs reply on an unexpected topic");
            return;
        }
        auto object = ParseObject(payload);
        if (!object) return handler(nullptr, kErrorUnreadableReply, jobId);
        T reply = read(*object);
        handler(&reply, 0, jobId);
    };
}

std::string Dump(const nlohmann::ordered_json& value) {
    // Produces compact output with no indentation. Invalid UTF-8 in strings is replaced instead of
    // making dump throw.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string JobsErrorText(int errorCode) {
    // This client's own code is described here; every other code goes to ErrorDebugString.
    if (errorCode == kErrorUnreadableReply) {
        return "JOBS_UNREADABLE_REPLY: The reply could not be read as JSON.";
    }
    return ErrorDebugString(errorCode);
}

bool IsValidJobId(const std::string& jobId) {
    // Example: "job-7_a" passes, while "job.7", "" and any 65-character id fail. Because bytes are
    // read as unsigned, non-ASCII bytes fall outside every range and fail.
    if (jobId.empty() || jobId.size() > 64) return false;
    for (unsigned char c : jobId) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

int RejectedErrorCodeFromText(const std::string& code) {
    static const char* const kCodes[] = {
        "InvalidTopic",           "InvalidJson",      "InvalidRequest",
        "InvalidStateTransition", "ResourceNotFound", "VersionMismatch",
        "InternalError",          "RequestThrottled", "TerminalStateReached"};
    // The index in kCodes is the number returned: "InvalidTopic" is 0 and "TerminalStateReached"
    // is 8. Matching is exact and case-sensitive.
    for (int i = 0; i < static_cast<int>(std::size(kCodes)); ++i) {
        if (code == kCodes[i]) return i;
    }
    return -1;
}

JobsClient::JobsClient(std::shared_ptr<MqttConnection> connection)
    : connection_(std::move(connection)) {}

bool JobsClient::SubscribeToJobExecutionsChangedEvents(
    const std::string& thingName, ReplyHandler<JobExecutionsChangedEvent> handler,
    AckHandler onSubAck) {
    // Nothing of the event is used: it is checked as JSON, not read into values.
    return connection_->Subscribe(
        ThingPrefix(thingName) + "notify",
        [handler = std::move(handler)](const std::string&, const std::string& payload) {
            // Only the shape of the text is checked, without building values, so any nesting depth
            // passes. A valid event reaches the handler as an empty struct.
            if (!IsJsonObjectText(payload)) return handler(nullptr, kErrorUnreadableReply);
            JobExecutionsChangedEvent event;
            handler(&event, 0);
        },
        std::move(onSubAck));
}

bool JobsClient::SubscribeToGetPendingJobExecutionsAccepted(
    const std::string& thingName, ReplyHandler<GetPendingJobExecutionsResponse> handler,
    AckHandler onSubAck) {
    // Replies to PublishGetPendingJobExecutions arrive on ".../jobs/get/accepted" and carry the
    // queued and in-progress summaries.
    return connection_->Subscribe(
        ThingPrefix(thingName) + "get/accepted",
        Plain<GetPendingJobExecutionsResponse>(std::move(handler), ReadPending),
        std::move(onSubAck));
}

bool JobsClient::SubscribeToGetPendingJobExecutionsRejected(const std::string& thingName,
                                                            ReplyHandler<RejectedError> handler,
                                                            AckHandler onSubAck) {
    return connection_->Subscribe(ThingPrefix(thingName) + "get/rejected",
                                  Plain<RejectedError>(std::move(handler), ReadRejected),
                                  std::move(onSubAck));
}

bool JobsClient::SubscribeToDescribeJobExecutionAccepted(
    const std::string& thingName, const std::string& jobId,
    JobReplyHandler<DescribeJobExecutionResponse> handler, AckHandler onSubAck) {
    // With a job id, the filter names that one job. With an empty id it is a wildcard, and PerJob
    // then tells replies apart by their topics.
    return connection_->Subscribe(
        JobTopic(thingName, jobId, "/get/accepted"),
        PerJob<DescribeJobExecutionResponse>(thingName, std::move(handler), ReadDescribe),
        std::move(onSubAck));
}

bool JobsClient::SubscribeToDescribeJobExecutionRejected(const std::string& thingName,
                                                         const std::string& jobId,
                                                         JobReplyHandler<RejectedError> handler,
                                                         AckHandler onSubAck) {
    return connection_->Subscribe(
        JobTopic(thingName, jobId, "/get/rejected"),
        PerJob<RejectedError>(thingName, std::move(handler), ReadRejected), std::move(onSubAck));
}

bool JobsClient::SubscribeToUpdateJobExecutionAccepted(
    const std::string& thingName, const std::string& jobId,
    JobReplyHandler<UpdateJobExecutionResponse> handler, AckHandler onSubAck) {
    return connection_->Subscribe(
        JobTopic(thingName, jobId, "/update/accepted"),
        PerJob<UpdateJobExecutionResponse>(thingName, std::move(handler), ReadUpdate),
        std::move(onSubAck));
}

bool JobsClient::SubscribeToUpdateJobExecutionRejected(const std::string& thingName,
                                                       const std::string& jobId,
                                                       JobReplyHandler<RejectedError> handler,
                                                       AckHandler onSubAck) {
    return connection_->Subscribe(
        JobTopic(thingName, jobId, "/update/rejected"),
        PerJob<RejectedError>(thingName, std::move(handler), ReadRejected), std::move(onSubAck));
}

bool JobsClient::PublishGetPendingJobExecutions(const GetPendingJobExecutionsRequest& request,
                                                AckHandler onPubAck) {
    // ordered_json keeps insertion order, so the body is exactly {"clientToken":"..."}.
    nlohmann::ordered_json body;
    body["clientToken"] = request.ClientToken;
    return connection_->Publish(ThingPrefix(request.ThingName) + "get", Dump(body),
                                std::move(onPubAck));
}

bool JobsClient::PublishDescribeJobExecution(const DescribeJobExecutionRequest& request,
                                             AckHandler onPubAck) {
    // Refused before publishing, so onPubAck is never called. An empty id fails here as well, so a
    // describe request cannot go to a wildcard topic.
    if (!IsValidJobId(request.JobId)) return false;
    nlohmann::ordered_json body;
    body["clientToken"] = request.ClientToken;
    // Left out, not sent as false, when the document is not wanted.
    if (request.IncludeJobDocument) body["includeJobDocument"] = true;
    return connection_->Publish(JobTopic(request.ThingName, request.JobId, "/get"), Dump(body),
                                std::move(onPubAck));
}

bool JobsClient::PublishUpdateJobExecution(const UpdateJobExecutionRequest& request,
                                           AckHandler onPubAck) {
    if (!IsValidJobId(request.JobId)) return false;
    // Members go out in insertion order. Example: status "IN_PROGRESS", details {step: "2"} and
    // token "t1" give {"status":"IN_PROGRESS","statusDetails":{"step":"2"},"clientToken":"t1"}.
    nlohmann::ordered_json body;
    body["status"] = request.Status;
    if (!request.StatusDetails.empty()) {
        nlohmann::ordered_json details = nlohmann::ordered_json::object();
        for (const auto& [key, value] : request.StatusDetails) details[key] = value;
        body["statusDetails"] = std::move(details);
    }
    body["clientToken"] = request.ClientToken;
    return connection_->Publish(JobTopic(request.ThingName, request.JobId, "/update"), Dump(body),
                                std::move(onPubAck));
}

}  // namespace plovex::iot
