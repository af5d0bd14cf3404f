// The IoT layer against a real mosquitto broker with mutual TLS on a free
// loopback port.
#include "iot/mqtt_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "iot/errors.h"

// Passed to posix_spawnp, so the broker inherits this process's environment.
extern char** environ;

namespace plovex::iot {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects callback results from the loop thread.
template <class T>
class Events {
public:
    // Called from the client's loop thread. notify_all wakes any Get waiting for this index.
    void Push(T value) {
        std::lock_guard lock(mutex_);
        values_.push_back(std::move(value));
        cv_.notify_all();
    }
    // The n-th value (0-based), waiting up to timeout.
    std::optional<T> Get(size_t n, std::chrono::milliseconds timeout = 15s) {
        std::unique_lock lock(mutex_);
        // Values are only ever appended, so index n keeps its value once it exists. On timeout,
        // Get returns an empty optional, which compares unequal to any expected value.
        if (!cv_.wait_for(lock, timeout, [&] { return values_.size() > n; })) return {};
        return values_[n];
    }
    // Used to check that a callback did not fire again, usually after a wait.
    size_t Size() {
        std::lock_guard lock(mutex_);
        return values_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<T> values_;
};

// Binding to port 0 lets the kernel choose a free loopback port, which getsockname reads back. The
// socket is closed, so the broker can bind that port number.
int FreePort() {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(s);
    return ntohs(addr.sin_port);
}

// A successful TCP connect means the broker is listening. The TLS handshake is not attempted.
bool PortOpen(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(s);
    return ok;
}

// ASSERT_EQ needs a void function. On failure it returns from Shell only, but the test still
// records the failure.
void Shell(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

class MqttClientTest : public ::testing::Test {
protected:
    // Builds all credentials once per suite. A CA signs the server and client certificates, and
    // "other" is an unrelated self-signed certificate used to make the client distrust the server.
    // All keys are unencrypted P-256 keys.
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("mqtt-client-test-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        const std::string d = dir_.string();
        const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
        Shell("cd " + d + " && openssl req -x509 " + ec +
              "-keyout ca.key -out ca.pem -days 2 -subj /CN=ca 2>/dev/null");
        Shell("cd " + d + " && openssl req -x509 " + ec +
              "-keyout other.key -out other.pem -days 2 -subj /CN=other 2>/dev/null");
        for (const char* name : {"server", "client"}) {
            std::string n = name;
            Shell("cd " + d + " && openssl req -new " + ec + "-keyout " + n + ".key -out " + n +
                  ".csr -subj /CN=" + n + " 2>/dev/null");
            // The subjectAltName lets the TLS host check against "localhost" succeed for the
            // certificates signed below.
            std::ofstream(dir_ / (n + ".ext")) << "subjectAltName=DNS:localhost\n";
            Shell("cd " + d + " && openssl x509 -req -in " + n +
                  ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile " + n +
                  ".ext -out " + n + ".pem 2>/dev/null");
        }
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    // Each test picks its own port in SetUp. A broker started later in the same test, even after a
    // stop, binds that same port, which lets a client reconnect.
    void SetUp() override { port_ = FreePort(); }
    void TearDown() override { StopBroker(); }

    void StartBroker() {
        const fs::path conf = dir_ / ("mosquitto-" + std::to_string(port_) + ".conf");
        // require_certificate makes the broker demand a client certificate signed by ca.pem, which
        // gives mutual TLS. The listener is bound to loopback only.
        std::ofstream(conf) << "user root\nallow_anonymous true\npersistence false\n"
                            << "log_dest none\nlistener " << port_ << " 127.0.0.1\n"
                            << "cafile " << (dir_ / "ca.pem").string() << "\n"
                            << "certfile " << (dir_ / "server.pem").string() << "\n"
                            << "keyfile " << (dir_ / "server.key").string() << "\n"
                            << "require_certificate true\n";
        std::string c = conf.string();
        char prog[] = "mosquitto";
        char flag[] = "-c";
        char* argv[] = {prog, flag, c.data(), nullptr};
        ASSERT_EQ(::posix_spawnp(&broker_, "mosquitto", nullptr, nullptr, argv, environ), 0);
        // Waits up to 100 × 50 ms = 5 s for the broker to accept connections before the assertion
        // below.
        for (int i = 0; i < 100 && !PortOpen(port_); ++i) std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(PortOpen(port_));
    }

    void StopBroker() {
        // broker_ is reset to -1 after reaping, so the call from TearDown after a test's own
        // StopBroker does nothing. waitpid avoids leaving a zombie.
        if (broker_ > 0) {
            ::kill(broker_, SIGKILL);
            ::waitpid(broker_, nullptr, 0);
            broker_ = -1;
        }
    }

    // ca selects the trust anchor. Passing "other.pem" makes the server certificate untrusted, so
    // the handshake fails.
    std::shared_ptr<MqttClientConnection> NewConnection(const std::string& ca = "ca.pem") {
        TlsContextOptions tls;
        tls.certPath = (dir_ / "client.pem").string();
        tls.keyPath = (dir_ / "client.key").string();
        tls.caFile = (dir_ / ca).string();
        tls.host = "localhost";
        int error = 0;
        SslCtxPtr ctx = BuildTlsContext(tls, error);
        EXPECT_TRUE(ctx) << error;
        MqttClient client;
        auto connection = client.NewConnection(
            ConnectionSettings{"localhost", static_cast<uint16_t>(port_), std::move(ctx)});
        connection->SetOnConnectionCompleted([this](MqttClientConnection&, int error, int rc,
                                                    bool) { completed_.Push(error * 1000 + rc); });
        connection->SetOnConnectionInterrupted(
            [this](MqttClientConnection&, int error) { interrupted_.Push(error); });
        return connection;
    }

    static fs::path dir_;
    int port_ = 0;
    pid_t broker_ = -1;
    Events<int> completed_;
    Events<int> interrupted_;
};

fs::path MqttClientTest::dir_;

TEST_F(MqttClientTest, SubscribePublishUnsubscribeWithAcks) {
    StartBroker();
    auto connection = NewConnection();
    Events<int> acks;
    Events<std::string> messages;
    // Requested before the connection is up: queued, then sent.
    ASSERT_TRUE(connection->Subscribe(
        "t/+",
        [&](const std::string& topic, const std::string& payload) {
            messages.Push(topic + "=" + payload);
        },
        [&](int error) { acks.Push(error); }));
    // The second Connect while the first is still running is refused with kErrorInvalidState and
    // leaves the first attempt alone.
    ASSERT_TRUE(connection->Connect("client-a", false, 120));
    EXPECT_FALSE(connection->Connect("client-a", false, 120));
    EXPECT_EQ(connection->LastError(), kErrorInvalidState);
    EXPECT_EQ(completed_.Get(0), 0);
    // acks holds results in order: 0 subscribe, 1 first publish, 2 unsubscribe, 3 second publish.
    EXPECT_EQ(acks.Get(0), 0);
    // The payload has an embedded NUL, so the delivered message must keep all 3 bytes, giving 7
    // bytes in "t/a=x\0y".
    ASSERT_TRUE(connection->Publish("t/a", std::string("x\0y", 3), [&](int e) { acks.Push(e); }));
    EXPECT_EQ(acks.Get(1), 0);
    EXPECT_EQ(messages.Get(0), std::string("t/a=x\0y", 7));
    ASSERT_TRUE(connection->Unsubscribe("t/+", [&](int e) { acks.Push(e); }));
    EXPECT_EQ(acks.Get(2), 0);
    ASSERT_TRUE(connection->Publish("t/b", "after", [&](int e) { acks.Push(e); }));
    EXPECT_EQ(acks.Get(3), 0);
    // Gives a delivery of "t/b" time to arrive. The count must stay at 1, because the subscription
    // is gone.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(messages.Size(), 1u);
    // A wildcard in a publish topic and a "#" that is not last in a filter are rejected at once,
    // with no callback.
    EXPECT_FALSE(connection->Publish("bad/+", "", nullptr));
    EXPECT_FALSE(connection->Subscribe("bad/#/x", nullptr, nullptr));
}

TEST_F(MqttClientTest, FirstConnectFailures) {
    {
        auto connection = NewConnection();
        ASSERT_TRUE(connection->Connect("client-b", false, 120));
        // No broker is running yet, so the first attempt is refused.
        EXPECT_EQ(completed_.Get(0), kErrorConnectionRefused * 1000);
        // A failed attempt leaves the connection ready for the next one.
        StartBroker();
        ASSERT_TRUE(connection->Connect("client-b", false, 120));
        EXPECT_EQ(completed_.Get(1), 0);
    }
    auto untrusting = NewConnection("other.pem");
    ASSERT_TRUE(untrusting->Connect("client-c", false, 120));
    // The client does not trust the server certificate. The failure is reported through the
    // completed callback, and the interrupted callback never fires.
    EXPECT_EQ(completed_.Get(2), kErrorTlsNegotiation * 1000);
    EXPECT_EQ(interrupted_.Size(), 0u);
}

TEST_F(MqttClientTest, LostConnectionIsReportedAndReestablished) {
    StartBroker();
    auto connection = NewConnection();
    ASSERT_TRUE(connection->Connect("client-d", false, 120));
    ASSERT_EQ(completed_.Get(0), 0);
    StopBroker();
    // SIGKILL drops the TCP connection, which the client reports as an unexpected hang-up.
    EXPECT_EQ(interrupted_.Get(0), kErrorMqttUnexpectedHangup);
    // Requested while offline: sent once the connection is back.
    Events<int> acks;
    ASSERT_TRUE(connection->Subscribe("s/#", nullptr, [&](int e) { acks.Push(e); }));
    ASSERT_TRUE(connection->Publish("p/1", "queued", [&](int e) { acks.Push(e); }));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(acks.Size(), 0u);
    StartBroker();
    // The long timeout allows for the client's reconnect delay. The queued subscribe is
    // acknowledged first and then the publish.
    EXPECT_EQ(acks.Get(0, 20s), 0);
    EXPECT_EQ(acks.Get(1, 5s), 0);
    // The completed callback belongs to the first connect only.
    EXPECT_EQ(completed_.Size(), 1u);
    EXPECT_EQ(interrupted_.Size(), 1u);
}

}  // namespace
}  // namespace plovex::iot

namespace plovex::iot {
namespace {

TEST_F(MqttClientTest, SilentBrokerTimesOutAndIsReconnected) {
    StartBroker();
    auto connection = NewConnection();
    // The shortest keep-alive the library takes; the ping answer is then due
    // about 10 s after the last traffic.
    ASSERT_TRUE(connection->Connect("client-e", false, 5));
    ASSERT_EQ(completed_.Get(0), 0);
    auto start = std::chrono::steady_clock::now();
    ::kill(broker_, SIGSTOP);
    auto interrupted = interrupted_.Get(0, 30s);
    auto waited = std::chrono::steady_clock::now() - start;
    ::kill(broker_, SIGCONT);
    EXPECT_EQ(interrupted, kErrorMqttTimeout);
    // Not before a whole keep-alive period has passed in silence.
    EXPECT_GE(waited, 5s);
    Events<int> acks;
    // The broker runs again after SIGCONT. The publish is acknowledged once the client has
    // reconnected by itself, with no second interrupted report.
    ASSERT_TRUE(connection->Publish("p/after", "x", [&](int e) { acks.Push(e); }));
    EXPECT_EQ(acks.Get(0, 30s), 0);
    EXPECT_EQ(interrupted_.Size(), 1u);
}

}  // namespace
}  // namespace plovex::iot
