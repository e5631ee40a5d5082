#pragma once

#include "platform/process/ProcessRunner.h"

#include <QByteArray>
#include <QString>

// Why a child did not start, as a result and in words a person can act on.
// Every text is a phrase meant to follow the program's path in a message and
// starts with "could not be started: ".
class StartFailure {
public:
    // The kernel refused to run program with error (an errno).
    static ProcessResult ofProgram(const QByteArray &program, int error);
    // The working folder asked for could not be entered; the program was not tried.
    static ProcessResult ofWorkingFolder(int error);
    // Nothing starts any more: the application is ending.
    static ProcessResult quitting();

    // What error means for program, looked at as it is now: EACCES on a
    // folder reads otherwise than on a file without a run bit.
    static QString reasonFor(const QByteArray &program, int error);
    static QString workingFolderReason(int error);
};
