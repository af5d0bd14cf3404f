/*
 * Runs one MQTT connection over libmosquitto on a dedicated loop thread. That thread alone owns
 * the mosquitto handle and moves through the states Idle, Connecting, Connected and Backoff. Other
 * threads touch only the fields guarded by the mutex: Connect records a request, while Subscribe,
 * Unsubscribe and Publish queue an Op and wake the loop through an eventfd. The loop polls the
 * socket and the eventfd, drives the library's read, write and misc steps itself, and sends queued
 * ops only while connected. Each sent op waits in inFlight under its message id until an
 * acknowledgement callback hands its AckHandler the result. Failures are mapped to errors.h codes,
 * reported through the owner's callbacks, and followed by a doubling reconnect delay.
 */
#include "iot/mqtt_client.h"

#include <dirent.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "iot/errors.h"
#include "iot/iot_log.h"
#include "logger.h"

namespace plovex::iot {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Connection defaults of the cloud SDK we stand in for.
constexpr auto kSocketConnectTimeout = seconds(3);
// Once TCP is up, the deadline moves this far ahead to cover the TLS handshake and the CONNACK.
constexpr auto kHandshakeTimeout = seconds(10);
constexpr auto kMinReconnectDelay = seconds(1);
// Delays run 1, 2, 4, ..., 64, 128 seconds and then stay at 128.
constexpr auto kMaxReconnectDelay = seconds(128);
// When a connection that lasted at least this long is lost, the delay goes back to the minimum.
constexpr auto kStableConnection = seconds(10);
// The library pings after keep-alive seconds without traffic but only gives
// up after a second keep-alive period; the answer to a ping is due within
// this time. Two more seconds cover the library's one-second clock.
constexpr auto kPingTimeout = seconds(3);
// With the default keep-alive of 120 s, a connection that receives nothing for 120 + 3 + 2 = 125 s
// fails as a time-out.
constexpr auto kPingSlack = seconds(2);
constexpr int kQos = 1;

// Lists the process's open descriptors by number. The set is empty when /proc/self/fd cannot be
// read, and in that case no descriptor is marked afterwards.
std::set<int> OpenDescriptors() {
    std::set<int> fds;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        // Not the listing's own descriptor: its number is free again after.
        const int own = ::dirfd(dir);
        while (dirent* entry = ::readdir(dir)) {
            // Skips "." and "..".
            if (entry->d_name[0] == '.') continue;
            int fd = std::atoi(entry->d_name);
            if (fd != own) fds.insert(fd);
        }
        ::closedir(dir);
    }
    return fds;
}

// The library opens its sockets without close-on-exec; children of the agent
// must not inherit them.
void MarkCloseOnExec(int fd) {
    if (fd < 0) return;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// The library's DEBUG maps to TRACE, so its chatter needs the most verbose setting. Any level not
// listed maps to DEBUG.
int LogLevelOf(int mosqLevel) {
    switch (mosqLevel) {
        case MOSQ_LOG_ERR:
            return IOT_LOG_ERROR;
        case MOSQ_LOG_WARNING:
            return IOT_LOG_WARN;
        case MOSQ_LOG_NOTICE:
        case MOSQ_LOG_INFO:
            return IOT_LOG_INFO;
        case MOSQ_LOG_DEBUG:
            return IOT_LOG_TRACE;
        default:
            return IOT_LOG_DEBUG;
    }
}

// One queued request. onAck receives one result: a send failure from FlushQueue, or the outcome
// from the matching acknowledgement callback.
struct Op {
    enum Kind { kSubscribe, kUnsubscribe, kPublish } kind;
    std::string topic;
    std::string payload;
    AckHandler onAck;
};

// Idle waits for Connect. Connecting covers TCP, TLS and the wait for the CONNACK. Backoff waits
// until reconnectAt.
enum class State { Idle, Connecting, Connected, Backoff };

}  // namespace

