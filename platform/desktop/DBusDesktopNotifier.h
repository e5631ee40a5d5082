#pragma once

#include "platform/desktop/DesktopNotifier.h"

#include <QByteArray>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QHash>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class ProblemReporter;
class QDBusMessage;
class QDBusPendingCallWatcher;
class QDBusServiceWatcher;
class QImage;

// The "image-data" hint of a notification: raw pixels the service can show
// without looking anything up (D-Bus signature "(iiibiiay)").
struct NotificationImage {
    int width = 0;
    int height = 0;
    int rowstride = 0;
    bool hasAlpha = true;
    int bitsPerSample = 8;
    int channels = 4;
    QByteArray data;

    // Nothing when encoded does not decode as an image.
    static std::optional<NotificationImage> fromEncoded(const QByteArray &encoded);
    static NotificationImage fromImage(const QImage &image);
};
Q_DECLARE_METATYPE(NotificationImage)

QDBusArgument &operator<<(QDBusArgument &argument, const NotificationImage &image);
const QDBusArgument &operator>>(const QDBusArgument &argument, NotificationImage &image);

// Shows the compile reports through the freedesktop notification service on a
// D-Bus bus. Every call to the service is asynchronous: a slow or missing
// service never holds up the window, and a missing bus or service only means
// that no notification appears.
class DBusDesktopNotifier : public DesktopNotifier {
public:
    static constexpr const char *defaultRegistrationPath = ":/notifications/registration.json";

    // reporter: told once, in plain words, when notifications cannot be shown.
    // bus: where the service is looked for. registrationPath: the JSON file
    // that names the application's notifications and whether each is shown.
    // reconnect: makes a new connection when the bus has dropped this one (it
    // does so for a message past its size limit); without it a dropped
    // connection stays dropped.
    using Reconnect = std::function<QDBusConnection()>;

    explicit DBusDesktopNotifier(
        ProblemReporter *reporter, const QDBusConnection &bus = QDBusConnection::sessionBus(),
        const QString &registrationPath = QString::fromLatin1(defaultRegistrationPath),
        Reconnect reconnect = {});
    // A new connection to the session bus, under a name of its own each time.
    static Reconnect sessionBusReconnect();
    ~DBusDesktopNotifier() override;

    void registerApplication(const QString &delegate) override;
    void postNotification(const QString &title, const std::optional<QString> &description,
                          const QString &notificationName, const std::optional<QByteArray> &iconData,
                          int priority, bool isSticky, const QVariant &clickContext) override;
    void setClickHandler(ClickHandler handler) override { clickHandler_ = std::move(handler); }

    // The application's name as the registration gives it.
    QString applicationName() const { return applicationName_; }
    // A name the registration does not know is shown: the registration can
    // silence a notification, but a renamed title must not vanish unnoticed.
    bool isNotificationEnabled(const QString &notificationName) const;

    // The service's signals, as the bus delivers them.
    void notificationClosed(uint id);
    void actionInvoked(uint id, const QString &actionKey);

private:
    // A source's notification: the report posted last about it, and the id
    // on screen, 0 for none.
    struct SourceNotification {
        quint64 latest = 0;
        uint id = 0;
        int unanswered = 0;
        // What the one on screen says, as it was given.
        QString description;
    };

    bool loadRegistration();
    // Sends call without waiting; a failed call tells the reporter (once), an
    // answered one goes to answered.
    // failed, when given, is told of a call that got no answer.
    void callService(const QDBusMessage &call,
                     const std::function<void(const QDBusPendingCallWatcher &)> &answered,
                     const std::function<void()> &failed = {});
    void closeNotification(uint id);
    // The id a report about source got, or nothing when it got none.
    void answered(const QString &source, quint64 sequence, std::optional<uint> id,
                  const QString &description);
    // Forgets every id: they were given by a service that is gone.
    void forgetShown();
    void listenToService();
    void tellUnavailable(const QString &why);
    // Connects again when the bus has dropped the connection; whether there
    // is one now.
    bool ensureConnected();
    void askCapabilities();
    // Asks again whenever a notification service takes its name on the bus:
    // one that starts after us has its own capabilities.
    void watchService();

    ProblemReporter *reporter_;
    QDBusConnection bus_;
    QString registrationPath_;
    Reconnect reconnect_;
    QString applicationName_ = QStringLiteral("Torvane");
    QHash<QString, bool> enabled_;
    bool toldUnavailable_ = false;
    // Whether the service reads the body as markup, as it said when asked.
    bool bodyIsMarkup_ = false;
    // Whether it tells of clicks on a notification.
    bool hasActions_ = false;
    ClickHandler clickHandler_;
    QHash<QString, SourceNotification> bySource_;
    QHash<uint, QString> sourceById_;
    quint64 sequence_ = 0;
    // Receives the service's signals for us.
    std::unique_ptr<QObject> listener_;
    // Parent of the watchers of replies still due, so that none outlives us.
    QObject pendingReplies_;
    std::unique_ptr<QDBusServiceWatcher> serviceWatcher_;
};
