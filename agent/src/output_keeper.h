// The output keeper: a small process of the agent's own that holds the
// output pipes of the update tool. It reads them for as long as anything
// writes to them, passes the first kMaxCommandOutput bytes of each stream on
// to the agent and drops the rest, and lives on after the agent has ended,
// so that the tool's writes neither fail nor wait nor pile up in memory,
// whether or not the agent lives.
#pragma once

namespace plovex {

// The keeper is the agent's own binary started under this name.
inline constexpr const char* kOutputKeeperName = "zundrel-plovex-output-keeper";

// Its descriptors, set up by the agent that starts it.
inline constexpr int kKeeperToolOut = 3;   // read end of the tool's stdout
inline constexpr int kKeeperToolErr = 4;   // read end of the tool's stderr
inline constexpr int kKeeperAgentOut = 5;  // write end towards the agent: stdout
inline constexpr int kKeeperAgentErr = 6;  // write end towards the agent: stderr
// Read end of a pipe the agent holds open while the tool runs: its end (the
// agent closes it once the tool has ended, or the agent has ended) means that
// all the tool wrote is in the pipes.
inline constexpr int kKeeperToolRuns = 7;

// True when the process was started as the keeper.
bool IsOutputKeeper(int argc, char** argv);

// The keeper's whole life. It leaves its parent at once (the first process
// returns 0 as soon as the keeper proper runs on its own), so the agent has
// nothing to wait for; 1 when it could not start.
int RunOutputKeeper();

}  // namespace plovex
