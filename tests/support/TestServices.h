#pragma once

#include "platform/PosixFileSystem.h"
#include "platform/PosixProcessRunner.h"
#include "platform/ResourceImageLibrary.h"
#include "platform/Services.h"
#include "platform/SettingsUserDefaults.h"
#include "support/CountingBeeper.h"
#include "support/RecordingConsoleLog.h"
#include "support/RecordingNotifier.h"

#include <QString>
#include <QTemporaryDir>

// The real platform parts, with the settings in a temporary file of their own
// and the reporting seams (notifications, console, beep) recorded. While it
// lives the process works in a temporary folder of its own, so a child never
// picks up tools from wherever the tests were started (the compiler script
// prefers a node_modules/coffeescript below the working directory).
class TestServices {
public:
    TestServices();
    ~TestServices();
    TestServices(const TestServices &) = delete;
    TestServices &operator=(const TestServices &) = delete;

    Services services();

    // The real tools found on PATH; empty when not installed.
    static QString nodePath();
    static QString coffeePath();
    // Sets "node" and "coffee" to the real tools; false when either is missing.
    bool useRealCompiler();
    // Runs the real node with a stand-in compiler script from the test data
    // ("huge-output.js"); false when node is missing.
    bool useStandIn(const QString &scriptName);

    QString workingDirectory() const { return workingDirectory_.path(); }

private:
    QTemporaryDir storage_;
    QTemporaryDir workingDirectory_;
    QString previousDirectory_;

public:
    SettingsUserDefaults defaults;
    PosixProcessRunner processes;
    PosixFileSystem files;
    ResourceImageLibrary images;
    RecordingNotifier notifier;
    RecordingConsoleLog console;
    CountingBeeper beeper;
};