struct MqttClientConnection::Impl {
    Impl(MqttClientConnection& owner, ConnectionSettings settings)
        : owner(owner),
          host(std::move(settings.host)),
          port(settings.port),
          ssl(std::move(settings.sslContext)) {
        // The descriptor is non-blocking so that DrainWake can read until it is empty. An eventfd
        // adds up its writes, so many wakes are cleared by one read.
        wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // The thread starts in the constructor body, after every member is initialised, so Run
        // never sees a half-built object.
        thread = std::thread([this] { Run(); });
    }

    // stop is set under the mutex and the loop is woken, so even a poll with no time-out returns.
    // The handle is destroyed only after join, because the loop thread alone uses it.
    ~Impl() {
        {
            std::lock_guard lock(mutex);
            stop = true;
        }
        Wake();
        thread.join();
        if (mosq != nullptr) mosquitto_destroy(mosq);
        ::close(wakeFd);
    }

    // ---- any thread ----

    void Wake() {
        uint64_t one = 1;
        // A failed write is ignored: the counter is then already nonzero, so a wake is pending
        // anyway.
        ssize_t ignored = ::write(wakeFd, &one, sizeof one);
        (void)ignored;
    }

    void Enqueue(Op op) {
        {
            std::lock_guard lock(mutex);
            queue.push_back(std::move(op));
        }
        Wake();
    }

    // ---- loop thread ----

    void Run() {
        for (;;) {
            {
                std::lock_guard lock(mutex);
                // stop is checked once per pass, so shutdown takes effect when the current state's
                // step returns.
                if (stop) return;
            }
            switch (state) {
                case State::Idle: {
                    bool start = false;
                    {
                        std::lock_guard lock(mutex);
                        // The flag is read and cleared together, so one Connect call starts
                        // exactly one attempt.
                        start = connectRequested;
                        connectRequested = false;
                    }
                    if (start) {
                        StartConnect();
                    } else {
                        // No time-out here: only Connect, an Enqueue or shutdown wakes the loop in
                        // Idle. Queued ops stay queued until a connection exists.
                        WaitForWake(-1);
                    }
                    break;
                }
                case State::Backoff: {
                    auto now = Clock::now();
                    if (now >= reconnectAt) {
                        StartConnect();
                    } else {
                        // The added millisecond makes up for the truncation. Example: 1499.6 ms
                        // becomes 1499 + 1 = 1500, so the next pass finds now >= reconnectAt and
                        // does not poll a second time.
                        WaitForWake(static_cast<int>(
                            std::chrono::duration_cast<milliseconds>(reconnectAt - now).count() +
                            1));
                    }
                    break;
                }
                case State::Connecting:
                case State::Connected:
                    Pump();
                    break;
            }
        }
    }

    void WaitForWake(int timeoutMs) {
        pollfd fd{wakeFd, POLLIN, 0};
        ::poll(&fd, 1, timeoutMs);
        DrainWake();
    }

    void DrainWake() {
        uint64_t value;
        while (::read(wakeFd, &value, sizeof value) > 0) {
        }
    }

