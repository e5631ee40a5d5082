#include "desktop/DBusDesktopNotifier.h"

#include "platform/desktop/ProblemReporter.h"
#include "platform/report/Report.h"

#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QStringList>
#include <QVariantMap>

#include <algorithm>
#include <utility>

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
// The themed icon of a report that something went wrong.
const QString errorIconName = QStringLiteral("dialog-error");

// A notification is named by its report's title: every title but a success's
// tells of something gone wrong.
bool isFailureName(const QString &notificationName)
{
    for (const ::Report::Outcome outcome :
         {::Report::Outcome::Failed, ::Report::Outcome::NodeMissing, ::Report::Outcome::CompilerMissing}) {
        ::Report report;
        report.outcome = outcome;
        if (report.title() == notificationName)
            return true;
    }
    return false;
}

bool isSilence(const QDBusError &error)
{
    return error.type() == QDBusError::NoReply || error.type() == QDBusError::Timeout ||
           error.type() == QDBusError::TimedOut;
}

// What the ledger keeps a report under: a source's path as it came, or, for a
// folder's notification, its kind and folder behind a NUL, which no path holds.
QString ledgerKey(const QVariant &clickContext, bool *offersClick)
{
    *offersClick = false;
    if (clickContext.typeId() == QMetaType::QString) {
        *offersClick = true;
        return clickContext.toString();
    }
    if (clickContext.typeId() == QMetaType::QVariantMap) {
        const QVariantMap about = clickContext.toMap();
        const QString folder = about.value(QStringLiteral("folder")).toString();
        if (!folder.isEmpty())
            return QChar(0) + about.value(QStringLiteral("kind")).toString() + QChar(0) + folder;
    }
    return QString();
}

bool opensSource(const QString &key)
{
    return !key.startsWith(QChar(0));
}

// A service that is there answers at once, and a bus that cannot find one says
// so at once too; only a wedged service takes this long, and by then the
// window has long gone on without it.
constexpr std::chrono::milliseconds replyTimeout{10000};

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

DBusDesktopNotifier::DBusDesktopNotifier(ProblemReporter *reporter, const QDBusConnection &bus,
                                         const QString &registrationPath, Reconnect reconnect,
                                         std::chrono::milliseconds capabilityBound)
    : reporter_(reporter), bus_(bus), registrationPath_(registrationPath), reconnect_(std::move(reconnect)),
      capabilityBound_(capabilityBound), replyTimeout_(replyTimeout)
{
    initNotificationResources();
    qDBusRegisterMetaType<NotificationImage>();
    iconResolver_ = &DBusDesktopNotifier::iconIsInstalled;
    capabilityTimer_.setSingleShot(true);
    QObject::connect(&capabilityTimer_, &QTimer::timeout, &pendingReplies_, [this] {
        // No answer in time: the reports go out as to a plain service, which
        // shows them whole if without a click; an answer that comes later
        // still counts for the reports after it.
        askingCapabilities_ = false;
        releaseHeld();
    });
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

    // Watched before asking, so that a service that starts in between is
    // still asked.
    watchService();
    askCapabilities();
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
                                                            QDBusServiceWatcher::WatchForOwnerChange);
    // A service that takes the name from another (a daemon started with
    // --replace) comes without the name ever being free.
    QObject::connect(serviceWatcher_.get(), &QDBusServiceWatcher::serviceOwnerChanged, &pendingReplies_,
                     [this](const QString &, const QString &, const QString &newOwner) {
                         // Whatever was said about the service before is about another one,
                         // and the ids it gave mean nothing to this one.
                         forgetShown();
                         if (newOwner.isEmpty())
                             return;
                         toldUnavailable_ = false;
                         askCapabilities();
                     });
}

