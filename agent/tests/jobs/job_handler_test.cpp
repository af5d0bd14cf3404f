/*
 * Runs JobHandler against FakeConnection, with FakeCloud answering each publish on the spot from
 * small tables of queued jobs, job documents and an update rejection code. The fixture subscribes
 * all reply topics in SetUp. Tests then call GetPendingJobExecutions, GetDescribeJobExecution,
 * UpdateJobState, ExecuteJob and RunCommandJob, and check what the handler returns and what it
 * published: client tokens, topic layout, key order and failure updates. Each blocking call runs
 * inside Within, which ends the process after ten seconds instead of hanging. Free-function tests
 * cover ResultSlot key matching, ANSI stripping, UTF-8 truncation and building the swupdate
 * command.
 */
#include "jobs/job_handler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <thread>

#include "fake_connection.h"
#include "iot/json_text.h"

namespace plovex {
namespace {

using nlohmann::json;
using testing::FakeConnection;

const std::string kThing = "gw-01";
// Every request and reply topic below starts with this prefix for kThing.
const std::string kPrefix = "$aws/things/gw-01/jobs/";

// Runs a blocking call with a deadline, so a wait that never ends fails the
// test instead of hanging the suite.
void Within(std::function<void()> call) {
    // The promise is shared with the detached thread, so it stays alive whether the call or the
    // wait finishes first.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread([call = std::move(call), done] {
        call();
        done->set_value();
    }).detach();
    if (finished.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        std::fprintf(stderr, "a job handler call did not return\n");
        // A stuck thread cannot be joined or cancelled, so the process ends at once; _Exit runs no
        // destructors, which could otherwise free objects that thread still uses.
        std::_Exit(1);
    }
}

// Answers the requests the way the cloud does, from a small table of jobs.
struct FakeCloud {
    // Default-constructed tables give empty lists, no documents and accepted updates.
    std::vector<json> queued, inProgress;   // summaries as sent
    std::map<std::string, json> documents;  // described jobs; others are rejected
    std::string rejectUpdatesWith;          // code text; empty accepts
    std::vector<json> updates;              // update payloads, with "jobId" added

    void Attach(FakeConnection& connection) {
        // Captures this, so the FakeCloud must outlive every publish made on the connection it is
        // attached to.
        connection.responder = [this](FakeConnection& c, const FakeConnection::Publication& p) {
            Answer(c, p);
        };
    }

    void Answer(FakeConnection& c, const FakeConnection::Publication& p) {
        const json request = p.json();
        // The reply echoes the request's token so the handler can match it; a request without one
        // gets "".
        const std::string token = request.value("clientToken", "");
        // The pending-list request is the bare "get" under the prefix; other requests have a job
        // id level before their verb.
        if (p.topic == kPrefix + "get") {
            c.Deliver(
                p.topic + "/accepted",
                json{{"queuedJobs", queued}, {"inProgressJobs", inProgress}, {"clientToken", token}}
                    .dump());
            return;
        }
        const auto levels = testing::Levels(p.topic);
        // "$aws/things/gw-01/jobs/<id>/get" splits into six levels, so index 4 is the job id.
        const std::string jobId = levels.at(4);
        if (levels.back() == "get") {
            auto it = documents.find(jobId);
            if (it == documents.end()) {
                // Only jobs in documents are described; any other id is rejected as
                // ResourceNotFound.
                c.Deliver(p.topic + "/rejected",
                          json{{"code", "ResourceNotFound"}, {"clientToken", token}}.dump());
            } else {
                c.Deliver(p.topic + "/accepted",
                          json{{"execution", {{"jobId", jobId}, {"jobDocument", it->second}}},
                               {"clientToken", token}}
                              .dump());
            }
        } else if (levels.back() == "update") {
            // Recorded before answering, so rejected updates also appear in updates, each tagged
            // with the job id taken from its topic.
            json update = request;
            update["jobId"] = jobId;
            updates.push_back(update);
            if (rejectUpdatesWith.empty()) {
                c.Deliver(p.topic + "/accepted", json{{"clientToken", token}}.dump());
            } else {
                c.Deliver(p.topic + "/rejected", json{{"code", rejectUpdatesWith},
                                                      {"message", "too big"},
                                                      {"clientToken", token}}
                                                     .dump());
            }
        }
    }
};

class JobHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Attached first so the subscribe calls and every later request already get answers. An
        // ASSERT inside the lambda returns only from the lambda, but still marks the test as
        // failed.
        cloud.Attach(*connection);
        Within([&] {
            ASSERT_TRUE(handler.SubscribeJobExecutionsChanged());
            ASSERT_TRUE(handler.SubscribeUpdateJobExecution());
            ASSERT_TRUE(handler.SubscribeGetPendingJobExecutions());
            ASSERT_TRUE(handler.SubscribeDescribeJobExecution());
        });
    }

    std::shared_ptr<FakeConnection> connection = std::make_shared<FakeConnection>();
    FakeCloud cloud;
    // Declared after connection, so it is built from the connection made above. The second
    // argument decides whether command steps may run.
    JobHandler handler{kThing, true, connection};
};

TEST_F(JobHandlerTest, SubscribesToTheThingsReplyTopicsWithWildcardJobIds) {
    // Filters are listed in the order of the four subscribe calls; "+" takes any job id in a reply
    // topic.
    EXPECT_EQ(connection->Filters(),
              (std::vector<std::string>{kPrefix + "notify", kPrefix + "+/update/accepted",
                                        kPrefix + "+/update/rejected", kPrefix + "get/accepted",
                                        kPrefix + "get/rejected", kPrefix + "+/get/accepted",
                                        kPrefix + "+/get/rejected"}));
}

TEST(JobHandlerSubscribe, ASubscriptionThatCannotStartFailsWithoutWaiting) {
    auto connection = std::make_shared<FakeConnection>();
    // Only this one filter is refused, so only the update subscription fails and the others still
    // succeed.
    connection->refuse = {kPrefix + "+/update/rejected"};
    JobHandler handler(kThing, false, connection);
    Within([&] {
        EXPECT_TRUE(handler.SubscribeJobExecutionsChanged());
        EXPECT_FALSE(handler.SubscribeUpdateJobExecution());
        EXPECT_TRUE(handler.SubscribeGetPendingJobExecutions());
    });
}

TEST_F(JobHandlerTest, PendingListKeepsOrderAndDropsIdsNotInTheCloudsForm) {
    // Covers a summary with no jobId, one with path characters and one 65 characters long.
    cloud.queued = {json{{"jobId", "job-1"}}, json{{"executionNumber", 1}},
                    json{{"jobId", "../../etc/passwd"}}, json{{"jobId", std::string(65, 'a')}}};
    cloud.inProgress = {json{{"jobId", "job_2"}}};
    std::vector<iot::JobExecutionSummary> queued, inProgress;
    Within([&] { ASSERT_TRUE(handler.GetPendingJobExecutions(queued, inProgress)); });
    // Entries whose id is missing or not accepted keep their place with an empty JobId, so
    // positions still match the cloud's list.
    ASSERT_EQ(queued.size(), 4u);
    EXPECT_EQ(queued[0].JobId, "job-1");
    EXPECT_FALSE(queued[1].JobId);
    EXPECT_FALSE(queued[2].JobId);
    EXPECT_FALSE(queued[3].JobId);
    ASSERT_EQ(inProgress.size(), 1u);
    EXPECT_EQ(inProgress[0].JobId, "job_2");

    const auto sent = connection->Published();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].topic, kPrefix + "get");
    // The token must be a version 4 UUID in lower-case hex.
    EXPECT_TRUE(std::regex_match(
        sent[0].json().at("clientToken").get<std::string>(),
        std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
}

TEST_F(JobHandlerTest, RepliesWhoseClientTokenDiffersAreNotTaken) {
    // A stray reply with another token and a rejection of another request
    // come first; then the real reply, then a duplicate of it with other lists.
    connection->responder = [](FakeConnection& c, const FakeConnection::Publication& p) {
        // The stray reply, the stray rejection and the late duplicate all come before
        // GetPendingJobExecutions returns, since Deliver runs inside Publish.
        const std::string token = p.json().at("clientToken");
        c.Deliver(p.topic + "/accepted",
                  json{{"queuedJobs", {{{"jobId", "stray"}}}}, {"clientToken", "other"}}.dump());
        c.Deliver(p.topic + "/rejected",
                  json{{"code", "InternalError"}, {"clientToken", "other"}}.dump());
        c.Deliver(p.topic + "/accepted",
                  json{{"queuedJobs", {{{"jobId", "mine"}}}}, {"clientToken", token}}.dump());
        c.Deliver(p.topic + "/accepted",
                  json{{"queuedJobs", {{{"jobId", "dup"}}}}, {"clientToken", token}}.dump());
    };
    std::vector<iot::JobExecutionSummary> queued, inProgress;
    Within([&] { ASSERT_TRUE(handler.GetPendingJobExecutions(queued, inProgress)); });
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].JobId, "mine");
    EXPECT_TRUE(inProgress.empty());

    // The late duplicate must not leak into the next request either.
    connection->responder = nullptr;
    // The responder is cleared first and the cloud then re-attached, so the second request gets
    // FakeCloud's plain answer.
    cloud.Attach(*connection);
    cloud.queued = {json{{"jobId", "next"}}};
    Within([&] { ASSERT_TRUE(handler.GetPendingJobExecutions(queued, inProgress)); });
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].JobId, "next");
}

