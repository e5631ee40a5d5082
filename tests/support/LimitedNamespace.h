#pragma once

#include <QString>

// Runs the current test once more, in a child process inside a user namespace
// of its own in which one inotify limit (a name under /proc/sys/user there,
// such as "max_inotify_watches") is lowered. The limit is hit for real, and the
// machine's own limits are untouched. The child knows it is the child by
// childVariable being set in its environment, to childValue.
struct LimitedNamespace {
    QString setting;
    QString value;

    // Empty when unshare, which makes the namespace, is installed; else what
    // to install. A missing tool, unlike the machine's own refusal below.
    static QString missingTool();
    // Empty when this machine lets a user namespace lower the limit; else why
    // not (a kernel or container that allows no such namespace).
    QString whyUnavailable() const;

    struct Run {
        bool finished = false;
        int exitCode = -1;
        QString output; // the child's standard output
        QString errors; // its standard error
    };
    Run runCurrentTest(const char *childVariable, const QString &childValue, int timeoutMs) const;
};