void DBusDesktopNotifier::askCapabilities()
{
    // A service that reads markup in the body would take a compiler message
    // such as "unexpected <" for a broken tag and show it mangled or not at
    // all; for such a service the text is escaped so it shows as it stands.
    // Reports wait for the answer: one sent before it would go out as to a
    // plain service, without its click and with its markup read.
    QDBusMessage capabilities = QDBusMessage::createMethodCall(
        notificationsService, notificationsPath, notificationsInterface, QStringLiteral("GetCapabilities"));
    const quint64 question = ++capabilityQuestion_;
    askingCapabilities_ = true;
    capabilityTimer_.start(capabilityBound_);
    const auto known = [this, question](const QStringList &offered) {
        if (question != capabilityQuestion_)
            return;
        bodyIsMarkup_ = offered.contains(QStringLiteral("body-markup"));
        hasActions_ = offered.contains(QStringLiteral("actions"));
        capabilityTimer_.stop();
        if (std::exchange(askingCapabilities_, false))
            releaseHeld();
    };
    callService(
        capabilities,
        [known](const QDBusPendingCallWatcher &finished) {
            const QDBusPendingReply<QStringList> reply = finished;
            known(reply.isError() ? QStringList() : reply.value());
        },
        // No service, or none that answers: the reports go on to whichever
        // comes, as plain text.
        [known] { known(QStringList()); });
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

    Report report;
    // By name where the service can find the icon itself, as an installed
    // application's are: a name is a few bytes on the bus and in the
    // service's memory, pixels are kilobytes for every notification. Small
    // pixels only where no name serves.
    const bool failure = isFailureName(notificationName);
    if (failure && resolves(errorIconName)) {
        report.hints.insert(QStringLiteral("image-path"), errorIconName);
    } else if ((failure || !resolves(iconName)) && iconData) {
        if (const std::optional<NotificationImage> image = icons_.image(*iconData))
            report.hints.insert(QStringLiteral("image-data"), QVariant::fromValue(*image));
    }
    report.hints.insert(QStringLiteral("urgency"), QVariant::fromValue(urgencyForPriority(priority)));
    report.hints.insert(QStringLiteral("desktop-entry"), desktopEntry);
    // 0 asks the service to keep the notification until the user closes it;
    // -1 leaves the time on screen to the service.
    report.expireTimeout = isSticky ? 0 : -1;
    report.sticky = isSticky;
    // A D-Bus string ends at its first NUL; a visible stand-in keeps the rest.
    report.summary = title;
    report.summary.replace(QChar(0), QChar(0x2400));
    report.description = description.value_or(QString());
    report.body = report.description;
    report.body.replace(QChar(0), QChar(0x2400));
    report.key = ledgerKey(clickContext, &report.offersClick);
    // A folder's summary takes the place of its last one, as a failure does.
    report.replaces = isSticky || (!report.key.isEmpty() && !report.offersClick);

    // Posted before anyone asked (no registration): asked now, so that this
    // report too goes out as the service can show it.
    if (!askingCapabilities_ && capabilityQuestion_ == 0)
        askCapabilities();
    if (askingCapabilities_)
        hold(std::move(report));
    else
        send(report);
}

void DBusDesktopNotifier::withdrawNotification(const QVariant &clickContext)
{
    bool offersClick = false;
    const QString key = ledgerKey(clickContext, &offersClick);
    if (key.isEmpty())
        return;
    held_.erase(
        std::remove_if(held_.begin(), held_.end(), [&](const Report &waiting) { return waiting.key == key; }),
        held_.end());
    if (const uint id = ledger_.withdraw(key); id != 0 && bus_.isConnected())
        closeNotification(id);
}

void DBusDesktopNotifier::hold(Report report)
{
    if (!report.key.isEmpty()) {
        const auto earlier = std::find_if(held_.begin(), held_.end(),
                                          [&](const Report &waiting) { return waiting.key == report.key; });
        if (earlier != held_.end())
            held_.erase(earlier);
    }
    held_.push_back(std::move(report));
}

void DBusDesktopNotifier::releaseHeld()
{
    std::deque<Report> waiting;
    waiting.swap(held_);
    for (const Report &report : waiting)
        send(report);
}

void DBusDesktopNotifier::send(const Report &report)
{
    QDBusMessage notify = QDBusMessage::createMethodCall(notificationsService, notificationsPath,
                                                         notificationsInterface, QStringLiteral("Notify"));
    const QString body = bodyIsMarkup_ ? report.body.toHtmlEscaped() : report.body;

    // A report about a source takes the place of that source's last one: a
    // failure replaces it, so a file saved broken ten times shows once; any
    // other report closes it, so a failure goes once the file compiles.
    if (report.key.isEmpty()) {
        notify << applicationName_ << 0u << iconName << report.summary << body << QStringList()
               << report.hints << report.expireTimeout;
        callService(notify, [](const QDBusPendingCallWatcher &) {});
        return;
    }
    const NotificationLedger::Posting posting = ledger_.post(report.key, report.replaces, report.description);
    if (posting.closeId != 0)
        closeNotification(posting.closeId);
    const QStringList actions = hasActions_ && report.offersClick
                                    ? QStringList{openAction, QStringLiteral("Open in Editor")}
                                    : QStringList();
    notify << applicationName_ << posting.replacesId << iconName << report.summary << body << actions
           << report.hints << report.expireTimeout;
    callService(
        notify,
        [this, ticket = posting.ticket](const QDBusPendingCallWatcher &finished) {
            const QDBusPendingReply<uint> reply = finished;
            answered(ticket, reply.isError() ? std::nullopt : std::optional<uint>(reply.value()));
        },
        [this, ticket = posting.ticket] { answered(ticket, std::nullopt); });
}

