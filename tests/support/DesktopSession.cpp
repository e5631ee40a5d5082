/*
 * Builds a throwaway desktop from child processes and takes it down again. start() brings up the
 * bus, then the X display, then the notification daemon, which is a client of both. The steps
 * leave what they learn in busAddress_ and display_, and environment() turns those into the
 * variables later children get. A step that goes wrong returns through fail(), which keeps the
 * message and stops everything. startMonitor() and runTool() add programs to a session already
 * running, and notifyCalls() picks the finished calls out of what the monitor recorded.
 */
#include "support/DesktopSession.h"

#include <QProcess>
#include <QRegularExpression>

#include "support/Waiting.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QUuid>

#include <csignal>
#include <sys/prctl.h>

namespace {

// Bounds each single wait, not the whole start: with all parts, three launches, two first lines
// and one bus name may take 30 s each, 180 s together.
constexpr int readyTimeoutMs = 30000;

// No <servicedir>: a call to a name nobody owns must fail, not start the
// machine's own daemon for it behind the test's back.
const char busConfig[] = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>%2
</busconfig>
)";

// A failure stays and the others go after the time asked for, nothing
// reaches out to a browser or a sound player, and a click on a notification
// invokes its default action, as most desktops' notification services do.
const char dunstConfig[] = R"([global]
    mouse_left_click = do_action, close_current
    monitor = 0
    follow = none
    idle_threshold = 0
    show_indicators = no
    browser = /bin/false
    dmenu = /bin/false

[urgency_low]
    timeout = %1

[urgency_normal]
    timeout = %1

[urgency_critical]
    timeout = 0
)";

// True only when the whole text was taken. The file closes on return, so its buffer is flushed
// before the caller launches the program that reads it.
bool writeFile(const QString &path, const QByteArray &contents)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(contents) == contents.size();
}

} // namespace

DesktopSession::DesktopSession() = default;

// dir_ is destroyed after this body has run, so the folder outlives the processes that use it.
DesktopSession::~DesktopSession()
{
    stop();
}

bool DesktopSession::start(Parts parts)
{
    error_.clear();
    if (!dir_.isValid())
        return fail(QStringLiteral("no temporary folder for the session: %1").arg(dir_.errorString()));
    if (!startBus(parts.maxMessageBytes))
        return false;
    if (parts.display && !startDisplay())
        return false;
    if (parts.notificationDaemon) {
        if (!parts.display)
            return fail(QStringLiteral("the notification daemon needs a display"));
        if (!startNotificationDaemon(parts.shownSeconds))
            return false;
    }
    return true;
}

// Reflects what is up at the moment of the call, so the result must be fetched after the parts a
// child needs have started.
QProcessEnvironment DesktopSession::environment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.remove(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"));
    // An inherited DISPLAY would put a child's windows on the user's own screen, so without Xvfb
    // the variable goes altogether.
    if (!display_.isEmpty())
        environment.insert(QStringLiteral("DISPLAY"), display_);
    else
        environment.remove(QStringLiteral("DISPLAY"));
    if (!busAddress_.isEmpty())
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress_);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir_.filePath(QStringLiteral("runtime")));
    // The tests themselves run offscreen; a child on this desktop shows its
    // windows on the display.
    if (!display_.isEmpty())
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    return environment;
}

// A failure here ends the whole session, not just the monitor, because fail() calls stop().
bool DesktopSession::startMonitor(const QString &matchRule)
{
    if (busAddress_.isEmpty())
        return fail(QStringLiteral("no bus to monitor: start the session first"));
    const QString program = QStandardPaths::findExecutable(QStringLiteral("dbus-monitor"));
    if (program.isEmpty())
        return fail(QStringLiteral("dbus-monitor is not installed (Debian package dbus-bin)"));
    const QString outputPath = dir_.filePath(QStringLiteral("monitor.txt"));
    // Whether the monitor is recording is read from this file, so a NameLost left by an earlier
    // monitor must not be in it.
    QFile::remove(outputPath);

    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment());
    // In a file the output cannot fill up a pipe nobody reads, and monitorOutput() can read it
    // from the start each time.
    process->setStandardOutputFile(outputPath);
    process->setStandardErrorFile(dir_.filePath(QStringLiteral("monitor.err")));
    process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    process->start(program, {QStringLiteral("--address"), busAddress_, matchRule});
    if (!process->waitForStarted(readyTimeoutMs))
        return fail(QStringLiteral("dbus-monitor did not start: %1").arg(process->errorString()));
    monitor_ = std::move(process);

    // The bus hands a monitor its unique name and takes it back the moment it
    // becomes a monitor: from that NameLost on, every matching message is kept.
    const auto recording = [&] { return monitorOutput().contains("member=NameLost"); };
    // The second condition ends the wait early when the monitor has exited, instead of using up
    // the 30 s.
    waitFor([&] { return recording() || monitor_->state() != QProcess::Running; }, readyTimeoutMs);
    if (recording())
        return true;
    if (monitor_->state() != QProcess::Running)
        return fail(QStringLiteral("dbus-monitor ended at once"));
    return fail(QStringLiteral("dbus-monitor did not report that it was recording"));
}

