#pragma once

#include "report/ReportFanOut.h"

#include "platform/Services.h"
#include "platform/desktop/Beeper.h"
#include "platform/desktop/ConsoleLog.h"
#include "platform/desktop/DesktopNotifier.h"
#include "platform/desktop/ImageLibrary.h"
#include "platform/desktop/ProblemReporter.h"
#include "platform/files/FileSystem.h"
#include "platform/process/ProcessRunner.h"
#include "platform/store/UserDefaults.h"

#include <functional>

// Parts that do nothing and hold nothing, for a test that exercises one part
// and needs the rest of a complete Services only to be there. Header-only, so
// the fuzzer's own build takes them without the test libraries.
namespace nullparts {

class Defaults : public UserDefaults {
public:
    std::optional<QByteArray> dataForKey(const QString &) const override { return {}; }
    std::optional<QString> stringForKey(const QString &) const override { return {}; }
    bool boolForKey(const QString &) const override { return false; }
    void setData(const QString &, const QByteArray &) override {}
    void setString(const QString &, const QString &) override {}
    void setBool(const QString &, bool) override {}
    void removeObjectForKey(const QString &) override {}
    bool synchronize() override { return true; }
};

// An empty file system: no folder has anything in it, so nothing is compiled.
class Files : public FileSystem {
public:
    WalkSummary enumerate(const QByteArray &, const NameEndings &, const SkippedFolders &,
                          const Visitor &) const override
    {
        return {};
    }
    bool exists(const QByteArray &) const override { return false; }
    bool isDirectory(const QByteArray &) const override { return false; }
};

// Runs nothing: every start comes back from the event loop with what answer
// gives for it (by default: not started), as a real child's end would.
class Processes : public ProcessRunner {
public:
    using Answer =
        std::function<ProcessResult(const QList<QByteArray> &arguments, const QByteArray &workingFolder)>;

    explicit Processes(Answer answer = {}) : answer_(std::move(answer)) {}

    int start(const QByteArray &, const QList<QByteArray> &arguments,
              const QByteArray &workingFolder) override
    {
        const int ticket = ++lastTicket_;
        ++running_;
        const ProcessResult result = answer_ ? answer_(arguments, workingFolder) : ProcessResult{};
        QMetaObject::invokeMethod(
            this,
            [this, ticket, result] {
                --running_;
                emit finished(ticket, result);
            },
            Qt::QueuedConnection);
        return ticket;
    }
    int running() const override { return running_; }
    void stop(const QList<int> &) override {}
    void stopAll() override {}
    void shutDown() override {}

private:
    Answer answer_;
    int lastTicket_ = 0;
    int running_ = 0;
};

class Images : public ImageLibrary {
public:
    std::optional<QByteArray> tiffRepresentationOfImageNamed(const QString &) const override { return {}; }
};

class Notifier : public DesktopNotifier {
public:
    void registerApplication(const QString &) override {}
    void postNotification(const QString &, const std::optional<QString> &, const QString &,
                          const std::optional<QByteArray> &, int, bool, const QVariant &) override
    {
    }
};

class Console : public ConsoleLog {
public:
    void log(const QString &) override {}
};

class SilentBeeper : public Beeper {
public:
    void beep() override {}
};

class Reporter : public ProblemReporter {
public:
    void report(const QString &) override {}
};

// All of them at once.
struct Set {
    Defaults defaults;
    Processes processes;
    Files files;
    Images images;
    Notifier notifier;
    Console console;
    SilentBeeper beeper;
    Reporter reporter;
    ReportFanOut reports{&notifier, &images, &beeper, &console};

    Services services()
    {
        return Services{&defaults, &processes, &files,    &images, &notifier,
                        &console,  &beeper,    &reporter, &reports};
    }
};

} // namespace nullparts
