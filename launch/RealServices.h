#pragma once

#include "app/QtBeeper.h"
#include "compile/ProjectCompiler.h"
#include "desktop/DBusDesktopNotifier.h"
#include "desktop/ResourceImageLibrary.h"
#include "platform/Services.h"
#include "platform/desktop/StderrConsoleLog.h"
#include "platform/files/PosixFileSystem.h"
#include "platform/process/WarmCompilerPool.h"
#include "platform/store/SettingsUserDefaults.h"
#include "platform/watch/FolderEventSource.h"
#include "report/LogReporter.h"
#include "report/ReportFanOut.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

// The real platform parts, wired the one way the application runs them. The
// app takes them all; tests and benchmarks take the same wiring and put their
// own parts in where the desktop would otherwise be reached (notifications,
// console, beep), so what they measure is what the user runs.
class RealServices {
public:
    struct Replacements {
        // Settings in this file instead of the user's own; empty for the user's.
        QString settingsFile;
        DesktopNotifier *notifier = nullptr;
        ConsoleLog *console = nullptr;
        Beeper *beeper = nullptr;
    };

    RealServices() : RealServices(Replacements{}) {}
    explicit RealServices(const Replacements &replacements);
    RealServices(const RealServices &) = delete;
    RealServices &operator=(const RealServices &) = delete;

    const Services &services() const { return services_; }
    SettingsUserDefaults &defaults() { return *defaults_; }
    PosixFileSystem &files() { return files_; }
    WarmCompilerPool &processes() { return processes_; }
    ResourceImageLibrary &images() { return images_; }
    ProblemReporter &reporter() { return reporter_; }
    // Where the reports go; its log is set by whoever shows one.
    ReportFanOut &reports() { return reports_; }

    // Makes the inotify event source, telling its limits through the reporter.
    std::function<std::unique_ptr<FolderEventSource>()> eventSourceFactory();

private:
    // Only for the user's own settings: tests and benchmarks start what they measure.
    void warmUpCompilers();

    std::optional<SettingsUserDefaults> defaults_;
    // Compiles in Nodes that keep the compiler loaded; the rest as children.
    WarmCompilerPool processes_;
    PosixFileSystem files_;
    ResourceImageLibrary images_;
    StderrConsoleLog stderrConsole_;
    QtBeeper qtBeeper_;
    ConsoleLog *console_;
    Beeper *beeper_;
    // The reporter writes to its log; its notifier is set once it is made.
    ReportFanOut reports_;
    LogReporter reporter_;
    // Only made when no notifier is given: it asks the session bus at once.
    std::optional<DBusDesktopNotifier> dbusNotifier_;
    // On the settings, so made once they are.
    std::optional<ProjectCompiler> compilers_;
    Services services_;
};
