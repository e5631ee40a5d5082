#include "launch/ApplicationMain.h"

#include "desktop/DBusSingleInstance.h"
#include "launch/TorvaneApplication.h"
#include "platform/desktop/LockFileSingleInstance.h"
#include "platform/desktop/StderrConsoleLog.h"
#include "platform/store/SettingsUserDefaults.h"

#include <QApplication>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <optional>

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

void setApplicationNames()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Torvane"));
    QCoreApplication::setApplicationName(QStringLiteral("Torvane"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TORVANE_VERSION));
}

void print(FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

// What the command line asks for: folders to add, or a status to end with
// at once (after --help, --version, or a mistake).
struct CommandLine {
    std::optional<int> exitStatus;
    QStringList folders;
};

// Read before any window or bus is opened, so that --help and --version work
// without a desktop. Qt's own options (-platform, -display, -style, …) are
// accepted and left to QApplication.
CommandLine readCommandLine(int argc, char **argv)
{
    int coreArgc = argc;
    QCoreApplication core(coreArgc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Keeps the CoffeeScript sources in the listed folders compiled while you edit them."));
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the version and exit."));
    parser.addOption(help);
    parser.addOption(version);
    for (const char *name : {"platform", "platformpluginpath", "platformtheme", "plugin", "display",
                             "geometry", "qwindowgeometry", "qwindowicon", "qwindowtitle", "title", "style",
                             "stylesheet", "session", "name"}) {
        QCommandLineOption qtOption(QString::fromLatin1(name), QString(), QStringLiteral("value"));
        qtOption.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(qtOption);
    }
    for (const char *name : {"reverse", "widgetcount", "nograb", "dograb", "sync"}) {
        QCommandLineOption qtFlag(QString::fromLatin1(name));
        qtFlag.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(qtFlag);
    }
    parser.addPositionalArgument(
        QStringLiteral("folder"),
        QStringLiteral("A folder to add to the list, as Add Folder does. With Torvane already running, the "
                       "folders are added there."),
        QStringLiteral("[folder…]"));

    if (!parser.parse(QCoreApplication::arguments())) {
        print(stderr, QStringLiteral("torvane: %1\n\n%2").arg(parser.errorText(), parser.helpText()));
        return {2, {}};
    }
    if (parser.isSet(help)) {
        print(stdout, parser.helpText());
        return {0, {}};
    }
    if (parser.isSet(version)) {
        print(stdout, QStringLiteral("Torvane %1\n").arg(QCoreApplication::applicationVersion()));
        return {0, {}};
    }
    CommandLine result;
    QStringList notFolders;
    for (const QString &argument : parser.positionalArguments()) {
        const QFileInfo folder(argument);
        if (folder.isDir())
            result.folders.append(QDir::cleanPath(folder.absoluteFilePath()));
        else
            notFolders.append(argument);
    }
    if (!notFolders.isEmpty()) {
        for (const QString &path : notFolders) {
            print(stderr, QFileInfo::exists(path)
                              ? QStringLiteral("torvane: %1 is not a folder. Name the folder that holds the "
                                               "sources.\n")
                                    .arg(path)
                              : QStringLiteral("torvane: %1 does not exist. Check the path.\n").arg(path));
        }
        print(stderr, QStringLiteral("Nothing was added.\n"));
        return {1, {}};
    }
    return result;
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

    setApplicationNames();
    const CommandLine commandLine = readCommandLine(argc, argv);
    if (commandLine.exitStatus)
        return *commandLine.exitStatus;

    QApplication application(argc, argv);
    // The icon lives in a static library, which the linker would otherwise drop.
    Q_INIT_RESOURCE(app);
    setApplicationNames();
    QApplication::setApplicationDisplayName(QStringLiteral("Torvane"));
    QApplication::setDesktopFileName(QStringLiteral("torvane"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/torvane.png")));
    // Compiling goes on with every window closed; Quit ends it.
    QApplication::setQuitOnLastWindowClosed(false);

    StderrConsoleLog console;
    const std::unique_ptr<SingleInstance> instance = sessionInstance(console);
    switch (instance->claim(commandLine.folders)) {
    case SingleInstance::Claim::First:
        break;
    case SingleInstance::Claim::HandedOver:
        return 0;
    case SingleInstance::Claim::NotReached:
        // Only bringing a window back may fail quietly; folders asked for
        // and not added are an error.
        console.log(instance->error());
        return commandLine.folders.isEmpty() ? 0 : 1;
    }

    TorvaneApplication torvane;
    instance->setHandler([&torvane](const QStringList &folders) {
        torvane.presentMainWindow();
        torvane.addFolders(folders);
    });
    torvane.addFolders(commandLine.folders);
    std::unique_ptr<QSocketNotifier> signalNotifier;
    quitOnSignals(torvane, signalNotifier);
    torvane.start();
    return application.exec();
}