TEST_F(JobHandlerTest, PendingRequestThatIsRejectedOrUnreadableGivesEmptyLists) {
    // A rejection and an unreadable accept both still return true, but empty both lists.
    for (const char* reply : {"rejected", "garbage"}) {
        connection->responder = [reply = std::string(reply)](FakeConnection& c,
                                                             const FakeConnection::Publication& p) {
            if (reply == "rejected") {
                c.Deliver(p.topic + "/rejected", json{{"code", "InvalidRequest"},
                                                      {"message", "no"},
                                                      {"clientToken", p.json().at("clientToken")}}
                                                     .dump());
            } else {
                c.Deliver(p.topic + "/accepted", "{not json");
            }
        };
        // Filled in advance to show that the call clears the lists rather than only adding to
        // them.
        std::vector<iot::JobExecutionSummary> queued{{"x"}}, inProgress{{"y"}};
        Within([&] { EXPECT_TRUE(handler.GetPendingJobExecutions(queued, inProgress)); });
        EXPECT_TRUE(queued.empty()) << reply;
        EXPECT_TRUE(inProgress.empty()) << reply;
    }
}

TEST_F(JobHandlerTest, RequestsThatCannotBePublishedDoNotWait) {
    // Refused publish topics make each call return at once without waiting for an answer.
    connection->refuse = {kPrefix + "get", kPrefix + "a/get", kPrefix + "a/update"};
    std::vector<iot::JobExecutionSummary> queued, inProgress;
    std::vector<iot::JobExecutionData> executions;
    UpdateAnswer update;
    Within([&] {
        EXPECT_FALSE(handler.GetPendingJobExecutions(queued, inProgress));
        EXPECT_FALSE(handler.GetDescribeJobExecution({{"a"}}, executions));
        update = handler.UpdateJobState("a", "FAILED", {});
    });
    EXPECT_TRUE(executions.empty());
    // Not sent is neither accepted nor refused.
    EXPECT_FALSE(update.answered);
    EXPECT_FALSE(update.rejection);

    // One describe that cannot leave fails the batch; the next is still asked.
    cloud.documents["b"] = json{{"steps", json::array()}};
    // "a" is still refused, so the batch returns false, but "b" is still asked and described.
    Within([&] { EXPECT_FALSE(handler.GetDescribeJobExecution({{"a"}, {"b"}}, executions)); });
    ASSERT_EQ(executions.size(), 1u);
    EXPECT_EQ(executions[0].JobId, "b");
}

TEST_F(JobHandlerTest, DescribeSkipsRejectedJobsAndSummariesWithoutId) {
    // "b" has no document, so its describe is rejected.
    cloud.documents["a"] = json{{"steps", json::array()}};
    cloud.documents["c"] = json{{"steps", {{{"action", {{"name", "Run-Command"}}}}}}};
    std::vector<iot::JobExecutionData> executions;
    Within([&] {
        // The summary without an id is skipped without publishing, and the rejected "b" is left
        // out, so only "a" and "c" come back.
        EXPECT_TRUE(
            handler.GetDescribeJobExecution({{"a"}, {std::nullopt}, {"b"}, {"c"}}, executions));
    });
    ASSERT_EQ(executions.size(), 2u);
    EXPECT_EQ(executions[0].JobId, "a");
    EXPECT_EQ(executions[1].JobId, "c");
    EXPECT_EQ(executions[1].JobDocument, cloud.documents["c"]);

    const auto sent = connection->Published();
    // Three publishes, one each for "a", "b" and "c"; none for the summary without an id.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].topic, kPrefix + "b/get");
    EXPECT_EQ(sent[1].json().at("includeJobDocument"), true);
}

