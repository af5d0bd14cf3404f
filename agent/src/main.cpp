// zundrel-plovex-agent: start-up in a fixed order, then the report loop on
// the main thread for the life of the process.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

#include "command_runner.h"
#include "config.h"
#include "fatal.h"
#include "iot/errors.h"
#include "iot/mqtt_client.h"
#include "jobs/job_handler.h"
#include "logger.h"
#include "mqtt_handler.h"
#include "options.h"
#include "output_keeper.h"
#include "pid_file.h"
#include "report_loop.h"
#include "shadow/device_info_shadow.h"
#include "shadow/heart_beat_shadow.h"
#include "shadow/shadow_handler.h"
#include "util.h"

using namespace plovex;

namespace {

constexpr const char* kAgentVersion = "1.5-r0";
constexpr const char* kSwVersionsPath = "/etc/sw-versions";
constexpr const char* kShadowName = "heart_beat";

// A request to end (from a service manager, a terminal) takes the job's
// command with it; the agent then still ends by the signal, as it would
// without this.
void EndOnSignal(sigset_t signals) {
    int signal = 0;
    while (::sigwait(&signals, &signal) != 0) {
    }
    Logger::Log(LOG_WARN, "ending on signal %d", signal);
    EndJobCommandForExit();
    Logger::Flush();
    std::signal(signal, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(signal);
}

}  // namespace

int main(int argc, char** argv) {
    // Started by the agent to hold an update tool's output: nothing else of
    // the agent runs in it.
    if (IsOutputKeeper(argc, argv)) return RunOutputKeeper();

    // A peer that goes away while we write must surface as an error from the
    // write, not end the agent with a signal. Children start with SIGPIPE at
    // its default again.
    std::signal(SIGPIPE, SIG_IGN);
    // Blocked before any thread starts, so that only EndOnSignal takes them.
    // Children start with an empty mask.
    sigset_t endSignals;
    sigemptyset(&endSignals);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&endSignals, signal);
    ::pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);
    std::thread(EndOnSignal, endSignals).detach();

    auto registry = std::make_unique<OptionRegistry>("zundrel-plovex-agent");
    auto client = std::make_unique<iot::MqttClient>();

    registry->AddOption(kOptionHelp, "", "Prints this message");
    registry->RegisterOptions();
    if (registry->SetArguments(argc, argv)) {
        if (registry->HasOption(kOptionVersion)) {
            std::printf("Version: %s\n", kAgentVersion);
            ExitProcess(0);
        }
        if (registry->HasOption(kOptionHelp)) {
            registry->PrintUsage();
            FatalExit();
        }
    }
    SetupCrtLogging(*registry);

    GuardSingleInstance();

    AgentConfig config;
    const bool allowExecCommand = ApplyConfig(config, *registry);
    // The only instance now: what a former run left running is ours to
    // settle, and so are the new files of its writes in /run cut short.
    RemoveReplacingLeftovers("/run", [](std::string_view name) {
        const std::string path = "/run/" + std::string(name);
        return path == kAgentPidFile || path == kAgentStartedPath || IsJobProcessFile(name);
    });
    EndFormerJobProcesses();

    const std::string thingName = registry->RequireOption(kOptionThingName);
    auto shadowHandler = std::make_unique<ShadowHandler>(thingName, kShadowName);
    const std::string pingHost = registry->endpoint;

    if (!client->IsValid()) {
        client = std::make_unique<iot::MqttClient>();
        if (!client->IsValid()) {
            Logger::Log(LOG_ERROR, "MQTT Client Creation failed with error %s",
                        iot::ErrorDebugString(client->LastError()));
            FatalExit();
        }
    }

    std::shared_ptr<iot::MqttClientConnection> connection =
        registry->HasOption(kOptionPkcs11Lib) ? BuildPkcs11ConnectionConfig(*registry, *client)
                                              : BuildFileConnectionConfig(*registry, *client);
    // Job commands must inherit none of what the libraries opened so far.
    MarkDescriptorsCloseOnExec();

    auto mqttHandler = std::make_unique<MqttHandler>(thingName, connection);
    mqttHandler->ConnectWithRetry();

    if (!shadowHandler->Subscribe(connection)) {
        Logger::Log(LOG_ERROR, "failed to subscribe to IoT shadow");
        FatalExit();
    }

    auto jobHandler = std::make_unique<JobHandler>(thingName, allowExecCommand, connection);
    bool subscribed = jobHandler->SubscribeJobExecutionsChanged();
    subscribed = jobHandler->SubscribeUpdateJobExecution() && subscribed;
    subscribed = jobHandler->SubscribeGetPendingJobExecutions() && subscribed;
    subscribed = jobHandler->SubscribeDescribeJobExecution() && subscribed;
    if (!subscribed) {
        Logger::Log(LOG_ERROR, "failed to IoT jobs subscribe");
        FatalExit();
    }

    // The start-up pass asks the cloud again for what it does not answer, for
    // as long as that takes; the reports do not wait for it past the bound of
    // one answer. The main loop takes new jobs once the pass has ended.
    std::thread([handler = jobHandler.get()] {
        handler->InitialJobExecution();
        handler->MainLoop();
    }).detach();
    if (!jobHandler->WaitInitialPass()) {
        Logger::Log(LOG_WARN,
                    "the start-up pass over the jobs still waits for the cloud; the reports start "
                    "meanwhile");
    }

    std::string lastVersions = ReadFile(kSwVersionsPath);

    auto deviceInfo = std::make_unique<DeviceInfoShadow>(allowExecCommand);
    if (!shadowHandler->UpdateShadow(deviceInfo->BuildReport())) {
        Logger::Log(LOG_ERROR, "failed to update shadow");
        FatalExit();
    }

    // The boot device first, then the processor count: their warnings go to
    // the log in this order (arguments would be evaluated in any order).
    const std::string bootDevice = FindBootDevice();
    const int processorCount = ProcessorCount();
    auto heartBeat = std::make_unique<HeartBeatShadow>(bootDevice, pingHost, processorCount);

    // Everything above lives until the process ends; nothing is torn down.
    ReportLoop loop(*shadowHandler.release(), *deviceInfo.release(), *heartBeat.release(),
                    std::move(lastVersions));
    for (;;) {
        if (!loop.Cycle()) {
            Logger::Log(LOG_ERROR, "failed to update shadow");
            FatalExit();
        }
    }
}
