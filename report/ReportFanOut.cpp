/*
 * Passes each report to the console, log, desktop and beeper, and decides whether a failure gets
 * its own notification or is counted in its folder's line. beginScan and endScan bracket a scan;
 * reports in between find it through inScanOf and update its counters. Failures over the limit go
 * into hidden_, which outlives the scan: endScan posts the line counting them, and later reports
 * shrink it through unhide.
 */
#include "report/ReportFanOut.h"

#include "platform/desktop/Beeper.h"
#include "platform/desktop/ConsoleLog.h"
#include "platform/desktop/DesktopNotifier.h"
#include "platform/desktop/ImageLibrary.h"
#include "platform/files/NativePath.h"
#include "platform/store/DefaultsKey.h"
#include "platform/store/UserDefaults.h"
#include "report/LogSink.h"

#include <QStringList>

#include <utility>

// All four must be non-null once reports arrive; only the log and the defaults may be absent.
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
        // The span counts from the start of the message, so the prefix moves it: a 12-character
        // title makes a lead of 14, and a start of 5 becomes 19. Only the copy is shifted.
        if (link)
            link->start += lead.size();
        log_->writeText(lead + report.message.value_or(QStringLiteral("(null)")) + QLatin1Char('\n'),
                        report.succeeded() ? LogKind::Plain : LogKind::Failure, link);
    }
    // scan may be dereferenced only when inScan is true. It is a mutable iterator because the
    // counters below are written through it.
    const auto scan = report.inScanOf.isEmpty() ? scans_.end() : scans_.find(report.inScanOf);
    const bool inScan = scan != scans_.end();
    if (report.notifies) {
        // A scan of 3 files is not folded, one of 4 is.
        const bool folded = inScan && scan->count > foldAbove;
        bool show = report.succeeded() ? !folded && switchedOn(DefaultsKey::notifySuccesses)
                                       : switchedOn(DefaultsKey::notifyFailures);
        bool hide = false;
        if (show && folded) {
            // The first five failures of a folded scan are shown, the sixth is hidden. With
            // failures switched off show is already false, so they are neither shown nor counted.
            if (scan->failuresShown < failuresShown) {
                ++scan->failuresShown;
            } else {
                show = false;
                hide = true;
            }
        }
        // A failure about to be hidden skips this: if its folder's line already counts it, it
        // stays counted. A success is taken out even when success notifications are off.
        if (!report.source.isEmpty() && (show || report.succeeded()))
            unhide(report.source);
        if (hide)
            hidden_[report.inScanOf].sources.insert(report.source);
        if (show)
            notify(report, title);
        else if (!report.source.isEmpty())
            // What the screen showed of the source is over: a failure that
            // now compiles must not stay up because its success is folded.
            withdraw(report.source);
    }
    // The exchange comes last, so a report that would not beep anyway does not use up the scan's
    // one beep.
    if (report.beeps && switchedOn(DefaultsKey::beepOnFailure) &&
        !(inScan && std::exchange(scan->beeped, true)))
        beeper_->beep();
}

void ReportFanOut::unhide(const QString &source)
{
    // A source lies in one folder, or in a few nested ones: the folders with
    // a line up are few.
    QStringList changed;
    // Folders are collected first because showHidden can erase from hidden_, which must not happen
    // during this loop.
    for (auto folder = hidden_.begin(); folder != hidden_.end(); ++folder)
        if (folder->sources.remove(source))
            changed.append(folder.key());
    for (const QString &folder : changed) {
        // A scan of the folder that is still reporting tells the line once
        // it is over.
        const auto running = scans_.constFind(folder);
        // A small scan still running does not defer the update, since endScan returns before
        // showHidden for it.
        if (running == scans_.cend() || running->count <= foldAbove)
            showHidden(folder);
    }
}

