/*
 * Runs helper commands as child processes, either collecting their whole output or streaming it
 * line by line, and formats arguments, exit statuses and OS errors for log lines and failure
 * texts. A collected run (run_collect) takes a slot in the calling client's share or in given
 * HelperSlots, stops if the request was dropped while it waited, starts the child through
 * start_child, which retries while descriptors or memory run short, and then reads both pipes
 * while waiting for the exit. A nonzero status becomes CommandFailed. run_command_shared merges
 * identical concurrent reads through SingleFlight. A streamed run keeps its state in a StreamState
 * on one strand: stream_loop keeps at most one read per pipe, one input fetch and one write
 * pending, handles one ready branch at a time, and settle stops and waits for all of them before
 * the exit status is awaited.
 */
#include "common/process.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <random>

#include "common/client_executor.h"
#include "common/process_char_tables.h"
#include "common/process_spawn.h"
#include "common/single_flight.h"
#include "error/error.h"
#include "log.h"
#include "web/blocking.h"

namespace vesk::common::process {

namespace asio = boost::asio;
using asio::use_awaitable;

namespace {

// Function-local static: the logger is created on the first call and shared by every later one.
const std::shared_ptr<spdlog::logger>& log() {
    static auto l = vesk::logger("vesk_web::common::process");
    return l;
}

// Checked on each build_command call; "doas" is put before the program only when this path is a
// regular file.
bool doas_installed() {
    struct stat st {};
    return ::stat("/usr/bin/doas", &st) == 0 && S_ISREG(st.st_mode);
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid
// (then `len` holds the length of the maximal invalid prefix, at least 1).
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp, std::size_t& bad_len) {
    // bad_len starts at 1 for a byte that cannot begin a sequence. For a truncated "\xE2\x82" at
    // the end of s, the loop reaches k=2 past the end, so bad_len is 2 and debug_string prints
    // both bytes as \xE2\x82.
    auto b = static_cast<unsigned char>(s[i]);
    bad_len = 1;
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    std::size_t n;
    // The first continuation byte gets a narrower range for some lead bytes: E0 and F0 exclude
    // overlong forms, ED excludes surrogates, and F4 excludes code points above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        cp = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        cp = b & 0x07;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        // Leads 0x80–0xC1 and 0xF5–0xFF are never valid. C0 and C1 could only start overlong
        // two-byte forms.
        return 0;
    }
    for (std::size_t k = 1; k < n; ++k) {
        if (i + k >= s.size()) {
            bad_len = k;
            return 0;
        }
        auto c = static_cast<unsigned char>(s[i + k]);
        if (c < lo || c > hi) {
            bad_len = k;
            return 0;
        }
        // Only the first continuation byte is narrowed; the rest take the full 0x80–0xBF.
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (c & 0x3F);
    }
    return n;
}

// The ranges must be sorted by lo and must not overlap. upper_bound finds the first range starting
// above c, so only the range before it can contain c.
template <std::size_t N>
bool in_ranges(const detail::CodeRange (&ranges)[N], char32_t c) {
    auto it = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                               [](char32_t v, const detail::CodeRange& r) { return v < r.lo; });
    return it != std::begin(ranges) && c <= std::prev(it)->hi;
}

bool is_combining(char32_t c) { return in_ranges(detail::kGraphemeExtend, c); }

// Control, format, unassigned, private-use, surrogate and separator code
// points (all but the plain space).
bool is_unprintable(char32_t c) { return in_ranges(detail::kUnprintable, c); }

// Indexed by signal number, with 0 unused. The names follow the Linux numbering for 1 to 31.
const char* const kSignalNames[32] = {
    nullptr,     "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",   "SIGTRAP", "SIGABRT", "SIGBUS",
    "SIGFPE",    "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",  "SIGPIPE", "SIGALRM", "SIGTERM",
    "SIGSTKFLT", "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",  "SIGTTIN", "SIGTTOU", "SIGURG",
    "SIGXCPU",   "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",   "SIGPWR",  "SIGSYS",
};