// A describe reply that cannot be read fails its job with the reason; the
// other jobs of the batch are still described.
TEST_F(JobHandlerTest, JobWhoseDescribeCannotBeReadFails) {
    const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
    // With the reply's own three levels, the document reaches the limit.
    const int levels = iot::kMaxJsonDepth - 3;
    const std::string atLimit = std::string(levels, '[') + std::string(levels, ']');
    const std::map<std::string, std::string> replies = {
        {"deep", "{\"execution\":{\"jobId\":\"deep\",\"jobDocument\":" + deep + "}}"},
        {"broken", "{\"execution\":{\"jobId\":\"broken\",\"jobDocument\":{"},
        {"limit", "{\"execution\":{\"jobId\":\"limit\",\"jobDocument\":{\"x\":" + atLimit + "}}}"},
    };
    cloud.documents["fine"] = json{{"steps", json::array()}};
    // Replies from the table answer their own job's describe; all else, including the FAILED
    // updates, goes to FakeCloud so they are recorded.
    connection->responder = [&](FakeConnection& c, const FakeConnection::Publication& p) {
        const std::string jobId = testing::Levels(p.topic).at(4);
        if (testing::Levels(p.topic).back() == "get" && replies.count(jobId)) {
            c.Deliver(p.topic + "/accepted", replies.at(jobId));
        } else {
            cloud.Answer(c, p);
        }
    };
    std::vector<iot::JobExecutionData> executions;
    Within([&] {
        EXPECT_TRUE(handler.GetDescribeJobExecution({{"deep"}, {"broken"}, {"limit"}, {"fine"}},
                                                    executions));
    });
    ASSERT_EQ(executions.size(), 2u);
    EXPECT_EQ(executions[0].JobId, "limit");
    EXPECT_EQ(executions[1].JobId, "fine");
    // Only "deep" and "broken" send an update, in batch order; "limit" is read and kept.
    ASSERT_EQ(cloud.updates.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(cloud.updates[i].at("jobId"), i == 0 ? "deep" : "broken");
        EXPECT_EQ(cloud.updates[i].at("status"), "FAILED");
        EXPECT_EQ(cloud.updates[i].at("statusDetails"),
                  json({{"reason", "Jobドキュメントを読み取れませんでした。"}}));
    }
}

// Nested past the limit, every other reply reads as unreadable, and does so
// on the connection's thread without harm.
TEST_F(JobHandlerTest, DeeplyNestedRepliesAreUnreadable) {
    const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
    // Each reply is valid JSON except for its depth. The pending list is accepted with one queued
    // job, but the nesting makes the whole reply unreadable.
    connection->responder = [&](FakeConnection& c, const FakeConnection::Publication& p) {
        const std::string token = p.json().at("clientToken");
        if (p.topic == kPrefix + "get") {
            c.Deliver(p.topic + "/accepted", "{\"queuedJobs\":[{\"jobId\":\"a\"}],\"x\":" + deep +
                                                 ",\"clientToken\":\"" + token + "\"}");
        } else {
            c.Deliver(p.topic + "/rejected", "{\"code\":\"InvalidRequest\",\"executionState\":" +
                                                 deep + ",\"clientToken\":\"" + token + "\"}");
        }
    };
    std::vector<iot::JobExecutionSummary> queued, inProgress;
    UpdateAnswer update;
    Within([&] {
        EXPECT_TRUE(handler.GetPendingJobExecutions(queued, inProgress));
        update = handler.UpdateJobState("job-1", "SUCCEEDED", {});
    });
    // The one queued job is lost because the whole reply is unreadable, not just its deep field.
    EXPECT_TRUE(queued.empty());
    ASSERT_TRUE(update.rejection);
    // An unreadable rejection still answers the update, with Code -1 and no ExecutionState.
    EXPECT_EQ(update.rejection->Code, -1);
    EXPECT_FALSE(update.rejection->ExecutionState);
}

