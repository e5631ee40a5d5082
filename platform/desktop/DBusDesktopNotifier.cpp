#include "platform/desktop/DBusDesktopNotifier.h"

#include "platform/desktop/ProblemReporter.h"

#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QVariantMap>

// The resource file lives in a static library, so nothing would pull its
// object into the program unless something names it.
static void initNotificationResources()
{
    Q_INIT_RESOURCE(notifications);
}

namespace {

const QString notificationsService = QStringLiteral("org.freedesktop.Notifications");
const QString notificationsPath = QStringLiteral("/org/freedesktop/Notifications");
const QString notificationsInterface = QStringLiteral("org.freedesktop.Notifications");
const QString iconName = QStringLiteral("torvane");
const QString desktopEntry = QStringLiteral("torvane");

// A service that is there answers at once, and a bus that cannot find one says
// so at once too; only a wedged service takes this long, and by then the
// window has long gone on without it.
constexpr int replyTimeoutMs = 10000;

const QString noBus = QStringLiteral("there is no D-Bus session bus to reach a notification service through. "
                                     "Start Torvane from within a desktop session");

// The freedesktop urgency levels: 0 low, 1 normal, 2 critical.
uchar urgencyForPriority(int priority)
{
    if (priority < 0)
        return 0;
    // Most desktops keep a critical notification up whatever its timeout, so
    // only the top of the scale asks for that.
    if (priority >= 2)
        return 2;
    return 1;
}

QString describeReplyError(const QDBusError &error)
{
    switch (error.type()) {
    case QDBusError::ServiceUnknown:
        return QStringLiteral("no notification service is running on the session bus. Start the desktop's "
                              "notification service (or a notification daemon such as dunst)");
    case QDBusError::NoReply:
    case QDBusError::Timeout:
    case QDBusError::TimedOut:
        return QStringLiteral("the notification service on the session bus does not answer. Restart it, or "
                              "log out and in again");
    default:
        return QStringLiteral("the notification service on the session bus refused the request (%1). Check "
                              "that a freedesktop notification service is running")
            .arg(error.message());
    }
}

// The one action a report about a source offers: the service's default
// action, which a click on the notification itself invokes.
const QString openAction = QStringLiteral("default");

// The service's signals reach the notifier through this: the bus delivers
// them to slots only.
class NotificationSignals : public QObject {
    Q_OBJECT
public:
    explicit NotificationSignals(DBusDesktopNotifier *notifier) : notifier_(notifier) {}

public slots:
    void notificationClosed(uint id, uint reason)
    {
        Q_UNUSED(reason);
        notifier_->notificationClosed(id);
    }
    void actionInvoked(uint id, const QString &actionKey) { notifier_->actionInvoked(id, actionKey); }

private:
    DBusDesktopNotifier *notifier_;
};

} // namespace

std::optional<NotificationImage> NotificationImage::fromEncoded(const QByteArray &encoded)
{
    QImage image;
    if (!image.loadFromData(encoded) || image.isNull())
        return std::nullopt;
    return fromImage(image);
}

NotificationImage NotificationImage::fromImage(const QImage &image)
{
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    NotificationImage result;
    result.width = rgba.width();
    result.height = rgba.height();
    result.rowstride = int(rgba.bytesPerLine());
    result.hasAlpha = true;
    result.bitsPerSample = 8;
    result.channels = 4;
    result.data = QByteArray(reinterpret_cast<const char *>(rgba.constBits()), qsizetype(rgba.sizeInBytes()));
    return result;
}

QDBusArgument &operator<<(QDBusArgument &argument, const NotificationImage &image)
{
    argument.beginStructure();
    argument << image.width << image.height << image.rowstride << image.hasAlpha << image.bitsPerSample
             << image.channels << image.data;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, NotificationImage &image)
{
    argument.beginStructure();
    argument >> image.width >> image.height >> image.rowstride >> image.hasAlpha >> image.bitsPerSample >>
        image.channels >> image.data;
    argument.endStructure();
    return argument;
}

DBusDesktopNotifier::DBusDesktopNotifier(ProblemReporter *reporter, const QDBusConnection &bus,
                                         const QString &registrationPath, Reconnect reconnect)
    : reporter_(reporter), bus_(bus), registrationPath_(registrationPath), reconnect_(std::move(reconnect))
{
    initNotificationResources();
    qDBusRegisterMetaType<NotificationImage>();
}

DBusDesktopNotifier::~DBusDesktopNotifier() = default;

void DBusDesktopNotifier::registerApplication(const QString &delegate)
{
    Q_UNUSED(delegate);
    loadRegistration();

    if (!ensureConnected()) {
        tellUnavailable(noBus);
        return;
    }

    // Asked only to learn early, and say, that nobody will show the reports;
    // what the service calls itself does not matter.
    QDBusMessage ask =
        QDBusMessage::createMethodCall(notificationsService, notificationsPath, notificationsInterface,
                                       QStringLiteral("GetServerInformation"));
    callService(ask, [](const QDBusPendingCallWatcher &) {});

    askCapabilities();
    watchService();
    listenToService();
}

