// Client of the cloud's jobs service over the reserved MQTT topics of a thing.
// Every subscription and publish uses QoS 1; every handler runs on the
// connection's loop thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "iot/mqtt_connection.h"

namespace plovex::iot {

// Error code handed to a reply handler when the payload is not readable JSON.
constexpr int kErrorUnreadableReply = 0x4A01;

// Descriptive text for an error code of the connection or of this client.
std::string JobsErrorText(int errorCode);

// The cloud's own job-id form: letters, digits, "-" and "_", 1 to 64 characters.
bool IsValidJobId(const std::string& jobId);

// Rejection codes as numbered on the agent side; any other code text is -1.
int RejectedErrorCodeFromText(const std::string& code);

struct JobExecutionSummary {
    std::optional<std::string> JobId;  // absent when missing or not in the cloud's form
    std::optional<int64_t> ExecutionNumber = std::nullopt;
};

struct JobExecutionData {
    std::optional<std::string> JobId;  // absent when missing or not in the cloud's form
    std::optional<nlohmann::json> JobDocument;
    std::optional<std::string> Status;
    // A retried execution of a job keeps the job id under a new number.
    std::optional<int64_t> ExecutionNumber;
};

struct RejectedError {
    std::optional<nlohmann::json> Timestamp;
    int Code = -1;
    std::optional<std::string> Message;
    std::optional<std::string> ClientToken;
    std::optional<nlohmann::json> ExecutionState;
};

struct JobExecutionsChangedEvent {};

struct GetPendingJobExecutionsResponse {
    std::optional<std::vector<JobExecutionSummary>> QueuedJobs;
    std::optional<std::vector<JobExecutionSummary>> InProgressJobs;
    std::optional<std::string> ClientToken;
};

struct DescribeJobExecutionResponse {
    std::optional<JobExecutionData> Execution;
    std::optional<std::string> ClientToken;
};

struct UpdateJobExecutionResponse {
    std::optional<std::string> ClientToken;
};

struct GetPendingJobExecutionsRequest {
    std::string ThingName;
    std::string ClientToken;
};

struct DescribeJobExecutionRequest {
    std::string ThingName;
    std::string JobId;
    std::string ClientToken;
    bool IncludeJobDocument = false;
};

struct UpdateJobExecutionRequest {
    std::string ThingName;
    std::string JobId;
    std::string ClientToken;
    std::string Status;
    // Sent in key order; left out when empty.
    std::map<std::string, std::string> StatusDetails;
};

// Reply handlers get the reply (null when it was not readable) and an error code
// (0 when it was). Per-job replies also get the job id of the topic they came on.
template <class T>
using ReplyHandler = std::function<void(const T* reply, int errorCode)>;
template <class T>
using JobReplyHandler =
    std::function<void(const T* reply, int errorCode, const std::string& topicJobId)>;

class JobsClient {
public:
    explicit JobsClient(std::shared_ptr<MqttConnection> connection);

    bool SubscribeToJobExecutionsChangedEvents(const std::string& thingName,
                                               ReplyHandler<JobExecutionsChangedEvent> handler,
                                               AckHandler onSubAck);
    bool SubscribeToGetPendingJobExecutionsAccepted(
        const std::string& thingName, ReplyHandler<GetPendingJobExecutionsResponse> handler,
        AckHandler onSubAck);
    bool SubscribeToGetPendingJobExecutionsRejected(const std::string& thingName,
                                                    ReplyHandler<RejectedError> handler,
                                                    AckHandler onSubAck);
    // An empty job id subscribes for every job ("+").
    bool SubscribeToDescribeJobExecutionAccepted(
        const std::string& thingName, const std::string& jobId,
        JobReplyHandler<DescribeJobExecutionResponse> handler, AckHandler onSubAck);
    bool SubscribeToDescribeJobExecutionRejected(const std::string& thingName,
                                                 const std::string& jobId,
                                                 JobReplyHandler<RejectedError> handler,
                                                 AckHandler onSubAck);
    bool SubscribeToUpdateJobExecutionAccepted(const std::string& thingName,
                                               const std::string& jobId,
                                               JobReplyHandler<UpdateJobExecutionResponse> handler,
                                               AckHandler onSubAck);
    bool SubscribeToUpdateJobExecutionRejected(const std::string& thingName,
                                               const std::string& jobId,
                                               JobReplyHandler<RejectedError> handler,
                                               AckHandler onSubAck);

    // False when the publish could not be started; onPubAck is then never called.
    bool PublishGetPendingJobExecutions(const GetPendingJobExecutionsRequest& request,
                                        AckHandler onPubAck);
    bool PublishDescribeJobExecution(const DescribeJobExecutionRequest& request,
                                     AckHandler onPubAck);
    bool PublishUpdateJobExecution(const UpdateJobExecutionRequest& request, AckHandler onPubAck);

private:
    std::shared_ptr<MqttConnection> connection_;
};

}  // namespace plovex::iot