// Both streams pass through utf8_lossy, so the text is valid UTF-8. Arguments whose indexes are in
// secrets show as "***".
std::string failure_text(const std::vector<std::string>& args, const std::set<std::size_t>& secrets,
                         int status, std::string_view out, std::string_view err) {
    return "Command " + debug_args(args, secrets) + " failed with " + exit_status_text(status) +
           ":\nstderr:\n" + utf8_lossy(err) + "\nstdout:\n" + utf8_lossy(out);
}

// Shortages that web::running_short recognises become RunningShort, so callers can tell a passing
// lack of resources from other OS failures.
[[noreturn]] void throw_os(const std::system_error& e) {
    if (web::running_short(e.code().value())) throw RunningShort(os_error_text(e.code().value()));
    throw Error(os_error_text(e.code().value()));
}

// A start that finds descriptors or memory short for a moment tries again
// (web::paused_while_short) before it fails; the slot stays the caller's
// until a start succeeds.
asio::awaitable<std::unique_ptr<Child>> start_child(const asio::any_io_executor& ex,
                                                    const std::vector<std::string>& argv, Stdio in,
                                                    Stdio out, Stdio err, Slot& slot) {
    using namespace std::chrono_literals;
    // Other helpers of ours hold the descriptors it lacks (many helpers at
    // once, for many newcomers): it waits for one of them to end (their runs
    // are bounded) and tries again, its pauses counting only once none
    // holds any. A bound in all keeps a start that never finds room from
    // waiting for ever.
    constexpr auto kWaitOnOthersMost = 30s;
    // This bound limits only the waits on other children for EMFILE or ENFILE.
    // web::paused_while_short keeps its own count in `pauses`.
    auto until = std::chrono::steady_clock::now() + kWaitOnOthersMost;
    for (std::size_t pauses = 0;;) {
        int short_of = 0;
        // The count is taken before the attempt, so that child_ended_since also notices a child
        // that ends between the failed spawn and the wait.
        auto ended = children_ended();
        try {
            co_return Child::spawn(ex, argv, in, out, err, std::move(slot));
        } catch (const std::system_error& e) {
            // Errors other than shortages propagate unchanged, and throw_os in the caller turns
            // them into Error.
            if (!web::running_short(e.code().value())) throw;
            short_of = e.code().value();
        }
        // Descriptors are short while other children still hold some, and the 30 s bound has not
        // passed: wait up to 250 ms for one of them to end, then try again.
        if ((short_of == EMFILE || short_of == ENFILE) && children_holding() > 0 &&
            std::chrono::steady_clock::now() < until) {
            co_await child_ended_since(ended, 250ms);
            continue;
        }
        // Memory shortage, or a descriptor shortage no child can relieve: paused_while_short
        // decides whether to pause and retry. If it refuses, the shortage is thrown as a
        // system_error.
        if (!co_await web::paused_while_short(pauses, short_of))
            throw std::system_error(short_of, std::generic_category());
    }
}

// A request whose client has gone starts no more commands; one already
// running is left to finish.
asio::awaitable<void> throw_if_dropped() {
    // Checked after the slot is taken, because the wait for a slot can outlast the request.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<std::string> read_all(asio::posix::stream_descriptor& pipe) {
    std::string out;
    std::array<char, 8192> buf;
    for (;;) {
        auto [ec, n] =
            co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
        // The n bytes are appended before ec is looked at, because a read can return data together
        // with an error. eof ends the stream normally.
        out.append(buf.data(), n);
        if (ec == asio::error::eof) co_return out;
        if (ec) throw std::system_error(ec);
    }
}

