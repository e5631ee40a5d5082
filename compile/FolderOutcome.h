#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include "platform/report/Report.h"

#include <optional>

// What the reports about one folder's sources come to, for the folder list:
// each source that is still failing with its latest failure, the last
// success, and the sub-folders the last scan could not read.
class FolderOutcome {
public:
    struct Failure {
        // Relative to the folder; empty for a failure of no one source (a
        // missing tool), which the next success ends.
        QString file;
        // file, with ":line:col" when the compiler gave them; the report's title
        // when there is no file.
        QString location;
        QString title;
        QString text;
        QDateTime when;
    };

    // folder: the folder's path as NativePath text, without a trailing "/".
    explicit FolderOutcome(QString folder) : folder_(std::move(folder)) {}

    void note(const Report &report, const QDateTime &when);

    bool hasReports() const { return lastSuccess_.has_value() || !failures_.isEmpty(); }
    // The sources still failing, the latest failure first.
    const QList<Failure> &failures() const { return failures_; }
    std::optional<QDateTime> lastSuccess() const { return lastSuccess_; }
    // One sentence for each sub-folder the last scan could not read, saying
    // why and what to do; what a scan reads again drops out.
    const QStringList &unreadable() const { return unreadable_; }
    void setUnreadable(QStringList notes) { unreadable_ = std::move(notes); }

private:
    QString relative(const QString &path) const;

    QString folder_;
    QList<Failure> failures_;
    std::optional<QDateTime> lastSuccess_;
    QStringList unreadable_;
};