QByteArray DesktopSession::monitorOutput() const
{
    QFile output(dir_.filePath(QStringLiteral("monitor.txt")));
    if (!output.open(QIODevice::ReadOnly))
        return {};
    return output.readAll();
}

bool DesktopSession::waitForBusName(const QString &name, int timeoutMs)
{
    if (busConnectionName_.isEmpty())
        return false;
    // Under the name startBus() registered, this gives back the connection already open rather
    // than a second one.
    QDBusConnection bus = QDBusConnection::connectToBus(busAddress_, busConnectionName_);
    if (!bus.isConnected() || !bus.interface())
        return false;
    // A failed query yields false as its value, so it counts as no owner yet and is asked again
    // until the time is up.
    return waitFor([&] { return bus.interface()->isServiceRegistered(name).value(); }, timeoutMs);
}

// The monitor and the daemon go before the bus and the display they are connected to, and the
// test's own connection is closed before its bus ends. error_ is left alone, so the reason given
// to fail() survives.
void DesktopSession::stop()
{
    stopProcess(monitor_);
    stopProcess(daemon_);
    if (!busConnectionName_.isEmpty()) {
        QDBusConnection::disconnectFromBus(busConnectionName_);
        busConnectionName_.clear();
    }
    stopProcess(bus_);
    stopProcess(xserver_);
    // With both empty, environment() and startMonitor() see that no session is running.
    display_.clear();
    busAddress_.clear();
}

std::unique_ptr<QProcess> DesktopSession::launch(const QString &program, const QStringList &arguments,
                                                 const QProcessEnvironment &environment)
{
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment);
    // Keeps error output out of the standard output, where firstLine() expects an address or a
    // display number.
    process->setProcessChannelMode(QProcess::SeparateChannels);
    // Should the test process die before it stops them, the helpers go too.
    process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    process->start(program, arguments);
    if (!process->waitForStarted(readyTimeoutMs))
        return nullptr;
    return process;
}

// Gives an empty result when no complete line came, so half an address is not taken for a whole
// one. Anything read after the newline is dropped: "7\nmore" gives "7".
QByteArray DesktopSession::firstLine(QProcess &process, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    QByteArray output;
    while (!output.contains('\n') && !deadline.hasExpired()) {
        // A child that has ended may still have unread output; only when that is gone too is there
        // nothing to wait for.
        if (process.state() != QProcess::Running && process.bytesAvailable() == 0)
            break;
        // The lower bound of 1 keeps out -1, which waitForReadyRead() takes as no limit.
        process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        output += process.readAllStandardOutput();
    }
    const qsizetype end = output.indexOf('\n');
    return end < 0 ? QByteArray() : output.left(end).trimmed();
}

bool DesktopSession::startBus(int maxMessageBytes)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (program.isEmpty())
        return fail(QStringLiteral("dbus-daemon is not installed (Debian package dbus-daemon)"));
    // environment() names this folder as XDG_RUNTIME_DIR, which must belong to its user alone,
    // hence the owner-only permissions.
    QDir(dir_.path()).mkpath(QStringLiteral("runtime"));
    QFile::setPermissions(dir_.filePath(QStringLiteral("runtime")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString configPath = dir_.filePath(QStringLiteral("bus.conf"));
    const QString limit =
        maxMessageBytes > 0
            ? QStringLiteral("\n  <limit name=\"max_message_size\">%1</limit>").arg(maxMessageBytes)
            : QString();
    // Both values go in through one arg() call, so a percent sign in the folder's path is not
    // taken for the second marker. Without a limit, %2 becomes nothing.
    if (!writeFile(configPath, QString::fromLatin1(busConfig).arg(dir_.path(), limit).toUtf8()))
        return fail(QStringLiteral("could not write the bus configuration"));

    // --nofork keeps the daemon the very process launched here, whose id stopProcess() signals.
    // The socket's name is chosen by the daemon, so its address has to be read from its output.
    bus_ = launch(program,
                  {QStringLiteral("--config-file=") + configPath, QStringLiteral("--nofork"),
                   QStringLiteral("--print-address")},
                  environment());
    if (!bus_)
        return fail(QStringLiteral("dbus-daemon did not start"));
    busAddress_ = QString::fromUtf8(firstLine(*bus_, readyTimeoutMs));
    if (busAddress_.isEmpty())
        return fail(QStringLiteral("dbus-daemon gave no address: %1")
                        .arg(QString::fromLocal8Bit(bus_->readAllStandardError())));
    // Qt keeps connections by name for the whole process, so two sessions need different ones. The
    // name is stored before connecting, which lets stop() drop the entry even if the connection
    // fails.
    busConnectionName_ = QStringLiteral("desktop-session-") + QUuid::createUuid().toString(QUuid::Id128);
    if (!QDBusConnection::connectToBus(busAddress_, busConnectionName_).isConnected())
        return fail(QStringLiteral("the private bus at %1 does not take connections").arg(busAddress_));
    return true;
}

bool DesktopSession::startDisplay()
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (program.isEmpty())
        return fail(QStringLiteral("Xvfb is not installed (Debian package xvfb)"));
    // -displayfd lets the server pick a free display number itself, so
    // parallel tests never race for one.
    xserver_ = launch(program,
                      {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                       QStringLiteral("0"), QStringLiteral("1280x1024x24"), QStringLiteral("-nolisten"),
                       QStringLiteral("tcp"), QStringLiteral("-noreset")},
                      environment());
    if (!xserver_)
        return fail(QStringLiteral("Xvfb did not start"));
    // File descriptor 1 is standard output, so the number arrives as its first line: "99" becomes
    // ":99". Empty output fails the conversion and is reported with Xvfb's own errors.
    const QByteArray number = firstLine(*xserver_, readyTimeoutMs);
    bool ok = false;
    number.toInt(&ok);
    if (!ok)
        return fail(QStringLiteral("Xvfb gave no display number: %1")
                        .arg(QString::fromLocal8Bit(xserver_->readAllStandardError())));
    display_ = QLatin1Char(':') + QString::fromLatin1(number);
    return true;
}