// `change`: the command may change the device (see run_command_shared).
// `own`: the places to run in instead of the calling client's share.
asio::awaitable<CommandOutput> run_collect(const std::vector<std::string>& args, bool flags,
                                           const std::set<std::size_t>& secrets, bool change,
                                           HelperSlots* own = nullptr) {
    using namespace asio::experimental::awaitable_operators;
    // One flag serves as both script and privileged: a collected run either uses the script
    // directory and doas, or neither (run_command_noscript).
    auto argv = build_command(args, flags, flags);
    auto ex = co_await asio::this_coro::executor;
    Slot slot;
    if (own)
        slot = co_await own->take({}, change);
    else
        slot = co_await take_slot(change);
    // The check comes after the slot wait, so a request dropped while queued starts nothing.
    co_await throw_if_dropped();
    std::unique_ptr<Child> child;
    try {
        child = co_await start_child(ex, argv, Stdio::inherit, Stdio::pipe, Stdio::pipe, slot);
    } catch (const std::system_error& e) {
        throw_os(e);
    }
    CommandOutput result;
    try {
        // The && operator runs the three awaits concurrently. Draining both pipes while waiting
        // keeps the child from blocking on a full pipe. If one of them throws, the others are
        // cancelled.
        std::tie(result.stdout_data, result.stderr_data, result.status) = co_await (
            read_all(*child->stdout_pipe) && read_all(*child->stderr_pipe) && child->wait());
    } catch (const std::system_error& e) {
        throw_os(e);
    }
    // Any status other than 0 fails, including termination by a signal.
    if (result.status != 0) {
        auto text =
            failure_text(args, secrets, result.status, result.stdout_data, result.stderr_data);
        // The exception carries the full output, so a caller can still read stdout and stderr of a
        // failed run.
        throw CommandFailed(std::move(text), std::move(result));
    }
    co_return result;
}

}  // namespace

std::string debug_string(std::string_view s) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t c;
        std::size_t bad;
        std::size_t n = decode_utf8(s, i, c, bad);
        if (!n) {
            for (std::size_t k = 0; k < bad; ++k)
                out += fmt::format("\\x{:02X}", static_cast<unsigned char>(s[i + k]));
            i += bad;
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (is_unprintable(c) || is_combining(c))
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                else
                    out.append(s.substr(i, n));
        }
        i += n;
    }
    out += '"';
    return out;
}

// secrets holds indexes into args. Those arguments are written as "***" instead of their text.
std::string debug_args(const std::vector<std::string>& args, const std::set<std::size_t>& secrets) {
    std::string out = "[";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) out += ", ";
        out += secrets.count(i) ? "\"***\"" : debug_string(args[i]);
    }
    return out + "]";
}

// Status from exit(2) gives "exit status: 2". A child killed by signal 9 gives "signal: 9
// (SIGKILL)", with " (core dumped)" added when a core was written.
std::string exit_status_text(int status) {
    if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        std::string out = fmt::format("signal: {}", sig);
        // The table has names only for 1 to 31, so other signal numbers get the number alone.
        if (sig >= 1 && sig <= 31) out += fmt::format(" ({})", kSignalNames[sig]);
        if (WCOREDUMP(status)) out += " (core dumped)";
        return out;
    }
    return fmt::format("wait status: {}", status);
}

std::string os_error_text(int e) {
    char buf[256];
    // The GNU strerror_r returns the message pointer, which may point into buf or to a static
    // string, so the return value is used and not buf.
    const char* msg = ::strerror_r(e, buf, sizeof buf);
    return fmt::format("{} (os error {})", msg, e);
}

// With args {"x.sh","a"}, script and privileged set, and doas installed, the result is {"doas",
// kScriptDir + "/x.sh", "a"}. Without script, args[0] is used as given.
std::vector<std::string> build_command(const std::vector<std::string>& args, bool script,
                                       bool privileged) {
    if (args.empty()) throw Error("no arg");
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Arguments reach exec as C strings, where a NUL byte would silently cut them short, so
        // such an argument is refused.
        if (args[i].find('\0') != std::string::npos)
            throw Error(fmt::format("argument {} of the command contains a NUL byte", i));
    }
    std::string program = script ? std::string(kScriptDir) + "/" + args[0] : args[0];
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    if (privileged && doas_installed()) argv.push_back("doas");
    argv.push_back(std::move(program));
    argv.insert(argv.end(), args.begin() + 1, args.end());
    return argv;
}

asio::awaitable<CommandOutput> run_command(std::vector<std::string> args,
                                           std::set<std::size_t> secret_args) {
    log()->trace("Executing {}", debug_args(args, secret_args));
    // A script, run privileged, counted as a change to the device (the last argument).
    co_return co_await run_collect(args, true, secret_args, true);
}

