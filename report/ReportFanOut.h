#pragma once

#include "platform/report/Report.h"

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>

#include <optional>

class Beeper;
class ConsoleLog;
class DesktopNotifier;
class ImageLibrary;
class LogSink;
class UserDefaults;

// Hands each report to everyone who shows it, in this order: the console
// (the compiler's whole output), the log, the desktop notification, the
// beep. Each reads the report's values, none reads another's text. Nothing
// given is owned; a missing log drops the lines meant for it.
//
// The one place that decides what reaches the desktop: the log has a line for
// every file, but a scan of many files shows as its summary, the first few of
// its failures and one line for the rest, and beeps once; and the settings
// that switch successes, failures and the beep off are read for every report,
// so a change counts from the next one on.
class ReportFanOut : public ReportSink {
public:
    // A scan of more files than this is shown by its summary rather than a
    // notification a file: a person reads three, not three hundred.
    static constexpr int foldAbove = 3;
    // The failures of one scan shown one by one; the others are one line.
    static constexpr int failuresShown = 5;
    // The name of a scan's summary among the registration's notifications.
    static constexpr const char *summaryName = "Folder Compiled";

    ReportFanOut(DesktopNotifier *notifier, const ImageLibrary *images, Beeper *beeper, ConsoleLog *console);

    void setNotifier(DesktopNotifier *notifier) { notifier_ = notifier; }
    void setLog(LogSink *log) { log_ = log; }
    // Where the notification and beep switches are read; without, all are on.
    void setDefaults(const UserDefaults *defaults) { defaults_ = defaults; }

    void report(const Report &report) override;
    void log(const QString &text, LogKind kind = LogKind::Plain) override;
    void beginScan(const QString &folder, int count) override;
    void endScan(const ScanSummary &summary) override;

    // Where the latest failure of source pointed in it, while its
    // notification may be on screen: where a click on it opens the source.
    std::optional<SourcePosition> failurePosition(const QString &source) const;

    // What is kept between reports: a long run of saves over many sources
    // must leave only what is still on screen or still to come.
    struct Holdings {
        qsizetype failurePositions = 0;
        qsizetype scans = 0;
        // Folders with a line of failures not shown one by one, and the
        // sources those lines stand for.
        qsizetype foldersWithHiddenFailures = 0;
        qsizetype hiddenFailures = 0;
    };
    Holdings holdings() const;

private:
    struct Scan {
        int count = 0;
        int failuresShown = 0;
        bool beeped = false;
    };
    // The failures of a folder's scans that its line "and N more failed"
    // stands for, and the number the line on screen gives.
    struct Hidden {
        QSet<QString> sources;
        qsizetype shown = 0;
    };

    // A switch absent from the settings is on.
    bool switchedOn(const QString &key) const;
    void notify(const Report &report, const QString &title);
    // Nothing of source stays on screen, and a click has nowhere to go.
    void withdraw(const QString &source);
    // An image's encoding is made once, however many reports show it.
    std::optional<QByteArray> iconData(const QString &name);
    // A report of source that is shown, or says it compiles, takes it out of
    // the lines of the failures not shown.
    void unhide(const QString &source);
    // The folder's line gives the number of its hidden failures still
    // failing, or goes once none is left; unchanged, it is not sent again.
    void showHidden(const QString &folder);

    DesktopNotifier *notifier_;
    const ImageLibrary *images_;
    Beeper *beeper_;
    ConsoleLog *console_;
    LogSink *log_ = nullptr;
    const UserDefaults *defaults_ = nullptr;
    QHash<QString, std::optional<QByteArray>> icons_;
    QHash<QString, SourcePosition> failurePositions_;
    // The scans of several files whose reports are coming, by folder: several
    // folders' batches run at once.
    QHash<QString, Scan> scans_;
    // By folder; only folders with a line on screen or about to be.
    QHash<QString, Hidden> hidden_;
};