bool DesktopSession::startNotificationDaemon(int shownSeconds)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("dunst"));
    if (program.isEmpty())
        return fail(QStringLiteral("dunst is not installed (Debian package dunst)"));
    const QString configHome = dir_.filePath(QStringLiteral("config"));
    QDir(dir_.path()).mkpath(QStringLiteral("config/dunst"));
    const QString configPath = configHome + QStringLiteral("/dunst/dunstrc");
    // arg() fills both %1 markers, so low and normal urgency get the same time.
    if (!writeFile(configPath, QString::fromLatin1(dunstConfig).arg(shownSeconds).toUtf8()))
        return fail(QStringLiteral("could not write the dunst configuration"));

    // A copy with its own configuration folder, so that the user's dunst settings stay out.
    QProcessEnvironment environment = this->environment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
    daemon_ = launch(program, {QStringLiteral("-config"), configPath}, environment);
    if (!daemon_)
        return fail(QStringLiteral("dunst did not start"));
    // A started process is not yet a ready one: notifications can be delivered only once the name
    // is owned.
    if (!waitForBusName(QStringLiteral("org.freedesktop.Notifications"), readyTimeoutMs))
        return fail(QStringLiteral("dunst did not take the notification service's name: %1")
                        .arg(QString::fromLocal8Bit(daemon_->readAllStandardError())));
    return true;
}

// Returns false so that callers can end with it directly. The message is built before stop() runs,
// which is why it can still quote the error output of a process about to be destroyed.
bool DesktopSession::fail(const QString &why)
{
    error_ = why;
    stop();
    return false;
}

void DesktopSession::stopProcess(std::unique_ptr<QProcess> &process)
{
    if (!process)
        return;
    const qint64 pid = process->processId();
    // The check for a positive id matters: kill() with 0 would signal the test's whole process
    // group.
    if (pid > 0 && process->state() != QProcess::NotRunning) {
        ::kill(pid_t(pid), SIGTERM);
        if (!process->waitForFinished(10000)) {
            ::kill(pid_t(pid), SIGKILL);
            process->waitForFinished(10000);
        }
    }
    // The null pointer left behind makes a further call return at once.
    process.reset();
}

QStringList DesktopSession::notifyCalls(const QByteArray &monitorOutput)
{
    QStringList calls;
    // Drops an unfinished last line, then splits before each header; the lookahead leaves the
    // header's words in the message.
    const QStringList messages =
        QString::fromUtf8(monitorOutput.left(monitorOutput.lastIndexOf('\n') + 1))
            .split(QRegularExpression(QStringLiteral("\n(?=method call|method return|signal|error)")));
    for (const QString &message : messages) {
        // Exactly three spaces mark an argument of the call itself: "   int32 -1" at the end
        // matches, while a deeper "      int32 48" does not.
        static const QRegularExpression expiry(QStringLiteral("\\n {3}int32 -?\\d+$"));
        if (message.startsWith(QLatin1String("method call")) &&
            message.contains(QLatin1String("member=Notify")) && expiry.match(message).hasMatch())
            calls.append(message);
    }
    return calls;
}

QByteArray DesktopSession::runTool(const QString &program, const QStringList &arguments) const
{
    QProcess tool;
    tool.setProcessEnvironment(environment());
    tool.start(program, arguments);
    // Whatever was printed before a kill is still returned, and a program that could not start
    // gives an empty result.
    if (!tool.waitForFinished(30000)) {
        tool.kill();
        tool.waitForFinished();
    }
    return tool.readAllStandardOutput().trimmed();
}

// Unlike stopProcess(), this leaves the QProcess object to the caller, who can still read its
// output. It may wait up to 15 s.
void DesktopSession::endProcess(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(10000))
        process.kill();
    process.waitForFinished(5000);
}
