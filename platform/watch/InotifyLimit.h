#pragma once

#include <QString>

#include <cstdint>

// The system limits that can keep inotify from watching, and what a user is
// told about each: which setting stopped the watch, its value, and how to raise
// it. All three limits come from one table, so their words stay alike.
class InotifyLimit {
public:
    enum class Kind : std::uint8_t {
        Watches,     // kernel watches per user
        Instances,   // inotify instances per user
        Descriptors, // this process's open files
    };

    // A setting under /proc/sys by its sysctl name; value -1 when it cannot be read.
    struct Setting {
        QString name;
        long long value = -1;
    };

    struct Notice {
        QString text;    // for the reporter: what happened and what to do
        QString summary; // for describe, one clause
    };

    // The setting that stopped a watch: inside a user namespace the smaller
    // per-namespace value applies, and that is the one to name. An empty name
    // for a limit that no setting holds.
    static Setting settingOf(Kind kind);
    // The same choice from values already read (-1 for one that cannot be read).
    static Setting chooseSetting(Kind kind, long long machineValue, long long namespaceValue);

    // What to say about kind with setting in force, while the folders it
    // leaves unwatched are polled every pollIntervalMs.
    static Notice notice(Kind kind, const Setting &setting, int pollIntervalMs);
    static Notice notice(Kind kind, int pollIntervalMs)
    {
        return notice(kind, settingOf(kind), pollIntervalMs);
    }

    // The value to suggest instead of current: twice as much, and no less than
    // what a large tree needs.
    static long long suggestedValue(Kind kind, long long current);

    // Which limit kept the kernel from giving an inotify instance, by the
    // errno of the attempt.
    static Kind ofFailedOpen(int error);

    // Why a tree is polled because of kind, in describe's words.
    static QString pollReason(Kind kind);
};