void DBusDesktopNotifier::listenToService()
{
    listener_ = std::make_unique<NotificationSignals>(this);
    bus_.connect(notificationsService, notificationsPath, notificationsInterface,
                 QStringLiteral("NotificationClosed"), listener_.get(), SLOT(notificationClosed(uint, uint)));
    bus_.connect(notificationsService, notificationsPath, notificationsInterface,
                 QStringLiteral("ActionInvoked"), listener_.get(), SLOT(actionInvoked(uint, QString)));
}

void DBusDesktopNotifier::watchService()
{
    serviceWatcher_ = std::make_unique<QDBusServiceWatcher>(notificationsService, bus_,
                                                            QDBusServiceWatcher::WatchForRegistration);
    QObject::connect(serviceWatcher_.get(), &QDBusServiceWatcher::serviceRegistered, &pendingReplies_,
                     [this] {
                         // Whatever was said about the service before is about another one,
                         // and the ids it gave mean nothing to this one.
                         toldUnavailable_ = false;
                         forgetShown();
                         askCapabilities();
                     });
}

void DBusDesktopNotifier::askCapabilities()
{
    // A service that reads markup in the body would take a compiler message
    // such as "unexpected <" for a broken tag and show it mangled or not at
    // all; for such a service the text is escaped so it shows as it stands.
    QDBusMessage capabilities = QDBusMessage::createMethodCall(
        notificationsService, notificationsPath, notificationsInterface, QStringLiteral("GetCapabilities"));
    callService(capabilities, [this](const QDBusPendingCallWatcher &finished) {
        const QDBusPendingReply<QStringList> reply = finished;
        if (!reply.isError()) {
            bodyIsMarkup_ = reply.value().contains(QStringLiteral("body-markup"));
            hasActions_ = reply.value().contains(QStringLiteral("actions"));
        }
    });
}

bool DBusDesktopNotifier::ensureConnected()
{
    if (bus_.isConnected())
        return true;
    if (!reconnect_)
        return false;
    bus_ = reconnect_();
    if (!bus_.isConnected())
        return false;
    // The service on the other end may have changed while we were away.
    forgetShown();
    askCapabilities();
    watchService();
    listenToService();
    return true;
}

DBusDesktopNotifier::Reconnect DBusDesktopNotifier::sessionBusReconnect()
{
    return [] {
        static int connections = 0;
        return QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                             QStringLiteral("torvane-notifications-%1").arg(++connections));
    };
}

void DBusDesktopNotifier::postNotification(const QString &title, const std::optional<QString> &description,
                                           const QString &notificationName,
                                           const std::optional<QByteArray> &iconData, int priority,
                                           bool isSticky, const QVariant &clickContext)
{
    if (!isNotificationEnabled(notificationName))
        return;
    if (!ensureConnected()) {
        tellUnavailable(noBus);
        return;
    }

    QVariantMap hints;
    if (iconData) {
        if (const std::optional<NotificationImage> image = NotificationImage::fromEncoded(*iconData))
            hints.insert(QStringLiteral("image-data"), QVariant::fromValue(*image));
    }
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(urgencyForPriority(priority)));
    hints.insert(QStringLiteral("desktop-entry"), desktopEntry);

    QDBusMessage notify = QDBusMessage::createMethodCall(notificationsService, notificationsPath,
                                                         notificationsInterface, QStringLiteral("Notify"));
    // 0 asks the service to keep the notification until the user closes it;
    // -1 leaves the time on screen to the service.
    const int expireTimeout = isSticky ? 0 : -1;
    // A D-Bus string ends at its first NUL; a visible stand-in keeps the rest.
    QString summary = title;
    summary.replace(QChar(0), QChar(0x2400));
    QString body = description.value_or(QString());
    body.replace(QChar(0), QChar(0x2400));
    if (bodyIsMarkup_)
        body = body.toHtmlEscaped();

    // A report about a source takes the place of that source's last one: a
    // failure replaces it, so a file saved broken ten times shows once; any
    // other report closes it, so a failure goes once the file compiles.
    const QString source = clickContext.typeId() == QMetaType::QString ? clickContext.toString() : QString();
    uint replacesId = 0;
    quint64 sequence = 0;
    QStringList actions;
    if (!source.isEmpty()) {
        SourceNotification &shown = bySource_[source];
        sequence = shown.latest = ++sequence_;
        ++shown.unanswered;
        if (shown.id != 0) {
            if (isSticky) {
                replacesId = shown.id;
            } else {
                closeNotification(shown.id);
                sourceById_.remove(std::exchange(shown.id, 0));
            }
        }
        if (hasActions_)
            actions = QStringList{openAction, QStringLiteral("Open in Editor")};
    }
    notify << applicationName_ << replacesId << iconName << summary << body << actions << hints
           << expireTimeout;

    if (source.isEmpty()) {
        callService(notify, [](const QDBusPendingCallWatcher &) {});
        return;
    }
    callService(
        notify,
        [this, source, sequence,
         shown = description.value_or(QString())](const QDBusPendingCallWatcher &finished) {
            const QDBusPendingReply<uint> reply = finished;
            answered(source, sequence, reply.isError() ? std::nullopt : std::optional<uint>(reply.value()),
                     shown);
        },
        [this, source, sequence] { answered(source, sequence, std::nullopt, QString()); });
}