TEST_F(JobHandlerTest, UpdateSendsStatusDetailsInAscendingKeyOrder) {
    // 1030 characters, longer than the 1024 kept, to show that stdout is cut.
    const std::string longText(1030, 'x');
    Within([&] {
        EXPECT_TRUE(handler
                        .UpdateJobState("job-1", "SUCCEEDED",
                                        {{"timeout", "0"},
                                         {"stdout", longText},
                                         {"reason", "r"},
                                         {"afterVer", "v"},
                                         {"Zulu", "upper case sorts first"},
                                         {"exitCode", "0"}})
                        .Accepted());
        EXPECT_TRUE(handler.UpdateJobState("job-1", "IN_PROGRESS", {}).Accepted());
    });
    const auto sent = connection->Published();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].topic, kPrefix + "job-1/update");
    // Order as it stands in the raw payload, not as a parser sees it.
    const std::string& raw = sent[0].payload;
    std::vector<size_t> positions;
    for (const char* key :
         {"\"Zulu\"", "\"afterVer\"", "\"exitCode\"", "\"reason\"", "\"stdout\"", "\"timeout\""}) {
        positions.push_back(raw.find(key));
        ASSERT_NE(positions.back(), std::string::npos) << key;
    }
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << raw;
    const json first = sent[0].json();
    EXPECT_EQ(first.at("status"), "SUCCEEDED");
    // The 1030-character stdout arrives cut to 1024 characters.
    EXPECT_EQ(first.at("statusDetails").at("stdout"), std::string(1024, 'x'));
    // An empty map of details leaves statusDetails out of the payload.
    EXPECT_FALSE(sent[1].json().contains("statusDetails"));
}

TEST_F(JobHandlerTest, UpdateReturnsTheRejectionThatAnswersIt) {
    struct Case {
        std::string code;
        int number;
    };
    // Known codes map to fixed numbers; a code the handler does not know gives -1.
    for (const auto& c :
         {Case{"TerminalStateReached", 8}, Case{"InvalidTopic", 0}, Case{"SomethingNew", -1}}) {
        cloud.rejectUpdatesWith = c.code;
        UpdateAnswer result;
        Within([&] { result = handler.UpdateJobState("job-1", "FAILED", {{"reason", "r"}}); });
        ASSERT_TRUE(result.rejection) << c.code;
        EXPECT_EQ(result.rejection->Code, c.number) << c.code;
        // The message of the rejection is passed through unchanged.
        EXPECT_EQ(result.rejection->Message, "too big");
    }
}

TEST_F(JobHandlerTest, UpdateIgnoresRepliesToOtherRequests) {
    // A rejection with another token and a broken reply on another job's topic come before the
    // real answer, and both must be ignored.
    connection->responder = [](FakeConnection& c, const FakeConnection::Publication& p) {
        const std::string token = p.json().at("clientToken");
        c.Deliver(p.topic + "/rejected",
                  json{{"code", "InvalidJson"}, {"clientToken", "someone-else"}}.dump());
        c.Deliver(kPrefix + "other/update/rejected", "{broken");
        c.Deliver(p.topic + "/accepted", json{{"clientToken", token}}.dump());
    };
    UpdateAnswer result;
    Within([&] { result = handler.UpdateJobState("job-1", "SUCCEEDED", {}); });
    EXPECT_TRUE(result.Accepted());
}

TEST_F(JobHandlerTest, UnreadableRejectionOfTheWaitingUpdateCountsAsRejected) {
    connection->responder = [](FakeConnection& c, const FakeConnection::Publication& p) {
        // Not JSON, so its token cannot be read; it is still taken as the answer to the one
        // waiting update.
        c.Deliver(p.topic + "/rejected", "not json");
    };
    UpdateAnswer result;
    Within([&] { result = handler.UpdateJobState("job-1", "FAILED", {}); });
    ASSERT_TRUE(result.rejection);
    EXPECT_EQ(result.rejection->Code, -1);
}

// A request asked again takes the answer to any of its latest asks: a late
// answer to an earlier one is as good, one to an ask long past or to another
// request's is not.
TEST(ResultSlot, TakesTheAnswerToAnyOfTheLatestAsks) {
    // Arm sets the first key and each AddKey adds one, keeping at most 8. After ask-1 to ask-8,
    // ask-0 has been pushed out and an answer to it is refused.
    struct Case {
        std::string answeredKey;
        bool taken;
    } cases[] = {{"ask-0", false}, {"ask-1", true},  {"ask-5", true},
                 {"ask-8", true},  {"other", false}, {"", false}};
    for (const auto& c : cases) {
        ResultSlot<int> slot;
        auto future = slot.Arm("ask-0", "tag");
        for (int i = 1; i <= 8; ++i) ASSERT_TRUE(slot.AddKey("ask-" + std::to_string(i), 8));
        EXPECT_EQ(slot.Fulfil(c.answeredKey, 7), c.taken) << c.answeredKey;
        // A zero wait checks whether the future is ready without blocking.
        EXPECT_EQ(future.wait_for(std::chrono::seconds(0)) == std::future_status::ready, c.taken);
        if (c.taken) {
            // Once answered, it takes nothing more, nor another ask.
            EXPECT_FALSE(slot.Fulfil("ask-8", 9));
            // Once answered, the slot accepts no new key and keeps the first value.
            EXPECT_FALSE(slot.AddKey("ask-9", 8));
            EXPECT_EQ(future.get(), 7);
        }
    }
}

