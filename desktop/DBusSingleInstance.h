#pragma once

#include "platform/desktop/SingleInstance.h"

#include <QDBusConnection>
#include <QObject>
#include <QVariantMap>

// One instance per session bus, the freedesktop way: the first launch owns the
// application's bus name and serves org.freedesktop.Application on it; a later
// launch calls Activate (show the window) or Open (add these folders) on
// whoever owns the name, and ends.
class DBusSingleInstance : public QObject, public SingleInstance {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")
public:
    static constexpr const char *serviceName = "org.torvane.Torvane";
    static constexpr const char *objectPath = "/org/torvane/Torvane";

    explicit DBusSingleInstance(const QDBusConnection &bus = QDBusConnection::sessionBus(),
                                QObject *parent = nullptr);
    ~DBusSingleInstance() override;

    Claim claim(const QStringList &folders) override;
    void setHandler(Handler handler) override { handler_ = std::move(handler); }
    QString error() const override { return error_; }

public slots:
    // org.freedesktop.Application, as a later launch calls it.
    Q_SCRIPTABLE void Activate(const QVariantMap &platformData);
    Q_SCRIPTABLE void Open(const QStringList &uris, const QVariantMap &platformData);
    Q_SCRIPTABLE void ActivateAction(const QString &actionName, const QVariantList &parameter,
                                     const QVariantMap &platformData);

private:
    QDBusConnection bus_;
    Handler handler_;
    QString error_;
    bool registered_ = false;
};
