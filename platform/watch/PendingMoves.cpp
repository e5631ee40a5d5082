/*
 * Keeps folders cut loose by a rename until take hands one back or settle, drop or dropTree
 * releases it with its watches. Each release moves the folder out of the list first and then gives
 * it to WatchTree::drop, which unlinks the whole subtree before freeing it.
 */
#include "platform/watch/PendingMoves.h"

#include <algorithm>

void PendingMoves::hold(std::uint32_t cookie, std::unique_ptr<WatchTree::Node> folder)
{
    moves_.push_back({cookie, std::move(folder)});
}

// The cookie alone is not enough: one move can be held for several trees that watch the same
// folder, each with its own node.
std::unique_ptr<WatchTree::Node> PendingMoves::take(std::uint32_t cookie, std::uint32_t tree)
{
    const auto move = std::find_if(moves_.begin(), moves_.end(), [&](const Move &pending) {
        return pending.cookie == cookie && pending.folder->tree == tree;
    });
    if (move == moves_.end())
        return nullptr;
    std::unique_ptr<WatchTree::Node> folder = std::move(move->folder);
    moves_.erase(move);
    return folder;
}

void PendingMoves::drop(const WatchTree::Node *folder)
{
    const auto move = std::find_if(moves_.begin(), moves_.end(),
                                   [folder](const Move &pending) { return pending.folder.get() == folder; });
    if (move == moves_.end())
        return;
    std::unique_ptr<WatchTree::Node> moved = std::move(move->folder);
    moves_.erase(move);
    watches_.drop(std::move(moved));
}

void PendingMoves::dropTree(std::uint32_t tree)
{
    for (std::size_t i = 0; i < moves_.size();) {
        if (moves_[i].folder->tree == tree) {
            std::unique_ptr<WatchTree::Node> folder = std::move(moves_[i].folder);
            // The index stays put after an erase, since the next move slid into its place.
            moves_.erase(moves_.begin() + static_cast<std::ptrdiff_t>(i));
            watches_.drop(std::move(folder));
        } else {
            ++i;
        }
    }
}

void PendingMoves::settle()
{
    while (!moves_.empty()) {
        std::unique_ptr<WatchTree::Node> folder = std::move(moves_.back().folder);
        moves_.pop_back();
        watches_.drop(std::move(folder));
    }
}
