// "SWUpdate" jobs: install an image from a URL with the update tool, and report
// the outcome, also at the first start after the reboot that completes it.
#include <filesystem>

#include "command_runner.h"
#include "jobs/job_handler.h"
#include "logger.h"
#include "util.h"

namespace plovex {

namespace {

const char kSwVersionsPath[] = "/etc/sw-versions";
const char kCatm1Probe[] = "/usr/libexec/zundrel-plovex/is_lte_catm1_default";

bool Exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

bool Present(const nlohmann::json& input, const char* key) {
    if (!input.is_object()) return false;
    auto it = input.find(key);
    return it != input.end() && !it->is_null();
}

std::string StringOf(const nlohmann::json& input, const char* key) {
    auto it = input.find(key);
    return it->is_string() ? it->get<std::string>() : std::string{};
}

void TrimNewlines(std::string& text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
}

// The install-done marker holds a job id (at most 64 characters) and line
// ends: this much of what comes before them tells whether it names the job,
// and a longer text names none.
constexpr size_t kInstallDoneBound = 256;

// Only what the update tool writes counts as its marker: a regular file.
bool InstallDone(const std::string& path) {
    std::string none;
    return ReadOwnFile(path, none, 0) == OwnFile::kRegular;
}

}  // namespace

std::string BuildSwUpdateCommand(const std::string& jobId, const std::string& postAction,
                                 const std::string& url, const std::string& catm1Option) {
    return "env SWUPDATE_ZUNDREL_PLOVEX=" + jobId +
           " SW_ALLOW_ROLLBACK=1 BRELT_POST_ACTION=" + postAction + " swupdate -d '-u " + url +
           catm1Option + "'";
}

bool IsSafeSwUpdateUrl(const std::string& url) {
    // The URL sits inside single quotes and is then split by the update tool at
    // white space: allow URL characters only, without quotes, white space,
    // "$", "`", "\", ";", "|", "<", ">", "(", ")", "*", "!" and "'". "&", "?"
    // and "=" stay: they are literal inside the quotes and every signed
    // download URL has them. Control characters and every byte past ASCII are
    // refused with the rest. The tool reads a URL that begins with "-" as an
    // option of its download handler.
    if (url.starts_with('-')) return false;
    for (unsigned char c : url) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') ||
                        std::string_view("-._~:/?#[]@&+,=%").find(static_cast<char>(c)) !=
                            std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

bool JobHandler::fileContent(const std::string& jobId) {
    // Opened as the agent's own files are: a FIFO there would hold the job
    // for ever, and a link would hand it another file's text.
    std::string text;
    bool longer = false;
    if (ReadOwnFileTrimmed(installDonePath, text, kInstallDoneBound, longer) == OwnFile::kAbsent) {
        Logger::Log(LOG_WARN, "file not found: %s", installDonePath.c_str());
        return false;
    }
    if (text.empty()) {
        Logger::Log(LOG_WARN, "can not read contents of %s", installDonePath.c_str());
        return false;
    }
    Logger::Log(LOG_DEBUG, "fileContent: %s", LogEscape(text).c_str());
    if (longer || text != jobId) {
        Logger::Log(LOG_WARN, "contents of the retrieved jobid and the stored jobid are different");
        return false;
    }
    return true;
}

void JobHandler::SwUpdateJob(const std::string& jobId, const nlohmann::json& input) {
    if (fileContent(jobId)) {
        SwUpdateResume(jobId);
    } else {
        SwUpdateNewRun(jobId, input);
    }
}

void JobHandler::SwUpdateNewRun(const std::string& jobId, const nlohmann::json& input) {
    std::string status = "IN_PROGRESS";
    StatusDetails details;
    std::string out, err;
    // A job that has ended for the cloud must not hold the slot: the id goes
    // before the final status.
    auto refuse = [&](const std::string& reason) {
        details.emplace("reason", reason);
        SetSwUpdateJobId("");
        SendFinalStatus(jobId, "FAILED", details);
    };
    // As for a command: an operator who canceled the job, or removed it,
    // wants its update least of all.
    auto notStarted = [&] {
        Logger::Log(LOG_WARN,
                    "job %s ended in the cloud before its update tool started; the tool does not "
                    "run",
                    jobId.c_str());
        SetSwUpdateJobId("");
    };

    if (initialPass) {
        return refuse("不正なSWUpdateです。");
    }
    // The cloud has ended the job: any status would be refused.
    if (EndedInTheCloud(jobId)) return notStarted();
    if (!Present(input, "url")) {
        Logger::Log(LOG_WARN, "The url isn't found in swupdate job document.");
        return refuse("Jobドキュメント内にS3のURLが含まれていません。");
    }
    if (!Present(input, "postAction")) {
        Logger::Log(LOG_WARN, "The postAction isn't found in swupdate job document.");
        return refuse("Jobドキュメント内にpostActionが含まれていません。");
    }
    const std::string url = StringOf(input, "url");
    const std::string postAction = StringOf(input, "postAction");
    if (postAction != "reboot" && postAction != "container" && postAction != "wait") {
        Logger::Log(LOG_WARN, "unknown postAction: %s", LogEscape(postAction).c_str());
        return refuse("未定義のpostActionです。: " + postAction);
    }
    if (!IsSafeSwUpdateUrl(url)) {
        Logger::Log(LOG_WARN, "the url holds characters that cannot go into a command line: %s",
                    LogEscape(url).c_str());
        return refuse("Jobドキュメント内のURLに使用できない文字が含まれています。");
    }

    const int probe = RunCommand(kCatm1Probe, out, err, 0, nullptr, "");
    const std::string command =
        BuildSwUpdateCommand(jobId, postAction, url, probe == 0 ? " -n 12k" : "");

    details.emplace("beforeVer", ReadFile(kSwVersionsPath));
    // GCC 12 false positive: an overlap in the inlined copy of a one-character literal.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    details["waitingReboot"] = "0";
#pragma GCC diagnostic pop
    if (!StepMayStart(jobId, UpdateJobState(jobId, status, details))) return notStarted();

    Logger::Log(LOG_DEBUG, "Starting executing SWUpdate.");
    // Asked again right before the tool starts: a cancel heard by then keeps
    // it from starting. Once started, it is left to finish.
    JobProcessStart start{JobProcessKind::kUpdate, jobId,
                          [this, &jobId] { return EndedInTheCloud(jobId); }};
    const int result = RunCommand(command, out, err, 0, nullptr, "", &start);
    if (start.refused) return notStarted();
    const bool installed = InstallDone(installDonePath);
    if (result == 0 && !installed) {
        status = "SUCCEEDED";
        details.emplace("afterVer", ReadFile(kSwVersionsPath));
        SetSwUpdateJobId("");
    } else if (!installed) {
        Logger::Log(LOG_WARN, "failed to execute SWUpdate.");
        status = "FAILED";
        details.emplace("errMsg", err);
        SetSwUpdateJobId("");
    } else if (Exists(swupdateWaitingPath)) {
        status = "IN_PROGRESS";
        // GCC 12 false positive: an overlap in the inlined copy of a one-character literal.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
        details["waitingReboot"] = "1";
#pragma GCC diagnostic pop
    } else {
        // The update tool reboots the device; the resume reports after it.
        Logger::Log(LOG_DEBUG, "auto reboot by SWUpdate.");
        return;
    }
    SendFinalStatus(jobId, status, details);
    Logger::Log(LOG_DEBUG, "Done executing SWUpdate.");
}

void JobHandler::SwUpdateResume(const std::string& jobId) {
    std::string status;
    StatusDetails details;
    std::string out, err;
    RunCommand("vesk-ctrl status --rollback -q", out, err, 0, nullptr, "");
    if (!err.empty()) {
        status = "FAILED";
        details.emplace("errMsg", "ファームウェアがロールバックされました。");
    } else {
        status = "SUCCEEDED";
        const std::string after = ReadFile(kSwVersionsPath);
        if (!after.empty()) details.emplace("afterVer", after);
        std::string partition;
        RunCommand("basename $(swupdate -g)", partition, err, 0, nullptr, "");
        TrimNewlines(partition);
        if (!partition.empty()) {
            const char last = partition.back();
            partition.pop_back();
            if (last == '1' || last == '2') {
                const std::string other = last == '1' ? "2" : "1";
                details.emplace("beforeVer",
                                ReadFile("/var/log/swupdate/sw-versions-" + partition + other));
            }
        }
    }
    SetSwUpdateJobId("");
    SendFinalStatus(jobId, status, details);
    Logger::Log(LOG_DEBUG, "Done executing SWUpdate.");
    std::error_code ec;
    if (!std::filesystem::remove(installDonePath, ec)) {
        Logger::Log(LOG_WARN, "%s could not be deleted. This is incorrect behavior.",
                    installDonePath.c_str());
    }
}

}  // namespace plovex
