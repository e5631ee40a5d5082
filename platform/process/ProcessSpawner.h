#pragma once

#include "platform/process/ProcessRunner.h"

#include <QByteArray>
#include <QList>

#include <sys/types.h>

// Starts one child with posix_spawn: no shell, each argument whole, standard
// output and standard error into one pipe of its own, in a process group of
// its own, with the signals a shell would give it.
//
// A working folder asked for is opened before the child starts and entered by
// that descriptor, so one renamed or removed in between is still the one the
// child runs in, and what stands in the way of entering it is known for
// certain.
class ProcessSpawner {
public:
    struct Spawned {
        // Above 0 when the child runs; else failure says why it does not.
        pid_t pid = -1;
        // The read end of the child's output, close-on-exec and non-blocking;
        // the caller owns it.
        int outputFd = -1;
        ProcessResult failure;

        bool started() const { return pid > 0; }
    };

    static Spawned spawn(const QByteArray &program, const QList<QByteArray> &arguments,
                         const QByteArray &workingFolder);
};