    // The existing handle is reused unless the client id has changed since it was made. A new id
    // destroys the old handle and builds a new one.
    bool EnsureClient() {
        std::string id;
        bool clean;
        {
            std::lock_guard lock(mutex);
            id = clientId;
            clean = cleanSession;
        }
        if (mosq != nullptr && id == mosqClientId) return true;
        if (mosq != nullptr) mosquitto_destroy(mosq);
        // Descriptors that are open after mosquitto_new but were not open before are taken to be
        // the library's, and are marked. Descriptors that were already open are left alone.
        std::set<int> before = OpenDescriptors();
        mosq = mosquitto_new(id.c_str(), clean, this);
        for (int fd : OpenDescriptors()) {
            if (before.count(fd) == 0) MarkCloseOnExec(fd);
        }
        if (mosq == nullptr) return false;
        mosqClientId = id;
        mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_void_option(mosq, MOSQ_OPT_SSL_CTX, ssl.get());
        // With defaults off, the library uses the given context as it is, without applying its own
        // settings.
        mosquitto_int_option(mosq, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
        mosquitto_connect_with_flags_callback_set(mosq, OnConnect);
        mosquitto_publish_callback_set(mosq, OnPublish);
        mosquitto_subscribe_callback_set(mosq, OnSubscribe);
        mosquitto_unsubscribe_callback_set(mosq, OnUnsubscribe);
        mosquitto_message_callback_set(mosq, OnMessage);
        mosquitto_log_callback_set(mosq, OnLog);
        return true;
    }

    void StartConnect() {
        state = State::Connecting;
        // Reset on every attempt so that a CONNACK or TCP state from an earlier attempt cannot
        // carry over.
        connackSeen = false;
        tcpUp = false;
        // Cleared so that MapRc's verification check reflects only this attempt.
        ClearPeerVerificationFailed(ssl.get());
        if (!EnsureClient()) {
            Failed(kErrorMqttLibrary);
            return;
        }
        uint16_t keepAlive;
        {
            std::lock_guard lock(mutex);
            keepAlive = keepAliveSeconds;
        }
        // Example: a keep-alive of 30 s allows 30 + 3 + 2 = 35 s of silence.
        silenceLimit = seconds(keepAlive) + kPingTimeout + kPingSlack;
        IotLog(IOT_LOG_DEBUG, "connecting to %s:%u", host.c_str(), port);
        // This first deadline covers only the TCP connect. Pump replaces it with kHandshakeTimeout
        // once the peer is known.
        deadline = Clock::now() + kSocketConnectTimeout;
        // errno is zeroed before the call and saved right after it, so later calls cannot change
        // what MapRc and connectErrno see.
        errno = 0;
        int rc = mosquitto_connect_async(mosq, host.c_str(), port, keepAlive);
        int savedErrno = errno;
        // Marked on every attempt, because each connect may open a new socket.
        MarkCloseOnExec(mosquitto_socket(mosq));
        if (rc != MOSQ_ERR_SUCCESS) {
            Failed(MapRc(rc, savedErrno));
            return;
        }
        // errno also keeps what failed harmlessly on the way (a missing
        // resolver file, a write that would block): only a peer's answer counts.
        connectErrno = savedErrno == ECONNREFUSED || savedErrno == ECONNRESET ||
                               savedErrno == EPIPE
                           ? savedErrno
                           : 0;
        state = State::Connecting;
    }

    // Turns a library return code into an errors.h code; err is used only for MOSQ_ERR_ERRNO.
    int MapRc(int rc, int err) {
        switch (rc) {
            case MOSQ_ERR_KEEPALIVE:
                return kErrorMqttTimeout;
            case MOSQ_ERR_CONN_LOST:
                return kErrorMqttUnexpectedHangup;
            case MOSQ_ERR_TLS:
                // A closed connection shows as a TLS error too; a rejected
                // certificate does not count as a hang-up.
                return PeerVerificationFailed(ssl.get()) ? kErrorTlsNegotiation
                                                         : kErrorMqttUnexpectedHangup;
            case MOSQ_ERR_EAI:
                return kErrorHostLookup;
            case MOSQ_ERR_CONN_REFUSED:
                return kErrorMqttRefused;
            case MOSQ_ERR_ERRNO:
                return SocketFailure(err);
            default:
                return kErrorMqttLibrary;
        }
    }

    // Any errno not listed here becomes the generic kErrorSocket.
    static int SocketFailure(int err) {
        switch (err) {
            case ECONNREFUSED:
                return kErrorConnectionRefused;
            case ETIMEDOUT:
                return kErrorSocketTimeout;
            // Only a connection the peer had taken can be reset.
            case ECONNRESET:
            case EPIPE:
                return kErrorMqttUnexpectedHangup;
            default:
                return kErrorSocket;
        }
    }

    void Pump() {
        int sock = mosquitto_socket(mosq);
        // A handle with no socket means the library has closed it, which is treated as a hang-up.
        if (sock < 0) {
            Failed(kErrorMqttUnexpectedHangup);
            return;
        }
        auto now = Clock::now();
        // Only Connecting has a deadline. A connected session is bounded by silenceLimit instead.
        if (state == State::Connecting && now >= deadline) {
            IotLog(IOT_LOG_ERROR, "connect timed out");
            Failed(kErrorSocketTimeout);
            return;
        }
        short events = POLLIN;
        // A non-blocking connect shows that it has finished by becoming writable, so POLLOUT is
        // watched until TCP is up.
        if (mosquitto_want_write(mosq) || (state == State::Connecting && !tcpUp)) {
            events |= POLLOUT;
        }
        int timeoutMs = 1000;
        // Example: 400.3 ms left gives a 401 ms poll. Otherwise the loop wakes at least once a
        // second, so the silence check and mosquitto_loop_misc keep running.
        if (state == State::Connecting) {
            auto left = std::chrono::duration_cast<milliseconds>(deadline - now).count() + 1;
            timeoutMs = static_cast<int>(std::min<long long>(timeoutMs, left));
        }
        pollfd fds[2] = {{sock, events, 0}, {wakeFd, POLLIN, 0}};
        int ready = ::poll(fds, 2, timeoutMs);
        // EINTR counts as a pass with no events.
        if (ready < 0 && errno != EINTR) {
            Failed(kErrorSocket);
            return;
        }
        // Drained here so that the same signal does not wake the next poll again.
        if (fds[1].revents != 0) DrainWake();
        // On a time-out or EINTR, revents counts as none, so no read or write runs.
        short revents = ready > 0 ? fds[0].revents : 0;

        // The first event before TCP is up decides the connect: an error or hang-up fails it, and
        // otherwise a known peer address marks TCP as up.
        if (state == State::Connecting && !tcpUp && revents != 0) {
            if (revents & (POLLERR | POLLHUP)) {
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len);
                // On a busy machine the peer's answer can come before this
                // first look: the library's handshake write or read has then
                // already taken the error off the socket. A hang-up told as a
                // refusal would keep the back-off from growing.
                if (err == 0) err = connectErrno;
                // Example: SO_ERROR ECONNREFUSED gives kErrorConnectionRefused. ETIMEDOUT gives
                // kErrorSocketTimeout. When SO_ERROR and connectErrno are both zero, the result is
                // also a refusal.
                Failed(err == 0 ? kErrorConnectionRefused : SocketFailure(err));
                return;
            }
            sockaddr_storage peer{};
            socklen_t len = sizeof peer;
            // If getpeername fails, tcpUp stays false and the next event is examined the same way.
            if (::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
                tcpUp = true;
                deadline = Clock::now() + kHandshakeTimeout;
            }
        }

        int rc = MOSQ_ERR_SUCCESS;
        errno = 0;
        // Stamped before reading: any readable event counts as incoming traffic for the silence
        // limit.
        if (revents & POLLIN) lastIncoming = Clock::now();
        if (revents != 0) {
            // Reading also drives the TLS handshake while it is under way.
            rc = mosquitto_loop_read(mosq, 1);
            // The socket check skips the write when the read has already closed the connection.
            if (rc == MOSQ_ERR_SUCCESS && (revents & POLLOUT) && mosquitto_socket(mosq) >= 0) {
                rc = mosquitto_loop_write(mosq, 1);
            }
        }
        int savedErrno = errno;
        // Runs before the error check, so a CONNACK read in the same pass as a failure still
        // completes the first attempt, and the failure then counts as an interruption.
        if (state == State::Connecting && connackSeen) Connected();
        if (rc != MOSQ_ERR_SUCCESS) {
            Failed(MapRc(rc, savedErrno));
            return;
        }
        if (mosquitto_socket(mosq) < 0) {
            Failed(kErrorMqttUnexpectedHangup);
            return;
        }
        // The silence check, the library's keep-alive work and sending the queue happen only while
        // connected.
        if (state == State::Connected) {
            if (Clock::now() - lastIncoming > silenceLimit) {
                IotLog(IOT_LOG_WARN, "no answer to the keep-alive ping");
                Failed(kErrorMqttTimeout);
                return;
            }
            rc = mosquitto_loop_misc(mosq);
            if (rc != MOSQ_ERR_SUCCESS) {
                Failed(MapRc(rc, errno));
                return;
            }
            FlushQueue();
        }
    }

