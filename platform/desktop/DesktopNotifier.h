#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <optional>

// The desktop notification service as the compile reports need it.
class DesktopNotifier {
public:
    virtual ~DesktopNotifier() = default;

    // Once at launch, before any report. delegate is unused by the service
    // (the application answers none of its questions).
    virtual void registerApplication(const QString &delegate) = 0;

    // Shows one notification; returns at once and reports nothing back. A
    // sticky one stays until the user dismisses it. A clickContext that holds
    // a string names the source file the report is about: the notification
    // takes the place of that source's earlier one still on screen (a sticky
    // one replaces it, one that is not sticky closes it and comes up anew), so
    // what stays is what is still broken; and a click on it goes to the click
    // handler. An empty clickContext stands alone.
    virtual void postNotification(const QString &title, const std::optional<QString> &description,
                                  const QString &notificationName, const std::optional<QByteArray> &iconData,
                                  int priority, bool isSticky, const QVariant &clickContext) = 0;

    // Takes away what is on screen under clickContext (as postNotification
    // reads it), if anything is: a source that now compiles while its success
    // is not shown, a folder's line that no longer holds.
    virtual void withdrawNotification(const QVariant &clickContext) { (void)clickContext; }

    // The clickContext of a notification about a scan of folder rather than
    // about one source: it takes the place of folder's earlier one of the same
    // kind (its summary, its line of failures not shown one by one), and a
    // click on it opens nothing.
    static QVariant folderContext(const QString &folder, const QString &kind)
    {
        return QVariantMap{{QStringLiteral("folder"), folder}, {QStringLiteral("kind"), kind}};
    }

    // Given the clickContext and the description of a notification the user
    // clicked. A service that tells of no clicks never calls it.
    using ClickHandler = std::function<void(const QVariant &clickContext, const QString &description)>;
    virtual void setClickHandler(ClickHandler handler) { (void)handler; }
};
