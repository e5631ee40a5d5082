#include "platform/watch/MissingRootWaiter.h"

#include "platform/watch/RootGuards.h"
#include "platform/watch/RootPath.h"

#include <cerrno>
#include <sys/stat.h>

MissingRootWaiter::MissingRootWaiter(WatchTree &watches, RootGuards &guards)
    : watches_(watches), guards_(guards)
{
}

MissingRootWaiter::Outcome MissingRootWaiter::wait(std::uint32_t t)
{
    std::string path = RootPath::encoded(watches_.given(t));
    // Climb to the deepest folder that exists and can be watched, and wait
    // there for the next component of the path to appear, or to change its
    // permissions when it is there but closed. A link whose target is missing
    // is waited on at both ends: it may be changed, or its target may appear.
    bool closed = false;
    for (int links = 0; path != "/" && path != "." && links < RootPath::maximumLinks;) {
        const std::string parent = RootPath::dirnameOf(path);
        const std::string name = RootPath::basenameOf(path);
        std::string target;
        const RootPath::Entry entry = RootPath::look(path, target);
        if (entry == RootPath::Entry::Link || entry == RootPath::Entry::Unreadable) {
            std::string realParent;
            if (RootPath::realPath(parent, realParent))
                guards_.guardEntry(t, realParent, name, WatchTree::linkMask);
            if (entry == RootPath::Entry::Unreadable)
                return Outcome::Waiting;
            path = target.front() == '/' ? target : parent + "/" + target;
            ++links;
            continue;
        }
        std::string real;
        if (!RootPath::isDirectory(parent) || !RootPath::realPath(parent, real)) {
            closed = closed || errno == EACCES;
            path = parent;
            continue;
        }
        if (!guards_.guardEntry(t, real, name, WatchTree::missingMask)) {
            // Nothing can wait for the folder; polling its path notices its
            // return the same way.
            if (errno == ENOSPC)
                return Outcome::NoWatch;
            // The parent cannot be read: wait one step further up for its
            // permissions to change.
            closed = true;
            path = parent;
            continue;
        }
        if (real != "/")
            guards_.guardAncestors(t, RootPath::dirnameOf(real));
        std::string awaited = real;
        WatchTree::appendName(awaited, name);
        struct stat found {};
        if (::stat(awaited.c_str(), &found) != 0 && errno == EACCES) {
            // The parent can be listed but not searched: its own chmod opens
            // it, and that only its parent hears.
            closed = true;
            path = parent;
            continue;
        }
        // Only an entry that was missing a moment ago is worth a second look.
        return !closed && S_ISDIR(found.st_mode) ? Outcome::Appeared : Outcome::Waiting;
    }
    return Outcome::Waiting;
}
