#pragma once

#include "platform/watch/WatchTree.h"

#include <cstdint>

class RootGuards;

// Waits for a listed folder that is not there, or is there but closed to this
// user: it watches the deepest folder of the path that can be watched for the
// next component to appear (or to open), and guards the folders above that one.
// The tree is armed again when any of those watches fires.
class MissingRootWaiter {
public:
    enum class Outcome : std::uint8_t {
        Waiting,  // the watches are set
        Appeared, // the awaited folder came meanwhile: arm the tree again
        NoWatch,  // the watch limit left nothing to wait with
    };

    MissingRootWaiter(WatchTree &watches, RootGuards &guards);

    Outcome wait(std::uint32_t tree);

private:
    WatchTree &watches_;
    RootGuards &guards_;
};