asio::awaitable<CommandOutput> run_command_shared(std::vector<std::string> args) {
    log()->trace("Executing {}", debug_args(args));
    // One SingleFlight for the whole process: callers with the same key await the same run.
    static SingleFlight<CommandOutput> flights;
    // A caller that comes after a change has ended never gets the answer of
    // a run that began before it. A run waits for a slot in the share of the
    // client that started it: shared with other clients, one whose share is
    // busy held up everyone's page loads until its own helpers ended.
    auto ex = co_await asio::this_coro::executor;
    // Two page loads by the same client with the same arguments share one run. Once a change ends,
    // changes_ended() differs, so later callers get a fresh run.
    auto key = fmt::format("{}\n{}\n{}", client_key(ex), changes_ended(), debug_args(args));
    try {
        static const std::set<std::size_t> no_secrets;
        // Named, not temporaries of the co_await expression (see ip_filter).
        auto make = [args = std::move(args)] { return run_collect(args, true, no_secrets, false); };
        auto op = flights.run(std::move(key), std::move(make));
        co_return co_await std::move(op);
    } catch (const CommandFailed& e) {
        // Each caller gets a failure of its own, free to take its output.
        throw CommandFailed(e.what(), e.output);
    }
}

asio::awaitable<CommandOutput> run_command_in(HelperSlots& slots, std::vector<std::string> args) {
    log()->trace("Executing {}", debug_args(args));
    // The run takes its place from `slots`, not from the client's share, and does not count as a
    // change.
    co_return co_await run_collect(args, true, {}, false, &slots);
}

asio::awaitable<CommandOutput> run_command_noscript(std::vector<std::string> args) {
    log()->trace("(noscript) Executing {}", debug_args(args));
    // args[0] runs as given: no script directory and no doas.
    co_return co_await run_collect(args, false, {}, true);
}

asio::awaitable<CommandOutput> run_command_with_stdin(std::vector<std::string> args,
                                                      std::string input,
                                                      std::set<std::size_t> secret_args) {
    log()->trace("Executing {} (with stdin)", debug_args(args, secret_args));
    auto argv = build_command(args, true, true);
    auto ex = co_await asio::this_coro::executor;
    auto slot = co_await take_slot(true);
    co_await throw_if_dropped();
    std::unique_ptr<Child> child;
    try {
        // Only stdin is a pipe; the child writes straight to our stdout and stderr, so the result
        // holds only the status.
        child = co_await start_child(ex, argv, Stdio::pipe, Stdio::inherit, Stdio::inherit, slot);
    } catch (const std::system_error& e) {
        try {
            throw_os(e);
        } catch (...) {
            // The OS error becomes the nested cause of "Could not start command".
            std::throw_with_nested(Error("Could not start command"));
        }
    }
    if (!child->stdin_pipe) throw Error("command has no stdin");
    CommandOutput result;
    // The whole input is written before the wait begins. A write error throws at once, without
    // waiting for the child.
    auto [ec, n] = co_await asio::async_write(*child->stdin_pipe, asio::buffer(input),
                                              asio::as_tuple(use_awaitable));
    if (ec) throw Error(os_error_text(ec.value()));
    // Closing the pipe gives the child end of input. A child that reads to the end would otherwise
    // never exit, and the wait would not return.
    child->stdin_pipe.reset();
    try {
        result.status = co_await child->wait();
    } catch (const std::system_error& e) {
        throw_os(e);
    }
    // No output is collected here, so the failure text shows empty stderr and stdout.
    if (result.status != 0)
        throw CommandFailed(failure_text(args, secret_args, result.status, {}, {}), result);
    co_return result;
}

// ---- streamed runs ----

