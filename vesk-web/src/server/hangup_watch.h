// Notices HTTP/1.1 clients that leave while their request is being handled.
// Nothing is read from such a connection meanwhile, so one thread looks at
// all of them a few times a second and reports a closed or reset peer.
#pragma once

#include <cstdint>
#include <functional>

namespace vesk::server {

class HangupWatch {
public:
    // Watched while it lives; `gone` runs at most once, on the watch's
    // thread, so it should only hand the news on (post to an executor).
    class Registration {
    public:
        Registration(int fd, std::function<void()> gone);
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration();

    private:
        std::uint64_t id_;
    };
};

}  // namespace vesk::server
