/*
 * Chooses the caller's or its own console, beeper, notifier and settings, then builds what depends
 * on them in order: settings, notifier, compilers, and last the pointers that services() hands
 * out. Many of those lead into this object's own members, so it must outlive their users.
 */
#include "launch/RealServices.h"

#include "compile/Watcher.h"
#include "platform/watch/InotifyFolderEventSource.h"

#include <QFile>

#include <algorithm>

// Members are built in the order the header declares them, not the order here: images_, beeper_
// and console_ must stay declared before reports_, and reports_ before reporter_.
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
    if (replacements.settingsFile.isEmpty())
        warmUpCompilers();
}

void RealServices::warmUpCompilers()
{
    // A folder list restored at launch compiles at once: its compilers load
    // while the windows are built and the folders walked, instead of after.
    const std::optional<QByteArray> stored = defaults_->dataForKey(DefaultsKey::watchers);
    if (!stored || stored->isEmpty() || defaults_->boolForKey(DefaultsKey::paused))
        return;
    const std::optional<QString> node = defaults_->stringForKey(DefaultsKey::node);
    const std::optional<QString> coffee = defaults_->stringForKey(DefaultsKey::coffee);
    if (!node || !coffee || node->isEmpty() || coffee->isEmpty())
        return;
    // As many as a batch runs at once.
    int jobs = int(std::clamp<qint64>(defaults_->integerForKey(DefaultsKey::compileJobs).value_or(0), 0,
                                      Watcher::mostCompileJobs));
    // A stored -3 was clamped to 0 above, so it takes the machine's parallelism like a missing
    // value, held to at least 1. Clamping as qint64 before the cast keeps a huge stored number
    // from wrapping.
    if (jobs <= 0)
        jobs = std::clamp(processes_.parallelism(), 1, Watcher::mostCompileJobs);
    processes_.warmUp(QFile::encodeName(*node), QFile::encodeName(*coffee), jobs);
}

std::function<std::unique_ptr<FolderEventSource>()> RealServices::eventSourceFactory()
{
    // The factory captures this object, so it must not be called after it is gone. Each call hands
    // its caller a new source to own.
    return
        [this] { return std::unique_ptr<FolderEventSource>(InotifyFolderEventSource::create(&reporter_)); };
}
