#pragma once

#include "platform/watch/InotifyLimit.h"
#include "platform/watch/WatchTree.h"

#include <cstdint>
#include <functional>
#include <string>

// The watches that keep a listed root honest from outside its tree: every
// folder above it, whose move or deletion takes the root along, and every link
// on the path it was given as, whose replacement changes what the path names.
// Each is a guard of the root's tree in the watch tree, so that the tree lets
// go of them with the rest.
class RootGuards {
public:
    using LimitReached = std::function<void(InotifyLimit::Kind)>;

    RootGuards(WatchTree &watches, LimitReached limitReached);

    // Every guard of a root watched at real and given as given (its bytes).
    void guardRoot(std::uint32_t tree, const std::string &real, const std::string &given);
    // Watches folder and every folder above it for their own moves and deletion.
    void guardAncestors(std::uint32_t tree, std::string folder);
    // Watches folder for the coming and going of its entry name; false with
    // errno set when no watch could be added.
    bool guardEntry(std::uint32_t tree, const std::string &folder, const std::string &name,
                    std::uint32_t mask);

private:
    // Guards every link on the path given, so that retargeting one is a change
    // of the tree.
    void guardLinks(std::uint32_t tree, const std::string &given);

    WatchTree &watches_;
    LimitReached limitReached_;
};