    // Called once per attempt, after the CONNACK is seen. It also restarts the silence clock, so
    // the wait for traffic is measured from now.
    void Connected() {
        state = State::Connected;
        connectedAt = Clock::now();
        lastIncoming = connectedAt;
        IotLog(IOT_LOG_INFO, "connected (return code %d, session present %d)", connackRc,
               sessionPresent ? 1 : 0);
        if (!everConnected) {
            // Even a refused CONNACK completes the first attempt; the broker
            // then closes the connection, which counts as an interruption.
            everConnected = true;
            auto callback = Completed();
            if (callback) callback(owner, kErrorSuccess, connackRc, sessionPresent);
        }
        if (connackRc == 0) FlushQueue();
    }

    // Records the code for LastError. A failure while Connecting either ends the first attempt or
    // backs off; a failure after connecting is an interruption.
    void Failed(int code) {
        lastError = code;
        if (state == State::Connecting) {
            IotLog(IOT_LOG_WARN, "connect failed: %s", ErrorDebugString(code));
            if (!everConnected) {
                // Before any connection has succeeded, the attempt ends here: the loop returns to
                // Idle, busy is cleared so Connect works again, and the completion callback
                // receives the code.
                state = State::Idle;
                {
                    std::lock_guard lock(mutex);
                    busy = false;
                }
                auto callback = Completed();
                if (callback) callback(owner, code, 0, false);
                return;
            }
            // After a first success, a failed reconnect backs off again without calling any
            // callback, and wasStable false keeps the delay growing.
            ScheduleReconnect(false);
            return;
        }
        IotLog(IOT_LOG_WARN, "connection lost: %s", ErrorDebugString(code));
        // Subscriptions and unsubscriptions in flight are sent again after the
        // reconnect; QoS-1 publishes are resent by the library with their ids.
        std::deque<Op> again;
        for (auto it = inFlight.begin(); it != inFlight.end();) {
            if (it->second.kind != Op::kPublish) {
                again.push_back(std::move(it->second));
                it = inFlight.erase(it);
            } else {
                ++it;
            }
        }
        // The ops are put back at the front in their old order, ahead of anything queued since, so
        // they are sent first after reconnecting.
        if (!again.empty()) {
            std::lock_guard lock(mutex);
            queue.insert(queue.begin(), std::make_move_iterator(again.begin()),
                         std::make_move_iterator(again.end()));
        }
        // Example: a connection that lasted 12 s restarts the delay at 1 s, while one that lasted
        // 4 s keeps doubling from where it was.
        ScheduleReconnect(Clock::now() - connectedAt >= kStableConnection);
        OnConnectionInterrupted callback;
        {
            std::lock_guard lock(mutex);
            // Copied under the mutex and called outside it, so the callback may call back into
            // this connection.
            callback = interrupted;
        }
        if (callback) callback(owner, code);
    }

