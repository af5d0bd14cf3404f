/*
 * Recovers a failed tool run from the text of a command-failure message. It fills the wait status,
 * stderr and stdout of a ToolRun and returns false when the text does not match that shape.
 */
#include <charconv>

#include "common/run_tool.h"

namespace vesk::common {

bool parse_failure_text(std::string_view text, ToolRun& out) {
    // "Command [..] failed with <status>:\nstderr:\n<err>\nstdout:\n<out>"
    if (!text.starts_with("Command [")) return false;
    auto with = text.find("] failed with ");
    auto err_mark = text.find(":\nstderr:\n");
    if (with == text.npos || err_mark == text.npos || err_mark < with) return false;
    // rfind takes the last stdout marker, so stderr text may itself contain that marker.
    auto out_mark = text.rfind("\nstdout:\n");
    if (out_mark == text.npos || out_mark < err_mark + 9) return false;
    auto status = text.substr(with + 14, err_mark - with - 14);
    int n = 0;
    auto number = [&](std::string_view digits) {
        auto end = digits.find_first_not_of("0123456789");
        digits = digits.substr(0, end);
        return std::from_chars(digits.data(), digits.data() + digits.size(), n).ec == std::errc();
    };
    if (status.starts_with("exit status: ") && number(status.substr(13))) {
        // Statuses are packed like a POSIX wait status: "exit status: 3" gives 3 << 8 = 768, and
        // "signal: 9" gives 9.
        out.wait_status = (n & 0xff) << 8;
    } else if (status.starts_with("signal: ") && number(status.substr(8))) {
        out.wait_status = n & 0x7f;
    } else {
        return false;
    }
    // A zero status means success and is rejected. out.wait_status has already been written even
    // when this returns false.
    if (out.wait_status == 0) return false;
    out.stderr_data = std::string(text.substr(err_mark + 10, out_mark - err_mark - 10));
    out.stdout_data = std::string(text.substr(out_mark + 9));
    return true;
}

}  // namespace vesk::common
