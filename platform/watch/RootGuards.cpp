#include "platform/watch/RootGuards.h"

#include "platform/watch/RootPath.h"

#include <cerrno>
#include <utility>
#include <vector>

RootGuards::RootGuards(WatchTree &watches, LimitReached limitReached)
    : watches_(watches), limitReached_(std::move(limitReached))
{
}

void RootGuards::guardRoot(std::uint32_t t, const std::string &real, const std::string &given)
{
    if (real != "/")
        guardAncestors(t, RootPath::dirnameOf(real));
    // The folders on the path as given count too when it goes through links.
    std::string givenParent;
    if (given != "/" && RootPath::realPath(RootPath::dirnameOf(given), givenParent) &&
        givenParent != RootPath::dirnameOf(real))
        guardAncestors(t, givenParent);
    guardLinks(t, given);
}

void RootGuards::guardAncestors(std::uint32_t t, std::string folder)
{
    for (;;) {
        const int wd = watches_.addWatch(folder, WatchTree::ancestorMask);
        if (wd >= 0) {
            if (!watches_.hasGuard(t, wd))
                watches_.addGuard(t, wd, WatchTree::Role::Ancestor);
        } else if (errno == ENOSPC) {
            // Without this guard only a move of this very ancestor goes
            // unnoticed; the tree itself is still watched.
            limitReached_(InotifyLimit::Kind::Watches);
        }
        if (folder == "/" || folder == ".")
            return;
        folder = RootPath::dirnameOf(folder);
    }
}

bool RootGuards::guardEntry(std::uint32_t t, const std::string &folder, const std::string &name,
                            std::uint32_t mask)
{
    const int wd = watches_.addWatch(folder, mask);
    if (wd < 0)
        return false;
    watches_.addGuard(t, wd, WatchTree::Role::Entry, name);
    return true;
}

void RootGuards::guardLinks(std::uint32_t t, const std::string &given)
{
    // Walks the path as the kernel resolves it. Each link met on the way, the
    // root's own or one above it (a "current" link to a release folder), is
    // watched at its folder for its name: replacing or removing it changes
    // what the listed path names.
    std::vector<std::string> rest; // components still to resolve, last first
    const auto push = [&rest](const std::string &path) {
        std::size_t end = path.size();
        while (end > 0) {
            const std::size_t slash = path.find_last_of('/', end - 1);
            const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
            if (end > start)
                rest.push_back(path.substr(start, end - start));
            if (slash == std::string::npos)
                break;
            end = slash;
        }
    };
    push(given);
    std::string resolved = "/";
    for (int links = 0; !rest.empty() && links < RootPath::maximumLinks;) {
        const std::string name = std::move(rest.back());
        rest.pop_back();
        if (name == ".")
            continue;
        if (name == "..") {
            resolved = RootPath::dirnameOf(resolved);
            continue;
        }
        std::string next = resolved;
        WatchTree::appendName(next, name);
        std::string target;
        const RootPath::Entry entry = RootPath::look(next, target);
        if (entry == RootPath::Entry::Missing)
            return;
        if (entry == RootPath::Entry::Plain) {
            resolved = std::move(next);
            continue;
        }
        guardEntry(t, resolved, name, WatchTree::linkMask);
        if (entry == RootPath::Entry::Unreadable)
            return;
        if (target.front() == '/')
            resolved = "/";
        push(target);
        ++links;
    }
}
