#include "desktop/DBusSingleInstance.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QUrl>

namespace {

const QString applicationInterface = QStringLiteral("org.freedesktop.Application");

// The running instance answers at once unless it is wedged; a launch that
// waited longer would look hung itself.
constexpr int handOverTimeoutMs = 10000;

} // namespace

DBusSingleInstance::DBusSingleInstance(const QDBusConnection &bus, QObject *parent)
    : QObject(parent), bus_(bus)
{
}

DBusSingleInstance::~DBusSingleInstance()
{
    if (registered_)
        bus_.unregisterObject(QString::fromLatin1(objectPath));
}

SingleInstance::Claim DBusSingleInstance::claim(const QStringList &folders)
{
    const QString name = QString::fromLatin1(serviceName);
    const QString path = QString::fromLatin1(objectPath);
    // The object is there before the name, so that a launch that finds the
    // name taken always finds something to call.
    registered_ = bus_.registerObject(path, this, QDBusConnection::ExportScriptableSlots);
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply =
        bus_.interface()->registerService(name, QDBusConnectionInterface::DontQueueService,
                                          QDBusConnectionInterface::DontAllowReplacement);
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered)
        return Claim::First;
    if (!reply.isValid()) {
        // A bus that refuses the name keeps nobody out; this instance runs
        // rather than none.
        return Claim::First;
    }
    if (registered_) {
        bus_.unregisterObject(path);
        registered_ = false;
    }

    QDBusMessage call;
    if (folders.isEmpty()) {
        call = QDBusMessage::createMethodCall(name, path, applicationInterface, QStringLiteral("Activate"));
        call << QVariantMap();
    } else {
        QStringList uris;
        for (const QString &folder : folders)
            uris.append(QUrl::fromLocalFile(folder).toString(QUrl::FullyEncoded));
        call = QDBusMessage::createMethodCall(name, path, applicationInterface, QStringLiteral("Open"));
        call << uris << QVariantMap();
    }
    const QDBusMessage answer = bus_.call(call, QDBus::Block, handOverTimeoutMs);
    if (answer.type() == QDBusMessage::ReplyMessage)
        return Claim::HandedOver;
    error_ = QStringLiteral("Torvane is already running, but did not answer (%1). End it (its Quit, or "
                            "\"kill\" on its process) and start Torvane again.")
                 .arg(answer.errorMessage());
    return Claim::NotReached;
}

void DBusSingleInstance::Activate(const QVariantMap &platformData)
{
    Q_UNUSED(platformData);
    if (handler_)
        handler_({});
}

void DBusSingleInstance::Open(const QStringList &uris, const QVariantMap &platformData)
{
    Q_UNUSED(platformData);
    QStringList folders;
    for (const QString &uri : uris) {
        const QUrl url(uri);
        if (url.isLocalFile())
            folders.append(url.toLocalFile());
    }
    if (handler_)
        handler_(folders);
}

void DBusSingleInstance::ActivateAction(const QString &actionName, const QVariantList &parameter,
                                        const QVariantMap &platformData)
{
    // Torvane names no actions in its desktop entry; whatever is asked for,
    // the window comes back.
    Q_UNUSED(actionName);
    Q_UNUSED(parameter);
    Activate(platformData);
}
