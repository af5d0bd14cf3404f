// The server runs out of descriptors on purpose in its tests, as it may on a
// device with a low limit: nothing of the build may need one to spare. The
// sanitizer build's check of an object's dynamic type opened a pipe for each
// type it had not seen yet, and ended the process when it could not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>

namespace {

struct Shape {
    virtual ~Shape() = default;
    virtual int sides() const { return 0; }
};
struct Square : Shape {
    int sides() const override { return 4; }
};

[[noreturn]] void call_with_no_descriptor_left() {
    rlimit rl{64, 64};
    ::setrlimit(RLIMIT_NOFILE, &rl);
    while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
    }
    Shape* volatile shape = new Square;
    ::_exit(shape->sides() == 4 ? 0 : 2);
}

}  // namespace

TEST(DescriptorLimit, AProcessWithNoDescriptorLeftCallsMethodsOfTypesNewToIt) {
    EXPECT_EXIT(call_with_no_descriptor_left(), testing::ExitedWithCode(0), "");
}
