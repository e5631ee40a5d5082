#pragma once

#include "platform/watch/WatchTree.h"

#include <QString>

#include <cstdint>
#include <string>

// What the path of a listed root says on disk: its parts, the links on it, and
// whether the watch its tree holds still stands for what the path names. Shared
// by whoever arms, guards or waits for a root.
class RootPath {
public:
    // More links than this on one path are a loop (the kernel's own bound).
    static constexpr int maximumLinks = 40;

    enum class Entry : std::uint8_t {
        Missing,    // nothing there (or not to be looked at)
        Plain,      // there, and not a link
        Link,       // a link, whose target is given
        Unreadable, // a link whose target cannot be read
    };

    // The bytes of a root given as text; "" stands for "/".
    static std::string encoded(const QString &given);
    static std::string dirnameOf(const std::string &path);
    static std::string basenameOf(const std::string &path);
    static bool realPath(const std::string &path, std::string &out);
    static bool isDirectory(const std::string &path);
    // Looks at path itself, without following it; target gets a link's text.
    static Entry look(const std::string &path, std::string &target);
    // Whether the tree's root path still leads to the folder its root watch
    // is on: false after a rename, a removal, a retargeted link, or a mount
    // over it.
    static bool stillWatched(const WatchTree &watches, std::uint32_t tree);
};
