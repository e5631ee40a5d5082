#pragma once

#include "platform/desktop/DesktopNotifier.h"

#include <QList>

// Keeps every notification, in order, so a test can read what the user would
// have seen.
class RecordingNotifier : public DesktopNotifier {
public:
    struct Notification {
        QString title;
        std::optional<QString> description;
        QString notificationName;
        std::optional<QByteArray> iconData;
        int priority = 0;
        bool isSticky = false;
        QVariant clickContext;
    };

    void registerApplication(const QString &delegate) override;
    void postNotification(const QString &title, const std::optional<QString> &description,
                          const QString &notificationName, const std::optional<QByteArray> &iconData,
                          int priority, bool isSticky, const QVariant &clickContext) override;
    // Kept, so a test can click as the service would report it.
    void setClickHandler(ClickHandler handler) override { clickHandler = std::move(handler); }

    QList<Notification> notifications;
    ClickHandler clickHandler;
};
