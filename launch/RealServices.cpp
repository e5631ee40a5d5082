#include "launch/RealServices.h"

#include "platform/watch/InotifyFolderEventSource.h"

RealServices::RealServices(const Replacements &replacements)
    : console_(replacements.console ? replacements.console : &stderrConsole_),
      beeper_(replacements.beeper ? replacements.beeper : &qtBeeper_),
      reports_(replacements.notifier, &images_, beeper_, console_), reporter_(console_, &reports_)
{
    if (replacements.settingsFile.isEmpty())
        defaults_.emplace();
    else
        defaults_.emplace(replacements.settingsFile);
    reports_.setDefaults(&*defaults_);
    DesktopNotifier *notifier = replacements.notifier;
    if (!notifier) {
        notifier = &dbusNotifier_.emplace(&reporter_, QDBusConnection::sessionBus(),
                                          QString::fromLatin1(DBusDesktopNotifier::defaultRegistrationPath),
                                          DBusDesktopNotifier::sessionBusReconnect());
        reports_.setNotifier(notifier);
    }
    compilers_.emplace(*defaults_, reports_);
    processes_.setLog([this](const QString &line) { reports_.log(line); });
    services_ = Services{&*defaults_, &processes_, &files_,    &images_,  notifier,
                         console_,    beeper_,     &reporter_, &reports_, &*compilers_};
}

std::function<std::unique_ptr<FolderEventSource>()> RealServices::eventSourceFactory()
{
    return
        [this] { return std::unique_ptr<FolderEventSource>(InotifyFolderEventSource::create(&reporter_)); };
}
