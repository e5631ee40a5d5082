#include "bench/BenchApp.h"

#include "platform/InotifyFolderEventSource.h"

#include <QDir>
#include <QMimeData>
#include <QStandardPaths>
#include <QUrl>

BenchApp::BenchApp()
    : previousDirectory_(QDir::currentPath()), defaults_(storage_.filePath(QStringLiteral("Torvane.conf")))
{
    QDir::setCurrent(workingDirectory_.path());
    controller_ = std::make_unique<TimedAppDelegate>(services(), nullptr, [this] {
        return std::unique_ptr<FolderEventSource>(InotifyFolderEventSource::create(&console_));
    });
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

Services BenchApp::services()
{
    return Services{&defaults_, &processes_, &files_, &images_, &notifier_, &console_, &beeper_};
}

bool BenchApp::useRealCompiler()
{
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    const QString coffee = QStandardPaths::findExecutable(QStringLiteral("coffee"));
    if (node.isEmpty() || coffee.isEmpty())
        return false;
    defaults_.setString(QStringLiteral("node"), node);
    defaults_.setString(QStringLiteral("coffee"), coffee);
    return true;
}

void BenchApp::forgetCompiler()
{
    defaults_.removeObjectForKey(QStringLiteral("node"));
}

bool BenchApp::addFolders(const QStringList &folders)
{
    QMimeData drag;
    QList<QUrl> urls;
    for (const QString &folder : folders)
        urls.append(QUrl::fromLocalFile(folder));
    drag.setUrls(urls);
    return controller_->acceptDrop(nullptr, &drag, int(paths_.content().size()), DropOperation::Above);
}

InotifyFolderEventSource *BenchApp::source() const
{
    return dynamic_cast<InotifyFolderEventSource *>(controller_->eventSource());
}

int BenchApp::deliveriesFor(const QString &path) const
{
    int count = 0;
    for (const Delivery &delivery : deliveries_)
        count += delivery.path == path;
    return count;
}
