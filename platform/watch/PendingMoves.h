#pragma once

#include "platform/watch/WatchTree.h"

#include <cstdint>
#include <memory>
#include <vector>

// Folders moved out of their parent, each waiting for the other half of its
// rename (the IN_MOVED_TO of the same cookie); they are owned here meanwhile,
// watches and all, so that a rename within a tree keeps every watch below it.
class PendingMoves {
public:
    explicit PendingMoves(WatchTree &watches) : watches_(watches) {}

    bool empty() const { return moves_.empty(); }
    void hold(std::uint32_t cookie, std::unique_ptr<WatchTree::Node> folder);
    // The folder of tree whose move had cookie; null when none waits.
    std::unique_ptr<WatchTree::Node> take(std::uint32_t cookie, std::uint32_t tree);
    // Lets go of folder when it waits here.
    void drop(const WatchTree::Node *folder);
    void dropTree(std::uint32_t tree);
    // Whatever still waits for its other half left its tree: let go of it.
    void settle();
    // Forgets them, for a watch tree that was closed (and freed them).
    void clear() { moves_.clear(); }

private:
    struct Move {
        std::uint32_t cookie;
        std::unique_ptr<WatchTree::Node> folder;
    };

    WatchTree &watches_;
    std::vector<Move> moves_;
};