    void ScheduleReconnect(bool wasStable) {
        if (wasStable) reconnectDelay = kMinReconnectDelay;
        reconnectAt = Clock::now() + reconnectDelay;
        IotLog(IOT_LOG_INFO, "reconnecting in %lld s",
               static_cast<long long>(std::chrono::duration_cast<seconds>(reconnectDelay).count()));
        // The delay for the next failure is doubled now. Example: after waiting 1 s, the next wait
        // is 2 s, up to the 128 s cap.
        reconnectDelay = std::min<Clock::duration>(reconnectDelay * 2, kMaxReconnectDelay);
        state = State::Backoff;
    }

    OnConnectionCompleted Completed() {
        std::lock_guard lock(mutex);
        return completed;
    }

    void FlushQueue() {
        std::deque<Op> ops;
        {
            std::lock_guard lock(mutex);
            // Swapped out under the lock, so the library calls and ack handlers below run without
            // holding the mutex.
            ops.swap(queue);
        }
        while (!ops.empty()) {
            Op& op = ops.front();
            int mid = 0;
            int rc;
            errno = 0;
            switch (op.kind) {
                case Op::kSubscribe:
                    rc = mosquitto_subscribe(mosq, &mid, op.topic.c_str(), kQos);
                    break;
                case Op::kUnsubscribe:
                    rc = mosquitto_unsubscribe(mosq, &mid, op.topic.c_str());
                    break;
                default:
                    rc = mosquitto_publish(mosq, &mid, op.topic.c_str(),
                                           static_cast<int>(op.payload.size()), op.payload.data(),
                                           kQos, false);
                    break;
            }
            // A write that meets a peer gone (EPIPE; the library tells a reset
            // as a lost connection) is the connection's loss, told by the next
            // look at the socket as an interruption: failed on its own, the
            // request ended the agent as a failed report first.
            if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST ||
                (rc == MOSQ_ERR_ERRNO && errno == EPIPE)) {
                std::lock_guard lock(mutex);
                // The failing op and every op after it go back to the front, each once, to be sent
                // when the connection returns.
                queue.insert(queue.begin(), std::make_move_iterator(ops.begin()),
                             std::make_move_iterator(ops.end()));
                return;
            }
            // Any other failure ends only this op: its handler receives kErrorMqttLibrary and the
            // remaining ops are still sent.
            if (rc != MOSQ_ERR_SUCCESS) {
                IotLog(IOT_LOG_ERROR, "request on %s failed: %s", op.topic.c_str(),
                       mosquitto_strerror(rc));
                AckHandler ack = std::move(op.onAck);
                ops.pop_front();
                if (ack) ack(kErrorMqttLibrary);
                continue;
            }
            // Kept under its message id until the matching acknowledgement callback takes it.
            inFlight[mid] = std::move(op);
            ops.pop_front();
        }
    }

    AckHandler TakeAck(int mid, Op* taken = nullptr) {
        auto it = inFlight.find(mid);
        // An unknown id, such as a repeated acknowledgement, gives an empty handler and leaves
        // inFlight as it is.
        if (it == inFlight.end()) return {};
        AckHandler ack = std::move(it->second.onAck);
        if (taken != nullptr) *taken = std::move(it->second);
        inFlight.erase(it);
        return ack;
    }

    static Impl* Self(void* obj) { return static_cast<Impl*>(obj); }

    // Only records the CONNACK. Pump acts on it after mosquitto_loop_read returns.
    static void OnConnect(mosquitto*, void* obj, int rc, int flags) {
        Impl* self = Self(obj);
        self->connackSeen = true;
        self->connackRc = rc;
        self->sessionPresent = (flags & 1) != 0;
    }

    static void OnPublish(mosquitto*, void* obj, int mid) {
        if (AckHandler ack = Self(obj)->TakeAck(mid)) ack(kErrorSuccess);
    }

    static void OnSubscribe(mosquitto*, void* obj, int mid, int count, const int* granted) {
        // 0x80 is MQTT's failure code in a SUBACK. An empty granted list also counts as a refusal.
        bool rejected = count < 1 || granted[0] == 0x80;
        if (AckHandler ack = Self(obj)->TakeAck(mid)) {
            ack(rejected ? kErrorSubscribeRejected : kErrorSuccess);
        }
    }

    static void OnUnsubscribe(mosquitto*, void* obj, int mid) {
        Impl* self = Self(obj);
        Op op{};
        AckHandler ack = self->TakeAck(mid, &op);
        {
            std::lock_guard lock(self->mutex);
            // The topic's handler is removed only when the broker acknowledges the unsubscribe, so
            // messages that arrive before then still reach it.
            self->handlers.erase(op.topic);
        }
        if (ack) ack(kErrorSuccess);
    }

    static void OnMessage(mosquitto*, void* obj, const mosquitto_message* message) {
        Impl* self = Self(obj);
        // Handlers are copied under the mutex and called after it is released, so a handler may
        // subscribe or unsubscribe. Every matching filter gets the message, so overlapping filters
        // each receive it.
        std::vector<MessageHandler> matching;
        {
            std::lock_guard lock(self->mutex);
            for (const auto& [filter, handler] : self->handlers) {
                bool match = false;
                mosquitto_topic_matches_sub(filter.c_str(), message->topic, &match);
                if (match && handler) matching.push_back(handler);
            }
        }
        std::string topic = message->topic;
        std::string payload;
        const auto size = static_cast<size_t>(message->payloadlen);
        // An oversized message still reaches its handlers, but with an empty payload, which
        // ParseJson and IsJsonObjectText treat as unreadable.
        if (size > kMaxMessageBytes) {
            Logger::Log(LOG_WARN, "ignoring a message of %zu bytes on %s: larger than %zu bytes",
                        size, LogEscape(topic).c_str(), kMaxMessageBytes);
        } else {
            payload.assign(static_cast<const char*>(message->payload), size);
        }
        for (const auto& handler : matching) handler(topic, payload);
    }

    static void OnLog(mosquitto*, void*, int level, const char* text) {
        // Checked first so that disabled levels skip escaping the text.
        if (!IotLogEnabled(LogLevelOf(level))) return;
        IotLog(LogLevelOf(level), "mqtt: %s", LogEscape(text ? text : "").c_str());
    }

    MqttClientConnection& owner;
    const std::string host;
    const uint16_t port;
    SslCtxPtr ssl;
    int wakeFd = -1;
    std::thread thread;
    // Atomic because LastError reads it from other threads while the loop thread writes it.
    std::atomic<int> lastError{0};

    // Shared with other threads, under the mutex.
    std::mutex mutex;
    bool stop = false;
    // Set by a successful Connect. It is cleared only when a first attempt fails, so after any
    // connection succeeds it stays set for the life of the object.
    bool busy = false;
    bool connectRequested = false;
    std::string clientId;
    bool cleanSession = false;
    // Connect always overwrites this, and values below 5 are refused.
    uint16_t keepAliveSeconds = 120;
    std::deque<Op> queue;
    // Keyed by the filter text, so subscribing the same filter again replaces its handler.
    std::map<std::string, MessageHandler> handlers;
    OnConnectionCompleted completed;
    OnConnectionInterrupted interrupted;
    OnDisconnect disconnected;

    // Loop thread only.
    mosquitto* mosq = nullptr;
    // The client id the current handle was built with, compared against by EnsureClient.
    std::string mosqClientId;
    State state = State::Idle;
    bool everConnected = false;
    bool tcpUp = false;
    // The error the library's own first handshake write or read met while
    // connecting, which takes it off the socket.
    int connectErrno = 0;
    bool connackSeen = false;
    int connackRc = 0;
    bool sessionPresent = false;
    Clock::time_point deadline;
    Clock::time_point reconnectAt;
    Clock::time_point connectedAt;
    Clock::time_point lastIncoming;
    // Recomputed at each StartConnect from the requested keep-alive.
    Clock::duration silenceLimit = seconds(125);
    Clock::duration reconnectDelay = kMinReconnectDelay;
    // Maps message ids to ops that have been sent but not yet acknowledged.
    std::map<int, Op> inFlight;
};