// What each job step is answered with before any action runs. The handler has
// not had its start-up pass, so commands count as found after a reboot.
TEST(JobDispatch, StepsAreAnsweredByActionAndState) {
    struct Case {
        std::string name;
        bool allowExec;
        std::string runningSwUpdate;
        json steps;
        std::vector<std::pair<std::string, std::string>> expected;  // status, reason
    };
    const json unknown = {{"action", {{"name", "Reboot"}, {"input", {}}}}};
    const json runCommand = {{"action", {{"name", "Run-Command"}}}};
    const json swUpdate = {{"action", {{"name", "SWUpdate"}}}};
    const std::vector<Case> cases = {
        {"unknown action",
         true,
         "",
         json::array({unknown}),
         {{"FAILED", "未定義のアクションです。: Reboot"}}},
        {"action without name",
         true,
         "",
         json::array({json{{"action", json::object()}}}),
         {{"FAILED", "未定義のアクションです。: "}}},
        {"name compared exactly",
         true,
         "",
         json::array({json{{"action", {{"name", "run-command"}}}}}),
         {{"FAILED", "未定義のアクションです。: run-command"}}},
        {"commands not allowed",
         false,
         "",
         json::array({runCommand}),
         {{"FAILED", "このデバイスに対するコマンド実行は許可されていません。"}}},
        {"command found at start",
         true,
         "",
         json::array({runCommand}),
         {{"FAILED", "コマンド実行中に予期せぬ再起動が発生したかもしれません。"}}},
        {"every step answered",
         true,
         "",
         json::array({unknown, runCommand}),
         {{"FAILED", "未定義のアクションです。: Reboot"},
          {"FAILED", "コマンド実行中に予期せぬ再起動が発生したかもしれません。"}}},
        {"update while one runs, rest ignored",
         true,
         "other",
         json::array({swUpdate, unknown}),
         {{"REJECTED", "ファームウェアアップデートは現在実行中です。"}}},
        {"no steps", true, "", json(nullptr), {}},
        {"steps not an array", true, "", json{{"action", "x"}}, {}},
        {"empty steps", true, "", json::array(), {}},
    };
    // A fresh connection, cloud and handler for each case, so updates never carry over between
    // cases.
    for (const auto& c : cases) {
        auto connection = std::make_shared<FakeConnection>();
        FakeCloud cloud;
        cloud.Attach(*connection);
        JobHandler handler(kThing, c.allowExec, connection);
        Within([&] {
            // Only the update replies are subscribed, as updates are all that ExecuteJob sends
            // here.
            handler.SubscribeUpdateJobExecution();
            // A non-empty id marks an update as running; "" means none runs.
            handler.SetSwUpdateJobId(c.runningSwUpdate);
            handler.ExecuteJob("job-7", c.steps);
        });
        // One update per answered step; after a REJECTED step the later steps get none.
        ASSERT_EQ(cloud.updates.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(cloud.updates[i].at("jobId"), "job-7") << c.name;
            EXPECT_EQ(cloud.updates[i].at("status"), c.expected[i].first) << c.name;
            EXPECT_EQ(cloud.updates[i].at("statusDetails"),
                      json({{"reason", c.expected[i].second}}))
                << c.name;
        }
    }
}

