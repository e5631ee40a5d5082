#include "app/ApplicationMain.h"

#include "app/TorvaneApplication.h"
#include "platform/desktop/DBusSingleInstance.h"
#include "platform/desktop/LockFileSingleInstance.h"
#include "platform/desktop/StderrConsoleLog.h"
#include "platform/store/SettingsUserDefaults.h"

#include <QApplication>
#include <QDBusConnection>
#include <QFileInfo>
#include <QIcon>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace {

int quitSignalPipe[2] = {-1, -1};

void onQuitSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(quitSignalPipe[1], &byte, 1);
    errno = saved;
}

// SIGTERM, SIGINT and SIGHUP end the application the way Quit does, so that
// the compiler it is waiting for is stopped too rather than left running.
void quitOnSignals(TorvaneApplication &torvane, std::unique_ptr<QSocketNotifier> &notifier)
{
    if (::pipe2(quitSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    notifier = std::make_unique<QSocketNotifier>(quitSignalPipe[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, &torvane, [&torvane] {
        char bytes[16];
        while (::read(quitSignalPipe[0], bytes, sizeof bytes) > 0) {
        }
        torvane.quit();
    });
    struct sigaction action {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);
}

// The session bus where there is one; else a lock beside the settings file,
// which keeps a second instance out but cannot reach the first.
std::unique_ptr<SingleInstance> sessionInstance(ConsoleLog &console)
{
    if (QDBusConnection::sessionBus().isConnected())
        return std::make_unique<DBusSingleInstance>();
    const QString settings = SettingsUserDefaults().storageLocation();
    const QString lockPath = QFileInfo(settings).absolutePath() + QStringLiteral("/Torvane.lock");
    console.log(
        QStringLiteral("There is no session bus: one Torvane at a time is kept by the lock %1 instead, "
                       "and starting Torvane again cannot bring this one's window back.")
            .arg(lockPath));
    return std::make_unique<LockFileSingleInstance>(lockPath);
}

} // namespace

int applicationMain(int argc, char **argv)
{
    // A console that nobody reads any more (a closed pipe) fails the write
    // that finds it so, and nothing else.
    std::signal(SIGPIPE, SIG_IGN);

    QApplication application(argc, argv);
    // The icon lives in a static library, which the linker would otherwise drop.
    Q_INIT_RESOURCE(app);
    QApplication::setOrganizationName(QStringLiteral("Torvane"));
    QApplication::setApplicationName(QStringLiteral("Torvane"));
    QApplication::setApplicationDisplayName(QStringLiteral("Torvane"));
    QApplication::setDesktopFileName(QStringLiteral("torvane"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/torvane.png")));
    // Compiling goes on with every window closed; Quit ends it.
    QApplication::setQuitOnLastWindowClosed(false);

    StderrConsoleLog console;
    const std::unique_ptr<SingleInstance> instance = sessionInstance(console);
    switch (instance->claim({})) {
    case SingleInstance::Claim::First:
        break;
    case SingleInstance::Claim::HandedOver:
        return 0;
    case SingleInstance::Claim::NotReached:
        console.log(instance->error());
        return 0;
    }

    TorvaneApplication torvane;
    instance->setHandler([&torvane](const QStringList &) { torvane.presentMainWindow(); });
    std::unique_ptr<QSocketNotifier> signalNotifier;
    quitOnSignals(torvane, signalNotifier);
    torvane.start();
    return application.exec();
}