MqttClientConnection::MqttClientConnection(ConnectionSettings settings)
    : impl_(std::make_unique<Impl>(*this, std::move(settings))) {}

// Defaulted here, where Impl is a complete type, which unique_ptr needs in order to destroy it.
MqttClientConnection::~MqttClientConnection() = default;

void MqttClientConnection::SetOnConnectionCompleted(OnConnectionCompleted callback) {
    std::lock_guard lock(impl_->mutex);
    impl_->completed = std::move(callback);
}

void MqttClientConnection::SetOnConnectionInterrupted(OnConnectionInterrupted callback) {
    std::lock_guard lock(impl_->mutex);
    impl_->interrupted = std::move(callback);
}

void MqttClientConnection::SetOnDisconnect(OnDisconnect callback) {
    std::lock_guard lock(impl_->mutex);
    impl_->disconnected = std::move(callback);
}

bool MqttClientConnection::Connect(const std::string& clientId, bool cleanSession,
                                   uint16_t keepAliveSeconds) {
    {
        std::lock_guard lock(impl_->mutex);
        // A call made while an attempt is running, or after any success, fails with
        // kErrorInvalidState and leaves the first call's settings in force.
        if (impl_->busy) {
            impl_->lastError = kErrorInvalidState;
            return false;
        }
        // Values below 5 s fail with kErrorInvalidArgument before any state changes.
        if (keepAliveSeconds < 5) {
            impl_->lastError = kErrorInvalidArgument;
            return false;
        }
        impl_->busy = true;
        impl_->connectRequested = true;
        impl_->clientId = clientId;
        impl_->cleanSession = cleanSession;
        impl_->keepAliveSeconds = keepAliveSeconds;
    }
    impl_->Wake();
    return true;
}

