/*
 * Posting a notification only stores its arguments, and registering does nothing.
 */
#include "support/RecordingNotifier.h"

void RecordingNotifier::registerApplication(const QString &)
{
}

void RecordingNotifier::postNotification(const QString &title, const std::optional<QString> &description,
                                         const QString &notificationName,
                                         const std::optional<QByteArray> &iconData, int priority,
                                         bool isSticky, const QVariant &clickContext)
{
    // Filled by position, so this order must match the fields of Notification.
    notifications.append({title, description, notificationName, iconData, priority, isSticky, clickContext});
}
