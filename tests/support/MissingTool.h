#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

// A test that needs a tool or a service the machine lacks: run by hand, on a
// machine that never installed it, the test is skipped; under CI (CI=true),
// which runs the suite right after the install step, the tool missing means the
// install is broken, and a skip there would let the suite pass without ever
// running the test. Used like GTEST_SKIP, and returns from the function too:
//
//     TORVANE_MISSING_TOOL() << "node and coffee must be installed";
class MissingTool {
public:
    MissingTool(const char *file, int line) : file_(file), line_(line) {}

    static bool installStepRan()
    {
        const char *ci = std::getenv("CI");
        return ci != nullptr && std::strcmp(ci, "true") == 0;
    }

    void operator=(const ::testing::Message &why) const
    {
        if (!installStepRan()) {
            ::testing::internal::AssertHelper(::testing::TestPartResult::kSkip, file_, line_, "") = why;
            return;
        }
        ::testing::internal::AssertHelper(
            ::testing::TestPartResult::kFatalFailure, file_, line_,
            "") = ::testing::Message(why)
                  << "\nCI is true, so the install step (scripts/install-dependencies test) should have "
                     "installed it";
    }

private:
    const char *file_;
    int line_;
};

#define TORVANE_MISSING_TOOL() return MissingTool(__FILE__, __LINE__) = ::testing::Message()