int MqttClientConnection::LastError() const { return impl_->lastError; }

bool MqttClientConnection::Subscribe(const std::string& topicFilter, MessageHandler onMessage,
                                     AckHandler onSubAck) {
    // Filters the library rejects, such as one with "#" anywhere but the last level, fail here
    // before any handler is stored.
    if (mosquitto_sub_topic_check(topicFilter.c_str()) != MOSQ_ERR_SUCCESS) return false;
    {
        std::lock_guard lock(impl_->mutex);
        // Stored before the SUBSCRIBE is sent, so messages that arrive ahead of the SUBACK are
        // still delivered.
        impl_->handlers[topicFilter] = std::move(onMessage);
    }
    impl_->Enqueue(Op{Op::kSubscribe, topicFilter, {}, std::move(onSubAck)});
    return true;
}

bool MqttClientConnection::Unsubscribe(const std::string& topicFilter, AckHandler onUnsubAck) {
    if (mosquitto_sub_topic_check(topicFilter.c_str()) != MOSQ_ERR_SUCCESS) return false;
    // No handler is changed here; OnUnsubscribe removes it once the broker acknowledges.
    impl_->Enqueue(Op{Op::kUnsubscribe, topicFilter, {}, std::move(onUnsubAck)});
    return true;
}

bool MqttClientConnection::Publish(const std::string& topic, const std::string& payload,
                                   AckHandler onPubAck) {
    if (mosquitto_pub_topic_check(topic.c_str()) != MOSQ_ERR_SUCCESS) return false;
    // 268435455 is the largest remaining length that MQTT's four-byte length field can encode.
    if (payload.size() > 268435455) return false;
    impl_->Enqueue(Op{Op::kPublish, topic, payload, std::move(onPubAck)});
    return true;
}

MqttClient::MqttClient() {
    static std::once_flag once;
    static int rc = MOSQ_ERR_SUCCESS;
    // mosquitto_lib_init runs once per process, and every later client reuses that first result.
    std::call_once(once, [] { rc = mosquitto_lib_init(); });
    valid_ = rc == MOSQ_ERR_SUCCESS;
    lastError_ = valid_ ? kErrorSuccess : kErrorMqttLibrary;
}

std::shared_ptr<MqttClientConnection> MqttClient::NewConnection(ConnectionSettings settings) {
    // Returns null when the library failed to start or no SSL context was given; no thread is
    // started in that case.
    if (!valid_ || !settings.sslContext) return nullptr;
    return std::make_shared<MqttClientConnection>(std::move(settings));
}

}  // namespace plovex::iot
