#pragma once

#include "platform/report/Report.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <optional>

class Beeper;
class ConsoleLog;
class DesktopNotifier;
class ImageLibrary;
class LogSink;

// Hands each report to everyone who shows it, in this order: the console
// (the compiler's whole output), the log, the desktop notification, the
// beep. Each reads the report's values, none reads another's text. Nothing
// given is owned; a missing log drops the lines meant for it.
class ReportFanOut : public ReportSink {
public:
    ReportFanOut(DesktopNotifier *notifier, const ImageLibrary *images, Beeper *beeper, ConsoleLog *console);

    void setNotifier(DesktopNotifier *notifier) { notifier_ = notifier; }
    void setLog(LogSink *log) { log_ = log; }

    void report(const Report &report) override;
    void log(const QString &text, LogKind kind = LogKind::Plain) override;

    // Where the latest failure of source pointed in it, while its
    // notification may be on screen: where a click on it opens the source.
    std::optional<SourcePosition> failurePosition(const QString &source) const;

private:
    // An image's encoding is made once, however many reports show it.
    std::optional<QByteArray> iconData(const QString &name);

    DesktopNotifier *notifier_;
    const ImageLibrary *images_;
    Beeper *beeper_;
    ConsoleLog *console_;
    LogSink *log_ = nullptr;
    QHash<QString, std::optional<QByteArray>> icons_;
    QHash<QString, SourcePosition> failurePositions_;
};
