/*
 * Runs the application's controller on real services for measurements, in a temporary working
 * directory and with its own settings file. The constructor launches the controller, addFolders()
 * feeds it a drop, and settle() serves the event loop until the compiles end. Change events land
 * in deliveries_ with their times, for the figures to read.
 */
#include "BenchApp.h"
#include "compile/Watcher.h"
#include <QCoreApplication>
#include <QEventLoop>

#include "platform/watch/InotifyFolderEventSource.h"
#include "support/TestServices.h"

#include <QDir>
#include <QMimeData>
#include <QUrl>

BenchApp::BenchApp()
    : previousDirectory_(QDir::currentPath()),
      real_(RealServices::Replacements{storage_.filePath(QStringLiteral("Torvane.conf")), &notifier_,
                                       &console_, &beeper_})
{
    // The old directory was saved in the initialiser list, before this change. List and observer
    // are set before launch, so that nothing delivered during launch is missed.
    QDir::setCurrent(workingDirectory_.path());
    controller_ = std::make_unique<TimedAppDelegate>(services(), nullptr, real_.eventSourceFactory());
    controller_->setPaths(&paths_);
    controller_->setObserver([this](const QString &path, double atMs) {
        deliveries_.push_back({path, atMs});
    });
    controller_->applicationDidFinishLaunching();
}

BenchApp::~BenchApp()
{
    // The records go before the controller that reaches them.
    paths_.removeObjects(paths_.content());
    controller_.reset();
    QDir::setCurrent(previousDirectory_);
}

bool BenchApp::useRealCompiler()
{
    return TestServices::useRealCompiler(real_.defaults());
}

void BenchApp::forgetCompiler()
{
    // A missing tool would leave every source due, to be compiled once the
    // tool is set; a program that does nothing ends each run at once, and
    // the sources' dates are kept.
    real_.defaults().setString(DefaultsKey::node, QStringLiteral("/bin/true"));
    real_.defaults().setString(DefaultsKey::coffee, QStringLiteral("/bin/true"));
}

bool BenchApp::addFolders(const QStringList &folders)
{
    QMimeData drag;
    QList<QUrl> urls;
    for (const QString &folder : folders)
        urls.append(QUrl::fromLocalFile(folder));
    drag.setUrls(urls);
    // Dropping above the row after the last one appends: with 2 folders listed, the index is 2.
    const bool accepted =
        controller_->acceptDrop(nullptr, &drag, int(paths_.content().size()), DropOperation::Above);
    bench::settle(paths_);
    return accepted;
}

void bench::settle(const Watcher &record)
{
    // Compiles progress through this thread's event loop, so sleeping here would stall them; each
    // round serves events for at most 20 ms or so.
    while (record.isCompiling())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

void bench::settle(const WatcherListController &paths)
{
    for (const Watcher *record : paths.content())
        settle(*record);
}

InotifyFolderEventSource *BenchApp::source() const
{
    // Null when the controller runs on another kind of event source, or has none.
    return dynamic_cast<InotifyFolderEventSource *>(controller_->eventSource());
}

int BenchApp::deliveriesFor(const QString &path) const
{
    int count = 0;
    for (const Delivery &delivery : deliveries_)
        count += delivery.path == path;
    return count;
}