namespace {

// Without keep_running, sink.on_idle is called after this long with no other branch ready.
constexpr auto kIdle = std::chrono::seconds(5);

// One output stream's reader. pipe points at the Child's optional, so a reset there is seen here.
// busy is set while read_line runs; result keeps a finished read until the loop takes it; open
// turns false once the stream has ended.
struct LineReader {
    std::optional<asio::posix::stream_descriptor>* pipe;
    std::string buf;
    bool open = true;
    bool busy = false;
    std::optional<std::optional<std::string>> result;  // nullopt inside: stream ended
};

// The run's state lives on one strand; the pending operations of the
// branches hold it until they complete, so nothing they touch dangles.
struct StreamState {
    // The timer lives on the same strand as every branch, so cancelling it from their handlers
    // needs no further locking.
    explicit StreamState(asio::strand<asio::any_io_executor> s) : strand(s), wake(s) {}
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer wake;  // cancelled whenever a branch completes
    std::unique_ptr<Child> child;
    LineReader out, err;
    bool input_busy = false;
    std::optional<std::optional<std::string>> input_result;
    asio::cancellation_signal input_cancel;
    std::optional<std::string> pending;  // chunk to write
    bool write_busy = false;
    std::optional<boost::system::error_code> write_result;
    // The number of spawned branches not yet completed. settle waits until it is 0.
    int inflight = 0;