// Input refusals of a command step; none of these runs anything.
TEST(RunCommandJob, RefusedInputSendsFailedWithTheFirstReason) {
    const std::string noCommand = "Jobドキュメント内にcommandが含まれていません。";
    const std::string noTimeout = "Jobドキュメント内にtimeoutが含まれていません。";
    const std::string badTimeout = "Jobドキュメント内のtimeoutの値が不正です。";
    const std::vector<std::pair<json, std::string>> cases = {
        {json{{"timeout", "5"}}, noCommand},
        {json{{"command", nullptr}, {"timeout", "5"}}, noCommand},
        {json{{"command", "true"}}, noTimeout},
        {json{{"command", "true"}, {"timeout", nullptr}}, noTimeout},
        {json{{"command", "true"}, {"timeout", "2147484"}}, badTimeout},
        {json{{"command", "true"}, {"timeout", "-1"}}, badTimeout},
        {json{{"command", "true"}, {"timeout", "5s"}}, badTimeout},
        {json{{"command", "true"}, {"timeout", " 5 "}}, badTimeout},
        {json{{"timeout", "x"}}, noCommand},
        {json(nullptr), noCommand},
    };
    for (const auto& [input, reason] : cases) {
        // Each input gets a fresh handler, and exactly one FAILED update with the first problem
        // found: the command is checked before the timeout.
        auto connection = std::make_shared<FakeConnection>();
        FakeCloud cloud;
        cloud.Attach(*connection);
        JobHandler handler(kThing, true, connection);
        Within([&] {
            handler.SubscribeUpdateJobExecution();
            handler.RunCommandJob("job-3", input);
        });
        ASSERT_EQ(cloud.updates.size(), 1u) << input.dump();
        EXPECT_EQ(cloud.updates[0].at("status"), "FAILED") << input.dump();
        EXPECT_EQ(cloud.updates[0].at("statusDetails"), json({{"reason", reason}})) << input.dump();
    }
}

// Time-outs that read as a number in range: the command runs. A text without
// digits (also a non-string value, read as the empty text) counts as 0.
TEST(RunCommandJob, AcceptedTimeoutsRunTheCommand) {
    const std::string jobId = "unit-timeout-" + std::to_string(::getpid());
    // A number such as 5 or true is read as empty text and so counts as 0, as do "" and "\n".
    // "2147483" is still accepted, while "2147484" was refused above.
    for (const json& timeout :
         {json(""), json(5), json("\n"), json("5\n"), json("0"), json("2147483"), json(true)}) {
        auto connection = std::make_shared<FakeConnection>();
        FakeCloud cloud;
        cloud.Attach(*connection);
        JobHandler handler(kThing, true, connection);
        Within([&] {
            handler.SubscribeUpdateJobExecution();
            handler.RunCommandJob(jobId, json{{"command", "exit 0"}, {"timeout", timeout}});
        });
        // Each run sends IN_PROGRESS with no details, then SUCCEEDED with exitCode and timeout,
        // both "0" here.
        ASSERT_EQ(cloud.updates.size(), 2u) << timeout.dump();
        EXPECT_EQ(cloud.updates[0].at("status"), "IN_PROGRESS") << timeout.dump();
        EXPECT_FALSE(cloud.updates[0].contains("statusDetails")) << timeout.dump();
        EXPECT_EQ(cloud.updates[1].at("status"), "SUCCEEDED") << timeout.dump();
        EXPECT_EQ(cloud.updates[1].at("statusDetails"), json({{"exitCode", "0"}, {"timeout", "0"}}))
            << timeout.dump();
    }
}

TEST(RemoveAnsiEscapes, RemovesControlSequencesOnly) {
    const std::string esc = "\x1b";
    // Only a complete CSI sequence is removed: ESC, '[', parameter bytes, optional intermediate
    // bytes and one final byte. Sequences with no final byte or with a control byte inside, and
    // non-CSI sequences, stay as they are, and the return value tells whether anything was
    // removed.
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"plain\ttext\r\n", "plain\ttext\r\n", false},
        {esc + "[31mred" + esc + "[0m", "red", true},
        {esc + "[1;32;40mx", "x", true},
        {esc + "[?25l" + esc + "[2J" + esc + "[H", "", true},
        {esc + "[ @a", "a", true},                            // intermediate byte, then final
        {esc + "[12", esc + "[12", false},                    // no final byte
        {esc + "]0;title\x07", esc + "]0;title\x07", false},  // not a CSI sequence
        {esc + "[" + esc + "[1m", esc + "[", true},           // first lacks its final byte
        {"a" + esc + "[31", "a" + esc + "[31", false},
        {esc + "[31\x01m", esc + "[31\x01m", false},  // control byte inside
    };
    for (const auto& [in, out, changed] : cases) {
        std::string text = in;
        EXPECT_EQ(RemoveAnsiEscapes(text), changed) << in;
        EXPECT_EQ(text, out) << in;
    }
}

