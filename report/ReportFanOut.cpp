#include "report/ReportFanOut.h"

#include "platform/desktop/Beeper.h"
#include "platform/desktop/ConsoleLog.h"
#include "platform/desktop/DesktopNotifier.h"
#include "platform/desktop/ImageLibrary.h"
#include "platform/files/NativePath.h"
#include "report/LogSink.h"

ReportFanOut::ReportFanOut(DesktopNotifier *notifier, const ImageLibrary *images, Beeper *beeper,
                           ConsoleLog *console)
    : notifier_(notifier), images_(images), beeper_(beeper), console_(console)
{
}

void ReportFanOut::report(const Report &report)
{
    if (report.consoleRecord)
        console_->log(*report.consoleRecord);
    const QString title = report.title();
    if (report.logs && log_) {
        const QString lead = title + QStringLiteral(": ");
        std::optional<SourceLocation> link = report.location;
        if (link)
            link->start += lead.size();
        log_->writeText(lead + report.message.value_or(QStringLiteral("(null)")) + QLatin1Char('\n'),
                        report.succeeded() ? LogKind::Plain : LogKind::Failure, link);
    }
    if (report.notifies) {
        if (!report.source.isEmpty()) {
            if (!report.succeeded() && report.location &&
                report.location->path == NativePath::readable(report.source))
                failurePositions_.insert(report.source, report.location->position);
            else
                failurePositions_.remove(report.source);
        }
        notifier_->postNotification(title, report.message, title, iconData(report.icon()), 0, report.isSticky,
                                    report.source.isEmpty() ? QVariant() : QVariant(report.source));
    }
    if (report.beeps)
        beeper_->beep();
}

void ReportFanOut::log(const QString &text, LogKind kind)
{
    if (log_)
        log_->writeText(text, kind);
}

std::optional<SourcePosition> ReportFanOut::failurePosition(const QString &source) const
{
    const auto found = failurePositions_.constFind(source);
    if (found == failurePositions_.cend())
        return std::nullopt;
    return *found;
}

std::optional<QByteArray> ReportFanOut::iconData(const QString &name)
{
    auto found = icons_.find(name);
    if (found == icons_.end())
        found = icons_.insert(name, images_->tiffRepresentationOfImageNamed(name));
    return *found;
}
