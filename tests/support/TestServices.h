#pragma once

#include "launch/RealServices.h"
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

    Services services() const { return real_.services(); }
    // Where the reports go; a test that reads the log gives it its window.
    ReportFanOut &reports() { return real_.reports(); }

    // The real tools found on PATH; empty when not installed.
    static QString nodePath();
    static QString coffeePath();
    // Points "node" and "coffee" at the tools on defaults; false when either
    // is missing.
    static bool useRealCompiler(UserDefaults &defaults);
    // Sets "node" and "coffee" to the real tools; false when either is missing.
    bool useRealCompiler() { return useRealCompiler(defaults); }
    // Runs the real node with a stand-in compiler script from the test data
    // ("huge-output.js"); false when node is missing.
    bool useStandIn(const QString &scriptName);

private:
    QTemporaryDir storage_;
    QTemporaryDir workingDirectory_;
    QString previousDirectory_;

public:
    RecordingNotifier notifier;
    RecordingConsoleLog console;
    CountingBeeper beeper;

private:
    RealServices real_;

public:
    SettingsUserDefaults &defaults;
    PosixFileSystem &files;
    ResourceImageLibrary &images;
};