    // Every branch's completion handler calls this. Cancelling wake rouses whichever of
    // stream_loop or settle is waiting on it.
    void completed() {
        --inflight;
        wake.cancel();
    }
};

// Reads up to and including the next "\n", or the rest at the end. A read
// error counts as the end of the stream.
asio::awaitable<std::optional<std::string>> read_line(
    std::shared_ptr<StreamState> /*keeps r alive*/, LineReader& r) {
    // A complete line already in the buffer is returned before any new read.
    for (;;) {
        auto nl = r.buf.find('\n');
        if (nl != std::string::npos) {
            std::string line = r.buf.substr(0, nl + 1);
            r.buf.erase(0, nl + 1);
            co_return line;
        }
        std::size_t old = r.buf.size();
        // The buffer grows by 8192 bytes for the read and is cut back to the bytes that came.
        r.buf.resize(old + 8192);
        auto [ec, n] = co_await (*r.pipe)->async_read_some(asio::buffer(r.buf.data() + old, 8192),
                                                           asio::as_tuple(use_awaitable));
        r.buf.resize(old + n);
        // An error with no data ends the stream. Leftover text without "\n" is returned as a last
        // line first, so output "ab" yields "ab" and then nullopt.
        if (ec && n == 0) {
            if (r.buf.empty()) co_return std::nullopt;
            co_return std::exchange(r.buf, {});
        }
    }
}

void start_read(const std::shared_ptr<StreamState>& st, LineReader& r) {
    // Keeps at most one read per stream, and none while a finished result is still unconsumed.
    if (!r.open || r.busy || r.result) return;
    r.busy = true;
    ++st->inflight;
    asio::co_spawn(st->strand, read_line(st, r),
                   [st, &r](std::exception_ptr e, std::optional<std::string> line) {
                       r.busy = false;
                       // An exception from the read counts as the stream's end.
                       r.result = e ? std::nullopt : std::move(line);
                       st->completed();
                   });
}

asio::awaitable<std::optional<std::string>> next_input(std::shared_ptr<StreamState>,
                                                       StreamInput& input) {
    std::string failure;
    try {
        co_return co_await input.next_chunk();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // A cancelled call is the run ending, not a failing source.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() == asio::cancellation_type::none)
        log()->info("Input source failed: {}", log_escape(failure));
    co_return std::nullopt;
}

void start_input(const std::shared_ptr<StreamState>& st, StreamInput* input) {
    // No chunk is fetched while one is still waiting to be written, so at most one chunk is held
    // at a time.
    if (!input || !st->child->stdin_pipe || st->pending || st->input_busy || st->input_result)
        return;
    st->input_busy = true;
    ++st->inflight;
    asio::co_spawn(
        st->strand, next_input(st, *input),
        asio::bind_cancellation_slot(st->input_cancel.slot(),
                                     [st](std::exception_ptr, std::optional<std::string> chunk) {
                                         st->input_busy = false;
                                         st->input_result = std::move(chunk);
                                         st->completed();
                                     }));
}

asio::awaitable<boost::system::error_code> write_pending(std::shared_ptr<StreamState> st) {
    auto [ec, n] = co_await asio::async_write(*st->child->stdin_pipe, asio::buffer(*st->pending),
                                              asio::as_tuple(use_awaitable));
    co_return ec;
}

void start_write(const std::shared_ptr<StreamState>& st) {
    if (!st->pending || st->write_busy || st->write_result || !st->child->stdin_pipe) return;
    st->write_busy = true;
    ++st->inflight;
    asio::co_spawn(st->strand, write_pending(st),
                   [st](std::exception_ptr e, boost::system::error_code ec) {
                       st->write_busy = false;
                       // An exception counts as an aborted write, which closes stdin in case 4.
                       st->write_result = e ? asio::error::operation_aborted : ec;
                       st->completed();
                   });
}

// A pending fetch and write are cancelled before the pipe is reset, and the reset gives the child
// end of input.
void close_stdin(StreamState& st) {
    if (!st.child->stdin_pipe) return;
    if (st.input_busy) st.input_cancel.emit(asio::cancellation_type::terminal);
    if (st.write_busy) {
        boost::system::error_code ignored;
        st.child->stdin_pipe->cancel(ignored);
    }
    st.child->stdin_pipe.reset();
}

// Stops every pending branch and waits until none is left, so that no
// operation outlives the run (the sink and the input are only borrowed).
asio::awaitable<void> settle(std::shared_ptr<StreamState> st) {
    // Cancellation is reset and turned off, so settle's own waits finish even when the loop ended
    // because it was cancelled.
    co_await asio::this_coro::reset_cancellation_state();
    co_await asio::this_coro::throw_if_cancelled(false);
    boost::system::error_code ignored;
    if (st->input_busy) st->input_cancel.emit(asio::cancellation_type::terminal);
    if (st->child->stdin_pipe) st->child->stdin_pipe->cancel(ignored);
    if (st->child->stdout_pipe) st->child->stdout_pipe->cancel(ignored);
    if (st->child->stderr_pipe) st->child->stderr_pipe->cancel(ignored);
    // The timer never expires, so only branch completions, which cancel it, end each wait.
    while (st->inflight > 0) {
        st->wake.expires_at(asio::steady_timer::time_point::max());
        co_await st->wake.async_wait(asio::as_tuple(use_awaitable));
    }
    st->child->stdin_pipe.reset();
    st->child->stdout_pipe.reset();
    st->child->stderr_pipe.reset();
}

// Used to pick a random starting branch, so that one always-ready branch, such as a flooding
// stdout, cannot starve the others.
thread_local std::minstd_rand rng{std::random_device{}()};

asio::awaitable<int> stream_loop(std::shared_ptr<StreamState> st, bool keep_running,
                                 StreamSink& sink, StreamInput* input) {
    std::exception_ptr failure;
    try {
        // Runs until both stdout and stderr have ended. Input still open at that point is
        // cancelled by settle.
        while (st->out.open || st->err.open) {
            start_read(st, st->out);
            start_read(st, st->err);
            start_input(st, input);
            start_write(st);
            auto deadline = std::chrono::steady_clock::now() + kIdle;
            int winner = -1;
            for (;;) {
                // Idle is ready only without keep_running, and only once the deadline has passed.
                // The deadline restarts after each handled branch.
                bool ready[5] = {st->out.result.has_value(), st->err.result.has_value(),
                                 !keep_running && std::chrono::steady_clock::now() >= deadline,
                                 st->input_result.has_value(), st->write_result.has_value()};
                int start = static_cast<int>(rng() % 5);
                for (int k = 0; k < 5 && winner < 0; ++k) {
                    int b = (start + k) % 5;
                    if (ready[b]) winner = b;
                }
                if (winner >= 0) break;
                st->wake.expires_at(keep_running ? asio::steady_timer::time_point::max()
                                                 : deadline);
                // Wakes on the deadline or on a completion that cancels the timer. as_tuple keeps
                // that cancellation from throwing.
                co_await st->wake.async_wait(asio::as_tuple(use_awaitable));
                auto cs = co_await asio::this_coro::cancellation_state;
                // A dropped request, seen only when the run is not kept running, ends the loop
                // here.
                if (cs.cancelled() != asio::cancellation_type::none)
                    throw boost::system::system_error(asio::error::operation_aborted);
            }

            switch (winner) {
                case 0:
                case 1: {
                    LineReader& r = winner == 0 ? st->out : st->err;
                    auto line = std::move(*r.result);
                    r.result.reset();
                    if (!line) {
                        r.open = false;
                        break;
                    }
                    std::string text = utf8_lossy(*line);
                    log()->trace("{}", log_escape(text));
                    // A failing sink ends the run, unless the run is kept running, where the line
                    // is dropped and the run goes on.
                    try {
                        co_await sink.on_line(winner == 1, std::move(text));
                    } catch (...) {
                        if (!keep_running) throw;
                    }
                    break;
                }
                case 2:
                    co_await sink.on_idle();
                    break;
                case 3: {
                    auto chunk = std::move(*st->input_result);
                    st->input_result.reset();
                    // stdin was already closed after a failed write, so the chunk is discarded.
                    if (!st->child->stdin_pipe) break;  // input over after a failed write
                    if (chunk)
                        st->pending = std::move(chunk);
                    else
                        close_stdin(*st);
                    break;
                }
                case 4: {
                    auto ec = *st->write_result;
                    st->write_result.reset();
                    // pending is cleared on success and on failure alike, which lets start_input
                    // fetch the next chunk.
                    st->pending.reset();
                    if (ec) {
                        log()->info("Failed to write chunk to process {}",
                                    os_error_text(ec.value()));
                        close_stdin(*st);
                    }
                    break;
                }
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Runs on success and on failure before any rethrow, so no branch touches the borrowed sink or
    // input after this function returns.
    co_await settle(st);
    if (failure) std::rethrow_exception(failure);
    try {
        // Waited for only after every pipe is closed.
        co_return co_await st->child->wait();
    } catch (const std::system_error& e) {
        try {
            throw_os(e);
        } catch (...) {
            std::throw_with_nested(Error("waiting failed"));
        }
    }
}

}  // namespace

asio::awaitable<int> run_command_stream(std::vector<std::string> args, CommandOptions options,
                                        StreamSink& sink, StreamInput* input) {
    log()->trace("Executing (stream) {}", debug_args(args, options.secret_args));
    auto argv = build_command(args, options.script, options.privileged);
    auto ex = co_await asio::this_coro::executor;
    // A streamed run always counts as a change.
    auto slot = co_await take_slot(true);
    co_await throw_if_dropped();
    // The loop, its branches and the child's pipes all run on this one strand.
    auto strand = asio::make_strand(ex);
    auto st = std::make_shared<StreamState>(strand);
    try {
        // Without an input source, stdin is the null device, so the child cannot read this
        // process's stdin.
        st->child = co_await start_child(strand, argv, input ? Stdio::pipe : Stdio::null,
                                         Stdio::pipe, Stdio::pipe, slot);
    } catch (const std::system_error& e) {
        throw Error("Could not start command: " + os_error_text(e.code().value()));
    }
    if (input && !st->child->stdin_pipe) throw Error("command has no stdin");
    if (!st->child->stdout_pipe) throw Error("command has no stdout");
    if (!st->child->stderr_pipe) throw Error("command has no stderr");
    // The readers point at the Child's own optionals, which settle resets.
    st->out.pipe = &st->child->stdout_pipe;
    st->err.pipe = &st->child->stderr_pipe;
    // The loop inherits the caller's cancellation, so a dropped request ends the run.
    if (!options.keep_running)
        co_return co_await asio::co_spawn(
            strand, stream_loop(st, options.keep_running, sink, input), use_awaitable);
    // A run that must finish (a software update, a factory reset) goes on when
    // the request that started it is dropped: an unconnected slot keeps the
    // caller's cancellation away from it.
    bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    auto op =
        asio::co_spawn(strand, stream_loop(st, true, sink, input),
                       asio::bind_cancellation_slot(asio::cancellation_slot(), use_awaitable));
    std::exception_ptr failure;
    int status = 0;
    try {
        status = co_await std::move(op);
    } catch (...) {
        failure = std::current_exception();
    }
    // Restores the caller's earlier setting before the result or failure is passed on.
    co_await asio::this_coro::throw_if_cancelled(throws);
    if (failure) std::rethrow_exception(failure);
    co_return status;
}

}  // namespace vesk::common::process
