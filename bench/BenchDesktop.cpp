/*
 * Builds a private desktop out of child processes: a D-Bus session bus, an Xvfb display, the dunst
 * notification daemon and a dbus-monitor that writes the notification traffic to a file. The order
 * in start() matters, because launch() hands the bus address and display number found so far to
 * the programs started after them. The figures then count texts in the monitor's file and read the
 * daemon's resident memory from /proc. A step that fails goes through fail(), which stops whatever
 * is already running.
 */
#include "BenchDesktop.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace bench {

namespace {

// Bounds each wait separately, not start() as a whole.
constexpr int readyMs = 30000;

// No <servicedir>: nothing the machine has is started behind the figure's back.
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
  </policy>
</busconfig>
)";

// As a desktop keeps them: a failure stays, the others go after a while.
const char dunstConfig[] = R"([global]
    monitor = 0
    follow = none
    idle_threshold = 0
    browser = /bin/false
    dmenu = /bin/false

[urgency_normal]
    timeout = 10

[urgency_critical]
    timeout = 0
)";

bool writeText(const QString &path, const QByteArray &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

// Waits for a child to print its first whole line, which may arrive in pieces. It gives up when
// the time is over or the child has ended.
QByteArray firstLine(QProcess &process)
{
    const QDeadlineTimer deadline(readyMs);
    QByteArray output;
    while (!output.contains('\n') && !deadline.hasExpired() && process.state() == QProcess::Running) {
        // At least 1 ms, so that a deadline passing between the loop's test and this call still
        // gives a valid timeout; a negative one would wait without end.
        process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        output += process.readAllStandardOutput();
    }
    // Without a newline indexOf() gives -1 and left() then yields nothing, so half a line counts
    // as no answer and the callers see an empty result.
    return output.left(output.indexOf('\n')).trimmed();
}

// Asks with SIGTERM, and after 10 seconds forces the end with SIGKILL. The pointer is null
// afterwards, so a second call does nothing.
void stopProcess(std::unique_ptr<QProcess> &process)
{
    if (!process)
        return;
    const qint64 pid = process->processId();
    // The pid must be positive: kill() with 0 would signal this program's own process group.
    if (pid > 0 && process->state() != QProcess::NotRunning) {
        ::kill(pid_t(pid), SIGTERM);
        if (!process->waitForFinished(10000)) {
            ::kill(pid_t(pid), SIGKILL);
            process->waitForFinished(10000);
        }
    }
    process.reset();
}

} // namespace

// Resident memory as the kernel reports it, or -1 when the process is gone or has no such line, as
// a zombie has none.
long residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (pid <= 0 || !status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // From "VmRSS:    5120 kB", mid(6) drops the label, trimming leaves "5120 kB", and the
        // part before the space becomes 5120.
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

BenchDesktop::~BenchDesktop()
{
    stop();
}

// Starts a program from PATH inside the private desktop, as far as that is up. Null means that it
// was not found or did not start; the caller owns the process otherwise.
std::unique_ptr<QProcess> BenchDesktop::launch(const QString &program, const QStringList &arguments)
{
    const QString path = QStandardPaths::findExecutable(program);
    if (path.isEmpty())
        return nullptr;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Without this a program that prefers Wayland would show on the user's own desktop and not on
    // Xvfb.
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    if (!display_.isEmpty())
        environment.insert(QStringLiteral("DISPLAY"), display_);
    if (!busAddress_.isEmpty())
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress_);
    // Keeps the user's own configuration out; start() puts dunst's file below this folder.
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), dir_.filePath(QStringLiteral("config")));
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment);
    // Should the figure die first, its desktop goes too.
    process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    // The modifier set above runs in the child between fork and exec, and the request for a death
    // signal outlasts the exec.
    process->start(path, arguments);
    if (!process->waitForStarted(readyMs))
        return nullptr;
    return process;
}