void DBusDesktopNotifier::answered(const QString &source, quint64 sequence, std::optional<uint> id,
                                   const QString &description)
{
    const auto entry = bySource_.find(source);
    if (entry == bySource_.end()) {
        // Forgotten with its service; an id from that one means nothing now.
        return;
    }
    SourceNotification &shown = *entry;
    --shown.unanswered;
    if (id && *id != 0) {
        if (sequence == shown.latest) {
            if (shown.id != 0 && shown.id != *id) {
                // The service gave a new id for a notification it was asked to
                // replace (the user had closed it meanwhile): the new one counts.
                sourceById_.remove(shown.id);
            }
            shown.id = *id;
            shown.description = description;
            sourceById_.insert(*id, source);
        } else if (*id != shown.id) {
            // A later report about the source was posted before this one's
            // id came back, so it could not take this one's place; it does now.
            closeNotification(*id);
        }
    }
    if (shown.id == 0 && shown.unanswered <= 0)
        bySource_.erase(entry);
}

void DBusDesktopNotifier::closeNotification(uint id)
{
    QDBusMessage close = QDBusMessage::createMethodCall(
        notificationsService, notificationsPath, notificationsInterface, QStringLiteral("CloseNotification"));
    close << id;
    // The user may have closed it first, and the service then answers with
    // an error that says nothing worth telling: no answer is waited for.
    bus_.send(close);
}

void DBusDesktopNotifier::notificationClosed(uint id)
{
    const QString source = sourceById_.take(id);
    if (source.isEmpty())
        return;
    const auto entry = bySource_.find(source);
    if (entry == bySource_.end() || entry->id != id)
        return;
    entry->id = 0;
    if (entry->unanswered <= 0)
        bySource_.erase(entry);
}

void DBusDesktopNotifier::actionInvoked(uint id, const QString &actionKey)
{
    // Only what was offered is taken: a service without actions has no
    // click to tell of.
    if (!hasActions_ || actionKey != openAction || !clickHandler_)
        return;
    const QString source = sourceById_.value(id);
    if (!source.isEmpty())
        clickHandler_(QVariant(source), bySource_.value(source).description);
}

void DBusDesktopNotifier::forgetShown()
{
    bySource_.clear();
    sourceById_.clear();
}

void DBusDesktopNotifier::callService(const QDBusMessage &call,
                                      const std::function<void(const QDBusPendingCallWatcher &)> &answered,
                                      const std::function<void()> &failed)
{
    auto *watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, replyTimeoutMs), &pendingReplies_);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &pendingReplies_,
                     [this, answered, failed](QDBusPendingCallWatcher *finished) {
                         if (finished->isError()) {
                             tellUnavailable(describeReplyError(finished->error()));
                             if (failed)
                                 failed();
                         } else {
                             answered(*finished);
                         }
                         finished->deleteLater();
                     });
}

bool DBusDesktopNotifier::isNotificationEnabled(const QString &notificationName) const
{
    return enabled_.value(notificationName, true);
}

bool DBusDesktopNotifier::loadRegistration()
{
    QFile file(registrationPath_);
    if (!file.open(QIODevice::ReadOnly)) {
        if (reporter_)
            reporter_->report(
                QStringLiteral("The list of Torvane's notifications (%1) could not be read: %2. Every "
                               "notification will be shown; reinstall Torvane to restore the list.")
                    .arg(registrationPath_, file.errorString()));
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (!document.isObject()) {
        if (reporter_)
            reporter_->report(
                QStringLiteral("The list of Torvane's notifications (%1) is not valid JSON: %2. "
                               "Every notification will be shown; reinstall Torvane to restore the "
                               "list.")
                    .arg(registrationPath_, parseError.errorString()));
        return false;
    }
    const QJsonObject registration = document.object();
    const QString name = registration.value(QStringLiteral("applicationName")).toString();
    if (!name.isEmpty())
        applicationName_ = name;
    enabled_.clear();
    const QJsonArray notifications = registration.value(QStringLiteral("notifications")).toArray();
    for (const QJsonValue &entry : notifications) {
        const QJsonObject notification = entry.toObject();
        const QString notificationName = notification.value(QStringLiteral("name")).toString();
        if (!notificationName.isEmpty())
            enabled_.insert(notificationName, notification.value(QStringLiteral("enabled")).toBool(true));
    }
    return true;
}

void DBusDesktopNotifier::tellUnavailable(const QString &why)
{
    if (toldUnavailable_)
        return;
    toldUnavailable_ = true;
    if (reporter_)
        reporter_->report(QStringLiteral("Desktop notifications will not be shown: %1. The log window still "
                                         "lists every result.")
                              .arg(why));
}

#include "DBusDesktopNotifier.moc"