void ReportFanOut::showHidden(const QString &folder)
{
    const auto found = hidden_.find(folder);
    if (found == hidden_.end())
        return;
    const qsizetype left = found->sources.size();
    if (left == found->shown) {
        // Both are zero when every source left before a line was posted, so there is nothing to
        // withdraw.
        if (left == 0)
            hidden_.erase(found);
        return;
    }
    found->shown = left;
    const QVariant moreContext = DesktopNotifier::folderContext(folder, QStringLiteral("more"));
    if (left == 0) {
        hidden_.erase(found);
        notifier_->withdrawNotification(moreContext);
        return;
    }
    const Report failed;
    notifier_->postNotification(failed.title(), QStringLiteral("and %1 more failed — see the log").arg(left),
                                failed.title(), iconData(QString::fromLatin1(Report::failureImage)), 0, true,
                                moreContext);
}

void ReportFanOut::notify(const Report &report, const QString &title)
{
    if (!report.source.isEmpty()) {
        // A failure located in another file, such as an included one, also clears the older
        // position.
        if (!report.succeeded() && report.location &&
            report.location->path == NativePath::readable(report.source))
            failurePositions_.insert(report.source, report.location->position);
        else
            failurePositions_.remove(report.source);
    }
    notifier_->postNotification(title, report.message, title, iconData(report.icon()), 0, report.isSticky,
                                report.source.isEmpty() ? QVariant() : QVariant(report.source));
}

void ReportFanOut::withdraw(const QString &source)
{
    failurePositions_.remove(source);
    notifier_->withdrawNotification(QVariant(source));
}

void ReportFanOut::beginScan(const QString &folder, int count)
{
    // Beginning a folder's scan again replaces its entry and restarts the counters; hidden_ is
    // kept.
    scans_.insert(folder, Scan{count});
}

void ReportFanOut::endScan(const ScanSummary &summary)
{
    const auto found = scans_.constFind(summary.folder);
    if (found == scans_.cend())
        return;
    // Copied because the erase invalidates found.
    const Scan scan = *found;
    scans_.erase(found);
    if (scan.count <= foldAbove)
        return;
    // The summary replaces the folder's own from the scan before, or takes it
    // away: what stays up is what the last scan came to.
    const QVariant summaryContext = DesktopNotifier::folderContext(summary.folder, QStringLiteral("summary"));
    // A stopped scan's own report says so; the summary of the one before is
    // no longer true.
    if (!summary.stopped && summary.compiled() > 0 && switchedOn(DefaultsKey::notifySuccesses))
        notifier_->postNotification(
            summary.text(), std::nullopt, QString::fromLatin1(summaryName),
            iconData(QString::fromLatin1(summary.failed > 0 ? Report::failureImage : Report::successImage)),
            0, false, summaryContext);
    else
        notifier_->withdrawNotification(summaryContext);
    // Of the failures not shown one by one, this scan's and those of the
    // scans before it that are still failing.
    showHidden(summary.folder);
}

void ReportFanOut::log(const QString &text, LogKind kind)
{
    if (log_)
        log_->writeText(text, kind);
}

bool ReportFanOut::switchedOn(const QString &key) const
{
    // A false result needs a value stored under the key.
    return !defaults_ || !defaults_->objectForKey(key).isValid() || defaults_->boolForKey(key);
}

std::optional<SourcePosition> ReportFanOut::failurePosition(const QString &source) const
{
    const auto found = failurePositions_.constFind(source);
    if (found == failurePositions_.cend())
        return std::nullopt;
    return *found;
}

ReportFanOut::Holdings ReportFanOut::holdings() const
{
    Holdings holdings;
    holdings.failurePositions = failurePositions_.size();
    holdings.scans = scans_.size();
    holdings.foldersWithHiddenFailures = hidden_.size();
    // A source hidden under two nested folders counts twice.
    for (const Hidden &folder : hidden_)
        holdings.hiddenFailures += folder.sources.size();
    return holdings;
}

std::optional<QByteArray> ReportFanOut::iconData(const QString &name)
{
    auto found = icons_.find(name);
    // An empty result is kept too, so an image without data is not requested again.
    if (found == icons_.end())
        found = icons_.insert(name, images_->tiffRepresentationOfImageNamed(name));
    return *found;
}
