#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <optional>

// The desktop notification service as the compile reports need it.
class DesktopNotifier {
public:
    virtual ~DesktopNotifier() = default;

    // Once at launch, before any report. delegate is unused by the service
    // (the application answers none of its questions).
    virtual void registerApplication(const QString &delegate) = 0;

    // Shows one notification; returns at once and reports nothing back. A
    // sticky one stays until the user dismisses it. clickContext is always
    // empty: the application reacts to no click.
    virtual void postNotification(const QString &title, const std::optional<QString> &description,
                                  const QString &notificationName, const std::optional<QByteArray> &iconData,
                                  int priority, bool isSticky, const QVariant &clickContext) = 0;
};