// Returns true once the daemon answers and the monitor records. On false, error_ holds the reason
// and nothing started here is left running.
bool BenchDesktop::start()
{
    if (!dir_.isValid())
        return fail(QStringLiteral("no temporary folder"));
    const QString busConfigPath = dir_.filePath(QStringLiteral("bus.conf"));
    if (!writeText(busConfigPath, QString::fromLatin1(busConfig).arg(dir_.path()).toUtf8()))
        return fail(QStringLiteral("the bus configuration could not be written"));
    // Staying in the foreground keeps the daemon the direct child that stopProcess() can signal;
    // the printed address is what firstLine() reads below.
    bus_ = launch(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--config-file=") + busConfigPath, QStringLiteral("--nofork"),
                   QStringLiteral("--print-address")});
    if (!bus_)
        return fail(QStringLiteral("dbus-daemon did not start (Debian package dbus-daemon)"));
    busAddress_ = QString::fromUtf8(firstLine(*bus_));
    if (busAddress_.isEmpty())
        return fail(QStringLiteral("dbus-daemon gave no address"));

    // With -displayfd 1 the server picks a free display number itself and prints it to standard
    // output, so it does not collide with a display already in use.
    xserver_ = launch(QStringLiteral("Xvfb"),
                      {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                       QStringLiteral("0"), QStringLiteral("1280x1024x24"), QStringLiteral("-nolisten"),
                       QStringLiteral("tcp"), QStringLiteral("-noreset")});
    if (!xserver_)
        return fail(QStringLiteral("Xvfb did not start (Debian package xvfb)"));
    const QByteArray number = firstLine(*xserver_);
    if (number.isEmpty())
        return fail(QStringLiteral("Xvfb gave no display number"));
    // A printed "99" becomes ":99", which launch() passes on as DISPLAY from here on.
    display_ = QLatin1Char(':') + QString::fromLatin1(number);

    QDir(dir_.path()).mkpath(QStringLiteral("config/dunst"));
    const QString dunstConfigPath = dir_.filePath(QStringLiteral("config/dunst/dunstrc"));
    if (!writeText(dunstConfigPath, dunstConfig))
        return fail(QStringLiteral("the dunst configuration could not be written"));
    daemon_ = launch(QStringLiteral("dunst"), {QStringLiteral("-config"), dunstConfigPath});
    if (!daemon_)
        return fail(QStringLiteral("dunst did not start (Debian package dunst)"));

    const QString monitorPath = dir_.filePath(QStringLiteral("monitor.txt"));
    // Not started through launch(), since its output must be directed to the file before it
    // starts. It gets the bus address as an argument and needs no display.
    monitor_ = std::make_unique<QProcess>();
    monitor_->setStandardOutputFile(monitorPath);
    monitor_->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    const QString program = QStandardPaths::findExecutable(QStringLiteral("dbus-monitor"));
    monitor_->start(program, {QStringLiteral("--address"), busAddress_,
                              QStringLiteral("interface='org.freedesktop.Notifications'")});
    if (program.isEmpty() || !monitor_->waitForStarted(readyMs))
        return fail(QStringLiteral("dbus-monitor did not start (Debian package dbus-bin)"));
    // The daemon owns its name, and the monitor records, once a question
    // asked now is answered and shows in the monitor's file.
    const QDeadlineTimer deadline(readyMs);
    // Asks afresh about every 50 ms, with a new process each time, because the daemon may need a
    // while to take its name on the bus.
    while (!deadline.hasExpired()) {
        QProcess probe;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress_);
        probe.setProcessEnvironment(environment);
        probe.start(QStandardPaths::findExecutable(QStringLiteral("dbus-send")),
                    {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                     QStringLiteral("--dest=org.freedesktop.Notifications"),
                     QStringLiteral("/org/freedesktop/Notifications"),
                     QStringLiteral("org.freedesktop.Notifications.GetServerInformation")});
        probe.waitForFinished(readyMs);
        // Both halves are needed: the exit code speaks for the daemon's reply, and the probe's own
        // call showing up in the file speaks for the monitor.
        if (probe.exitCode() == 0 && notificationsHolding(QStringLiteral("member=GetServerInformation")) > 0)
            return true;
        ::usleep(50000);
    }
    return fail(QStringLiteral("dunst did not answer on the private bus"));
}

// Counts occurrences of the text in all that was recorded since the start, so a message holding it
// twice adds 2. To count what one step caused, compare the numbers before and after it. A file
// that cannot be opened counts as 0.
int BenchDesktop::notificationsHolding(const QString &text) const
{
    QFile output(dir_.filePath(QStringLiteral("monitor.txt")));
    return output.open(QIODevice::ReadOnly) ? int(output.readAll().count(text.toUtf8())) : 0;
}

long BenchDesktop::daemonResidentKiB() const
{
    return daemon_ ? residentKiB(daemon_->processId()) : -1;
}

// The monitor and the daemon go before the bus and the display they are connected to. Clearing the
// two addresses keeps a later launch() from handing out dead ones. Calling it again is harmless,
// as the destructor does after an explicit stop.
void BenchDesktop::stop()
{
    stopProcess(monitor_);
    stopProcess(daemon_);
    stopProcess(bus_);
    stopProcess(xserver_);
    display_.clear();
    busAddress_.clear();
}

// Returns false so that start() can report, clean up and leave in one statement; stop() does not
// touch error_, so the reason stays readable.
bool BenchDesktop::fail(const QString &why)
{
    error_ = why;
    stop();
    return false;
}

} // namespace bench