void DBusDesktopNotifier::answered(const NotificationLedger::Ticket &ticket, std::optional<uint> id)
{
    // The bus hands a call's answer over after signals that came behind it,
    // so a quick click can come before the id it is about.
    const NotificationLedger::Answer answer = ledger_.answered(ticket, id);
    if (answer.closeId != 0)
        closeNotification(answer.closeId);
    for (const NotificationLedger::Click &click : answer.clicks)
        if (clickHandler_ && opensSource(click.source))
            clickHandler_(QVariant(click.source), click.description);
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
    ledger_.closed(id);
}

void DBusDesktopNotifier::actionInvoked(uint id, const QString &actionKey)
{
    // Only what was offered is taken: a service without actions has no
    // click to tell of.
    if (!hasActions_ || actionKey != openAction || !clickHandler_)
        return;
    if (const std::optional<NotificationLedger::Click> click = ledger_.clicked(id);
        click && opensSource(click->source))
        clickHandler_(QVariant(click->source), click->description);
}

void DBusDesktopNotifier::forgetShown()
{
    ledger_.forget();
}

void DBusDesktopNotifier::callService(const QDBusMessage &call,
                                      const std::function<void(const QDBusPendingCallWatcher &)> &answered,
                                      const std::function<void()> &failed)
{
    auto *watcher =
        new QDBusPendingCallWatcher(bus_.asyncCall(call, int(replyTimeout_.count())), &pendingReplies_);
    const quint64 sequence = ++calls_;
    pendingCalls_.insert(sequence);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &pendingReplies_,
                     [this, sequence, answered, failed](QDBusPendingCallWatcher *finished) {
                         pendingCalls_.erase(sequence);
                         if (finished->isError()) {
                             const QDBusError error = finished->error();
                             callEnded(sequence, &error);
                             if (failed)
                                 failed();
                         } else {
                             callEnded(sequence, nullptr);
                             answered(*finished);
                         }
                         // The call's message, its reply and the watcher go now,
                         // not when the notifier does.
                         finished->deleteLater();
                     });
}

void DBusDesktopNotifier::callEnded(quint64 sequence, const QDBusError *error)
{
    if (!error) {
        lastAnswered_ = std::max(lastAnswered_, sequence);
        if (timedOut_ && sequence > *timedOut_)
            timedOut_.reset();
        if (std::exchange(saidUnavailable_, false)) {
            toldUnavailable_ = false;
            if (reporter_)
                reporter_->report(QStringLiteral("Desktop notifications are shown again."));
        }
        return;
    }
    if (!isSilence(*error)) {
        tellUnavailable(describeReplyError(*error));
    } else if (lastAnswered_ < sequence) {
        // A busy service answers the later calls after all: only once none
        // of them has is it silent.
        timedOut_ = std::max(timedOut_.value_or(0), sequence);
    }
    if (timedOut_ && (pendingCalls_.empty() || *pendingCalls_.rbegin() < *timedOut_)) {
        timedOut_.reset();
        tellUnavailable(describeReplyError(QDBusError(QDBusError::NoReply, QString())));
    }
}

void DBusDesktopNotifier::setIconResolver(IconResolver resolver)
{
    iconResolver_ = std::move(resolver);
    resolvedIcons_.clear();
}

bool DBusDesktopNotifier::resolves(const QString &iconName)
{
    auto found = resolvedIcons_.find(iconName);
    if (found == resolvedIcons_.end())
        found = resolvedIcons_.insert(iconName, iconResolver_ && iconResolver_(iconName));
    return *found;
}

bool DBusDesktopNotifier::iconIsInstalled(const QString &iconName)
{
    // The theme is only read with a GUI application object there.
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()) && QIcon::hasThemeIcon(iconName))
        return true;
    // Every service falls back on the hicolor theme, where an install puts
    // the application's own icon.
    for (const QString &place :
         {QStringLiteral("scalable/apps/%1.svg"), QStringLiteral("48x48/apps/%1.png"),
          QStringLiteral("64x64/apps/%1.png"), QStringLiteral("256x256/apps/%1.png")}) {
        if (!QStandardPaths::locate(QStandardPaths::GenericDataLocation,
                                    QStringLiteral("icons/hicolor/") + place.arg(iconName))
                 .isEmpty())
            return true;
    }
    return false;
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
    saidUnavailable_ = true;
    if (reporter_)
        reporter_->report(QStringLiteral("Desktop notifications will not be shown: %1. The log window still "
                                         "lists every result.")
                              .arg(why));
}

#include "DBusDesktopNotifier.moc"
