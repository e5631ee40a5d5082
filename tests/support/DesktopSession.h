#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

#include <memory>

// A desktop of a test's or a benchmark's own: a private D-Bus session bus
// and, as asked, an X display (Xvfb) and a notification daemon (dunst) on it.
// Nothing the real user runs is reached, and every process started here is
// stopped by its process id in stop() or at destruction, also when the test
// failed; should the process that started them die, the kernel ends them too.
class DesktopSession {
public:
    struct Parts {
        bool display = true;
        // Needs the display.
        bool notificationDaemon = true;
        // The bus drops a connection that sends a larger message; 0 keeps
        // the daemon's own limit.
        int maxMessageBytes = 0;
        // How long the daemon shows a notification that is not critical.
        int shownSeconds = 60;
    };

    DesktopSession();
    ~DesktopSession();
    DesktopSession(const DesktopSession &) = delete;
    DesktopSession &operator=(const DesktopSession &) = delete;

    // Starts the bus, then the parts asked for, and waits until each is ready.
    // False, with error() saying what failed, when any did not come up; then
    // whatever had started is stopped again.
    bool start(Parts parts);
    bool start() { return start(Parts{}); }
    QString error() const { return error_; }

    // ":N", empty without a display.
    QString display() const { return display_; }
    // The bus's address, for QDBusConnection::connectToBus or
    // DBUS_SESSION_BUS_ADDRESS.
    QString busAddress() const { return busAddress_; }
    // The test's own environment with the session's display and bus put in (and,
    // with a display, QT_QPA_PLATFORM=xcb), for a child QProcess that should
    // live on this desktop.
    QProcessEnvironment environment() const;

    // Records every message on the bus that matches matchRule, from the moment
    // this returns true; monitorOutput() gives what was recorded so far.
    bool startMonitor(const QString &matchRule = QStringLiteral("interface='org.freedesktop.Notifications'"));
    QByteArray monitorOutput() const;
    // The Notify calls the monitor has printed in full (up to their last
    // argument, the expiry), each as the text dbus-monitor printed. The
    // monitor writes a large message in pieces, so the output may end
    // anywhere: inside the next message's header, which cut short would hang
    // on to the call before it, or inside a call's icon, whose own int32 lines
    // are indented deeper than the call's arguments and must not pass for its
    // expiry.
    static QStringList notifyCalls(const QByteArray &monitorOutput);
    // Runs program on this session's display and bus and gives its standard
    // output, trimmed; one that has not ended after 30 s is killed.
    QByteArray runTool(const QString &program, const QStringList &arguments) const;
    // Ends a program a test started: asked to end, then killed if it stays.
    static void endProcess(QProcess &process);

    // The notification daemon's process id; 0 without one.
    qint64 notificationDaemonProcessId() const { return daemon_ ? daemon_->processId() : 0; }

    // Whether name has an owner on the bus, waiting up to timeoutMs for one.
    bool waitForBusName(const QString &name, int timeoutMs);

    // Stops every process started here, newest first. Safe to call twice.
    void stop();

private:
    std::unique_ptr<QProcess> launch(const QString &program, const QStringList &arguments,
                                     const QProcessEnvironment &environment);
    // Reads the child's first line of output, waiting up to timeoutMs.
    QByteArray firstLine(QProcess &process, int timeoutMs);
    bool startBus(int maxMessageBytes);
    bool startDisplay();
    bool startNotificationDaemon(int shownSeconds);
    bool fail(const QString &why);
    static void stopProcess(std::unique_ptr<QProcess> &process);

    QTemporaryDir dir_;
    QString error_;
    QString display_;
    QString busAddress_;
    QString busConnectionName_;
    std::unique_ptr<QProcess> bus_;
    std::unique_ptr<QProcess> xserver_;
    std::unique_ptr<QProcess> daemon_;
    std::unique_ptr<QProcess> monitor_;
};
