#pragma once

#include "desktop/NotificationIconCache.h"
#include "desktop/NotificationImage.h"
#include "desktop/NotificationLedger.h"
#include "platform/desktop/DesktopNotifier.h"

#include <QByteArray>
#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantMap>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>

class ProblemReporter;
class QDBusMessage;
class QDBusPendingCallWatcher;
class QDBusServiceWatcher;

// Shows the compile reports through the freedesktop notification service on a
// D-Bus bus. Every call to the service is asynchronous: a slow or missing
// service never holds up the window, and a missing bus or service only means
// that no notification appears.
class DBusDesktopNotifier : public DesktopNotifier {
public:
    static constexpr const char *defaultRegistrationPath = ":/notifications/registration.json";
    // How long reports wait for the service to say what it can do (markup,
    // clicks) before they go out as to a plain service: a service that is
    // there answers at once, and a start-up compile's reports should not wait
    // for one that is wedged.
    static constexpr std::chrono::milliseconds capabilityWait{1000};
    // The largest side of a picture sent as pixels: the size a notification
    // shows an icon at; a larger one only costs the bus and the service.
    static constexpr int largestImageSide = 64;

    // reporter: told once, in plain words, when notifications cannot be shown.
    // bus: where the service is looked for. registrationPath: the JSON file
    // that names the application's notifications and whether each is shown.
    // reconnect: makes a new connection when the bus has dropped this one (it
    // does so for a message past its size limit); without it a dropped
    // connection stays dropped. capabilityBound: how long reports wait for
    // the service's capabilities.
    using Reconnect = std::function<QDBusConnection()>;

    explicit DBusDesktopNotifier(
        ProblemReporter *reporter, const QDBusConnection &bus = QDBusConnection::sessionBus(),
        const QString &registrationPath = QString::fromLatin1(defaultRegistrationPath),
        Reconnect reconnect = {}, std::chrono::milliseconds capabilityBound = capabilityWait);
    // A new connection to the session bus, under a name of its own each time.
    static Reconnect sessionBusReconnect();
    ~DBusDesktopNotifier() override;

    void registerApplication(const QString &delegate) override;
    void postNotification(const QString &title, const std::optional<QString> &description,
                          const QString &notificationName, const std::optional<QByteArray> &iconData,
                          int priority, bool isSticky, const QVariant &clickContext) override;
    void withdrawNotification(const QVariant &clickContext) override;
    void setClickHandler(ClickHandler handler) override { clickHandler_ = std::move(handler); }

    // Whether the service can find the icon of this name itself (the
    // application is installed, the theme has it): then the name is sent, and
    // no pixels. The icon theme and the installed icons by default.
    using IconResolver = std::function<bool(const QString &iconName)>;
    void setIconResolver(IconResolver resolver);
    static bool iconIsInstalled(const QString &iconName);
    // How long a call waits for the service's answer before it counts as
    // unanswered.
    void setReplyTimeout(std::chrono::milliseconds timeout) { replyTimeout_ = timeout; }

    // The application's name as the registration gives it.
    QString applicationName() const { return applicationName_; }
    // A name the registration does not know is shown: the registration can
    // silence a notification, but a renamed title must not vanish unnoticed.
    bool isNotificationEnabled(const QString &notificationName) const;

    // Whether reports wait now for the service to say what it can do; they
    // go out once it has, or once capabilityBound has passed.
    bool holdsReports() const { return askingCapabilities_; }
    // Whether a call to the service has yet to have its answer (or its
    // failure) taken in.
    bool awaitsAnswers() const { return !pendingCalls_.empty(); }

    // What is kept between reports: the ledger's, the calls whose answer is
    // due with the watchers that wait for them, the reports held.
    struct Holdings {
        NotificationLedger::Holdings ledger;
        std::size_t pendingCalls = 0;
        qsizetype replyWatchers = 0;
        std::size_t held = 0;
    };
    Holdings holdings() const
    {
        return {ledger_.holdings(), pendingCalls_.size(), pendingReplies_.children().size(), held_.size()};
    }

    // The service's signals, as the bus delivers them.
    void notificationClosed(uint id);
    void actionInvoked(uint id, const QString &actionKey);

private:
    // A report ready to go but for what depends on the service's
    // capabilities (escaping, actions).
    struct Report {
        QString summary;
        QString body;
        QVariantMap hints;
        int expireTimeout = -1;
        bool sticky = false;
        // Takes the place of its key's earlier one on screen, rather than
        // closing it and coming up anew.
        bool replaces = false;
        // What the ledger keeps it under (a source, a folder's summary); empty
        // for a report that stands alone.
        QString key;
        // A click on it opens the source the key names.
        bool offersClick = false;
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
    // Holds report while the service's capabilities are asked for; a held
    // report about a source takes the place of one held before it, so that
    // only the last one's effect shows, without a flash of the others.
    void hold(Report report);
    void send(const Report &report);
    // The capabilities are known, or given up on: the held reports go out in
    // the order they were posted.
    void releaseHeld();
    void answered(const NotificationLedger::Ticket &ticket, std::optional<uint> id);
    // Forgets every id: they were given by a service that is gone.
    void forgetShown();
    void listenToService();
    void tellUnavailable(const QString &why);
    // A call sent as sequence got its answer, an error, or ran out of time.
    void callEnded(quint64 sequence, const QDBusError *error);
    // The name the outcome's icon has on the desktop, and whether the
    // service finds it; asked once a name.
    bool resolves(const QString &iconName);
    // Connects again when the bus has dropped the connection; whether there
    // is one now.
    bool ensureConnected();
    void askCapabilities();
    // Asks again whenever a notification service takes its name on the bus:
    // one that starts after us, or in another's place, has its own
    // capabilities.
    void watchService();

    ProblemReporter *reporter_;
    QDBusConnection bus_;
    QString registrationPath_;
    Reconnect reconnect_;
    std::chrono::milliseconds capabilityBound_;
    QString applicationName_ = QStringLiteral("Torvane");
    QHash<QString, bool> enabled_;
    bool toldUnavailable_ = false;
    // The log says notifications are not shown, and has not yet said that
    // they are again.
    bool saidUnavailable_ = false;
    // The calls sent, counted; those whose end is still to come; the last
    // sent of those answered; and the last whose time ran out with none sent
    // after it answered yet: the service is silent only once every call after
    // that one has ended unanswered too.
    quint64 calls_ = 0;
    std::set<quint64> pendingCalls_;
    quint64 lastAnswered_ = 0;
    std::optional<quint64> timedOut_;
    std::chrono::milliseconds replyTimeout_;
    IconResolver iconResolver_;
    QHash<QString, bool> resolvedIcons_;
    // Whether the service reads the body as markup, as it said when asked.
    bool bodyIsMarkup_ = false;
    // Whether it tells of clicks on a notification.
    bool hasActions_ = false;
    // Reports wait while this is true, for at most capabilityBound_.
    bool askingCapabilities_ = false;
    // Which question about the capabilities is the current one: an answer
    // from a service that has gone since is not about the one there now.
    quint64 capabilityQuestion_ = 0;
    QTimer capabilityTimer_;
    std::deque<Report> held_;
    ClickHandler clickHandler_;
    NotificationLedger ledger_;
    NotificationIconCache icons_{largestImageSide};
    // Receives the service's signals for us.
    std::unique_ptr<QObject> listener_;
    // Parent of the watchers of replies still due, so that none outlives us.
    QObject pendingReplies_;
    std::unique_ptr<QDBusServiceWatcher> serviceWatcher_;
};