TEST(TruncateUtf8, CutsAfter1024Characters) {
    const std::string three = "\xe3\x81\x82";  // one 3-byte character
    auto repeat = [](const std::string& unit, size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += unit;
        return s;
    };
    struct Case {
        std::string name, in;
        size_t size;
        bool cut;
    };
    // Counts characters, not bytes: the cut falls after the 1024th character, so 1025 three-byte
    // characters keep 3072 bytes. A lone 0x80 begins a four-byte unit, and a last character that
    // runs past the end is kept as it is without a cut.
    const std::vector<Case> cases = {
        {"empty", "", 0, false},
        {"1024 ascii", std::string(1024, 'a'), 1024, false},
        {"1025 ascii", std::string(1025, 'a'), 1024, true},
        {"1024 three-byte", repeat(three, 1024), 3072, false},
        {"1025 three-byte", repeat(three, 1025), 3072, true},
        {"two-byte", repeat("\xc3\xa9", 1100), 2048, true},
        {"four-byte", repeat("\xf0\x9f\x98\x80", 1025), 4096, true},
        {"stray continuation counts 4", repeat("\x80zzz", 1024) + "a", 4096, true},
        {"last character runs past the end", std::string(1023, 'a') + "\xe3\x81", 1025, false},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        EXPECT_EQ(TruncateUtf8(text), c.cut) << c.name;
        EXPECT_EQ(text.size(), c.size) << c.name;
        EXPECT_EQ(text, c.in.substr(0, c.size)) << c.name;
    }
}

TEST(SwUpdateCommand, IsBuiltInTheFixedOrder) {
    // Fixed environment variables come first, then swupdate -d with the URL and extra arguments
    // inside one pair of single quotes. The extra text is appended as it is, so it carries its own
    // leading space.
    EXPECT_EQ(BuildSwUpdateCommand("job-9", "reboot", "https://h/x.swu?a=1&b=2", " -n 12k"),
              "env SWUPDATE_ZUNDREL_PLOVEX=job-9 SW_ALLOW_ROLLBACK=1 BRELT_POST_ACTION=reboot "
              "swupdate -d '-u https://h/x.swu?a=1&b=2 -n 12k'");
    EXPECT_EQ(BuildSwUpdateCommand("j", "wait", "http://h/i", ""),
              "env SWUPDATE_ZUNDREL_PLOVEX=j SW_ALLOW_ROLLBACK=1 BRELT_POST_ACTION=wait "
              "swupdate -d '-u http://h/i'");
}

TEST(SwUpdateCommand, UrlsThatWouldChangeTheCommandAreRefused) {
    // Accepted: percent escapes, IPv6 brackets, '&', '?', '#', '~', '+', '@' and '-' inside the
    // URL, and the empty text.
    for (const std::string url :
         {"https://bucket.s3.ap-northeast-1.amazonaws.com/fw/img_1.2.swu?X-Amz-Algorithm=AWS4-"
          "HMAC-SHA256&X-Amz-Credential=AK%2F20240101%2Fap&X-Amz-Signature=ab12",
          "http://[::1]:8080/a~b/c,d+e@f#frag", "https://updates.example.com:8443/fw/image.swu",
          "http://192.168.10.2:8080/image.swu?token=a-b&v=1",
          "https://h/%E6%97%A5%E6%9C%AC/fw%20v2.swu", "https://h/fw/v1.2-rc1/image-arm64-.swu",
          "https://h/-/image.swu", "https://h/img.swu?-x=--help",
          ""}) {  // a non-string url reads as empty: the tool gets no URL and fails
        EXPECT_TRUE(IsSafeSwUpdateUrl(url)) << url;
    }
    // Refused: whitespace, quotes, backslash and shell characters, a leading '-' that the tool
    // would read as an option, and any control byte, whether C0, DEL, C1 in UTF-8 or a raw C1
    // byte.
    for (const std::string& url : std::vector<std::string>{
             "http://h/a b", "http://h/a'; reboot; '", "http://h/$(reboot)", "http://h/`id`",
             "http://h/a\"b", "http://h/a\\b", "http://h/a;b", "http://h/a|b", "http://h/a>b",
             "http://h/a\nb", "http://h/a\tb", "http://h/(x)", "http://h/a*", "http://h/a!",
             // Options of the tool's download handler, not URLs.
             "-x", "--help", "-u", "-", "-https://h/x.swu",
             // Control characters: C0 (NUL too), DEL, C1 as UTF-8 and as a raw byte.
             std::string("http://h/a\0b", 12), "http://h/a\rb", "http://h/a\x1b[2Jb",
             "http://h/a\x7f", "http://h/a\xc2\x85/b", "http://h/a\x9b/b"}) {
        EXPECT_FALSE(IsSafeSwUpdateUrl(url)) << url;
    }
}

}  // namespace
}  // namespace plovex
