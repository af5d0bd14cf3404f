namespace plovex {
const char* Version() { return AGENT_VERSION; }
}  // namespace plovex
