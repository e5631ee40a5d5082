#pragma once

#include "platform/desktop/DesktopNotifier.h"

#include <QHash>

// Counts the reports by the text they carry (a compiled file's path) and keeps
// nothing else, so that a figure's own bookkeeping neither grows with the run
// nor shows up in a measurement of the heap.
class BenchNotifier : public DesktopNotifier {
public:
    void registerApplication(const QString &delegate) override;
    void postNotification(const QString &title, const std::optional<QString> &description,
                          const QString &notificationName, const std::optional<QByteArray> &iconData,
                          int priority, bool isSticky, const QVariant &clickContext) override;

    int count() const { return count_; }
    int countFor(const QString &description) const { return byDescription_.value(description); }
    // Reports whose title is "Compile Succeeded".
    int succeeded() const { return succeeded_; }

private:
    int count_ = 0;
    int succeeded_ = 0;
    QHash<QString, int> byDescription_;
};
