#include "platform/watch/InotifyFolderEventSource.h"

#include "platform/desktop/ProblemReporter.h"
#include "platform/files/NativePath.h"
#include "platform/watch/FileSystemKind.h"
#include "platform/watch/FolderPoller.h"
#include "platform/watch/MountTableWatch.h"
#include "platform/watch/RootPath.h"

#include <QHash>
#include <QSocketNotifier>
#include <QVarLengthArray>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace {

// How long an IN_MOVED_FROM waits for its IN_MOVED_TO before the folder counts
// as moved out. The kernel queues both within one rename, so this only covers
// a read that happened to fall between them.
constexpr int moveGraceMs = 20;

} // namespace

std::unique_ptr<InotifyFolderEventSource> InotifyFolderEventSource::create(ProblemReporter *reporter)
{
    std::unique_ptr<InotifyFolderEventSource> source(new InotifyFolderEventSource());
    source->reporter_ = reporter;
    return source;
}

InotifyFolderEventSource::InotifyFolderEventSource()
    : pollIntervalMs_(FolderPoller::defaultIntervalMs), watches_(*this),
      guards_(watches_, [this](InotifyLimit::Kind limit) { noteLimit(limit); }), waiter_(watches_, guards_),
      moves_(watches_), batch_(
                            [this](const QString &path) {
                                if (handler_)
                                    handler_->handleFolderEvent(this, path);
                            },
                            [this] {
                                if (handler_)
                                    handler_->folderEventBatchEnded(this);
                            })
{
    moveTimer_.setSingleShot(true);
    moveTimer_.setInterval(moveGraceMs);
    connect(&moveTimer_, &QTimer::timeout, this, [this] {
        readAll(-1);
        moves_.settle();
    });
}

InotifyFolderEventSource::~InotifyFolderEventSource()
{
    stop();
}

void InotifyFolderEventSource::setHandler(FolderEventHandler *handler)
{
    handler_ = handler;
}

void InotifyFolderEventSource::setLatency(double seconds)
{
    latency_ = seconds;
    // A wait the user changed counts at once, not from the next start.
    if (watching_)
        batch_.setLatency(static_cast<int>(std::clamp(latency_ * 1000.0, 0.0, double(INT_MAX)) + 0.5));
}

bool InotifyFolderEventSource::start(const QStringList &paths)
{
    if (paths.isEmpty() || watching_)
        return false;
    return update(paths);
}

void InotifyFolderEventSource::begin()
{
    watching_ = true;
    limit_.reset();
    limitSummary_.clear();
    const double latencyMs = std::clamp(latency_ * 1000.0, 0.0, double(INT_MAX));
    batch_.setLatency(static_cast<int>(latencyMs + 0.5));

    poller_ = std::make_unique<FolderPoller>([this](const QString &path) { addChange(path); });
    poller_->setInterval(pollIntervalMs_);

    if (!watches_.open()) {
        noteLimit(InotifyLimit::ofFailedOpen(errno));
    } else {
        notifier_ = std::make_unique<QSocketNotifier>(watches_.fd(), QSocketNotifier::Read);
        connect(notifier_.get(), &QSocketNotifier::activated, this, &InotifyFolderEventSource::onReadable);
    }
    mounts_ = std::make_unique<MountTableWatch>([this] { onMountsChanged(); });
}

bool InotifyFolderEventSource::update(const QStringList &paths)
{
    if (paths.isEmpty()) {
        stop();
        return false;
    }
    if (!watching_)
        begin();

    // Each listed path takes over a tree of the same text that is watched
    // already, in list order, so a folder listed twice keeps both its trees.
    QHash<QString, std::vector<std::uint32_t>> kept;
    for (std::uint32_t t : order_)
        kept[watches_.given(t)].push_back(t);
    QHash<QString, std::size_t> taken;
    std::vector<std::uint32_t> order;
    std::vector<qsizetype> fresh; // positions in order of the trees to arm
    order.reserve(static_cast<std::size_t>(paths.size()));
    for (QString path : paths) {
        if (path.endsWith(QLatin1Char('/')))
            path.chop(1);
        std::size_t &next = taken[path];
        const auto same = kept.constFind(path);
        if (same != kept.cend() && next < same->size()) {
            order.push_back((*same)[next++]);
            continue;
        }
        fresh.push_back(static_cast<qsizetype>(order.size()));
        order.push_back(watches_.addTree(path, skipped_.value(path)));
    }
    // Trees no longer listed go before new ones are armed, so their watches do
    // not count against the limit.
    for (auto it = kept.cbegin(); it != kept.cend(); ++it) {
        for (std::size_t i = taken.value(it.key()); i < it->size(); ++i) {
            const std::uint32_t t = (*it)[i];
            dropTree(t);
            watches_.removeTree(t);
        }
    }
    order_ = std::move(order);
    std::uint32_t treeSlots = 0;
    for (std::uint32_t t : order_)
        treeSlots = std::max(treeSlots, t + 1);
    if (trees_.size() < treeSlots)
        trees_.resize(treeSlots);
    for (qsizetype position : fresh) {
        const std::uint32_t t = order_[static_cast<std::size_t>(position)];
        trees_[t] = Tree();
        armTree(t, false);
    }
    return true;
}

bool InotifyFolderEventSource::stop()
{
    if (!watching_)
        return false;
    watching_ = false;
    notifier_.reset();
    mounts_.reset();
    watches_.close();
    moves_.clear();
    trees_.clear();
    order_.clear();
    poller_.reset();
    batch_.clear();
    moveTimer_.stop();
    return true;
}

bool InotifyFolderEventSource::flushPending()
{
    if (!watching_)
        return false;
    readAll(-1);
    moves_.settle();
    // What the poller found already; a walk under way reports through the
    // next batch, so that a polled share never holds the caller.
    if (poller_)
        poller_->reportFound();
    batch_.deliver();
    return true;
}

void InotifyFolderEventSource::setSkipped(const QString &root, const SkippedFolders &skipped)
{
    const QString path = root.endsWith(QLatin1Char('/')) ? root.chopped(1) : root;
    skipped_.insert(path, skipped);
    if (!watching_)
        return;
    // What the kernel has queued belongs to the watches as they are now.
    readAll(-1);
    moves_.settle();
    for (const std::uint32_t t : order_) {
        if (watches_.given(t) != path)
            continue;
        watches_.setSkipped(t, skipped);
        if (poller_)
            poller_->setSkipped(static_cast<int>(t), skipped);
    }
}

QString InotifyFolderEventSource::describe() const
{
    if (!watching_)
        return QStringLiteral("not watching");
    QStringList modes;
    for (std::uint32_t t : order_) {
        const QString &given = watches_.given(t);
        modes << QStringLiteral("%1 (%2)").arg(
            given.isEmpty() ? QStringLiteral("/") : NativePath::readable(given), stateOf(t).summary());
    }
    QString text = QStringLiteral("%1 %2, latency %3 s, %4 inotify watches: %5")
                       .arg(order_.size())
                       .arg(order_.size() == 1 ? QStringLiteral("folder") : QStringLiteral("folders"))
                       .arg(batch_.latency() / 1000.0)
                       .arg(watches_.watchCount())
                       .arg(modes.join(QStringLiteral(", ")));
    if (!limitSummary_.isEmpty())
        text += QStringLiteral("; ") + limitSummary_;
    return text;
}

WatchState InotifyFolderEventSource::watchState(const QString &path) const
{
    if (!watching_)
        return {};
    const auto tree = std::find_if(order_.cbegin(), order_.cend(),
                                   [&](std::uint32_t t) { return watches_.given(t) == path; });
    return tree == order_.cend() ? WatchState() : stateOf(*tree);
}

WatchState InotifyFolderEventSource::stateOf(std::uint32_t t) const
{
    const Tree &tree = trees_[t];
    WatchState state;
    switch (tree.mode) {
    case TreeMode::Events:
        state.mode = WatchState::Mode::Events;
        state.polledFolders = poller_ ? poller_->folderCount(static_cast<int>(t)) : 0;
        if (state.polledFolders > 0) {
            // Only a reached limit leaves part of a watched tree to the poller.
            state.why = InotifyLimit::pollReason(limit_.value_or(InotifyLimit::Kind::Watches));
            state.delay = pollDelay(t);
        }
        break;
    case TreeMode::Polled:
        state.mode = WatchState::Mode::Polled;
        state.why = tree.pollReason;
        state.delay = pollDelay(t);
        break;
    case TreeMode::Missing:
        state.mode = WatchState::Mode::Missing;
        break;
    }
    return state;
}

QString InotifyFolderEventSource::pollDelay(std::uint32_t tree) const
{
    const double seconds = poller_ ? poller_->delayMs(static_cast<int>(tree)) / 1000.0 : 0;
    return QStringLiteral("changes seen within %1 s").arg(seconds, 0, 'g', 2);
}

qsizetype InotifyFolderEventSource::polledFolderCount() const
{
    return poller_ ? poller_->folderCount() : 0;
}

bool InotifyFolderEventSource::polledFoldersListed() const
{
    return !poller_ || poller_->listed();
}

bool InotifyFolderEventSource::hasActiveTimer() const
{
    return batch_.hasActiveTimer() || moveTimer_.isActive() || (poller_ && poller_->timerActive());
}

// ---- reading -------------------------------------------------------------

void InotifyFolderEventSource::onReadable()
{
    // Bounded so that a flood of changes cannot starve the window; the
    // notifier fires again while anything is left.
    readAll(16);
    if (!moves_.empty() && !moveTimer_.isActive())
        moveTimer_.start();
}

bool InotifyFolderEventSource::readAll(int maximumBuffers)
{
    return watches_.readEvents(maximumBuffers,
                               [this](int wd, std::uint32_t mask, std::uint32_t cookie, const char *name) {
                                   handleEvent(wd, mask, cookie, name);
                               });
}

void InotifyFolderEventSource::handleEvent(int wd, std::uint32_t mask, std::uint32_t cookie, const char *name)
{
    if (mask & IN_Q_OVERFLOW) {
        handleOverflow();
        return;
    }
    const bool named = name && name[0] != 0;
    constexpr std::uint32_t gone = WatchTree::selfEvents | IN_IGNORED | IN_UNMOUNT;
    // Guards only ever start their tree over; which trees is settled before
    // any is, since starting one over lets go of its guards.
    QVarLengthArray<std::uint32_t, 4> resets;
    if (named) {
        if (mask & (WatchTree::entryEvents | IN_ATTRIB)) {
            for (Node *node = watches_.entriesOf(wd, name); node; node = node->nextSameWatch)
                resets.append(node->tree);
        }
    } else if (mask & gone) {
        for (Node *node = watches_.ancestorsOf(wd); node; node = node->nextSameWatch)
            resets.append(node->tree);
        watches_.forEachEntry(wd, [&](Node *node) { resets.append(node->tree); });
    }
    QVarLengthArray<Node *, 4> folders;
    for (Node *node = watches_.foldersOf(wd); node; node = node->nextSameWatch)
        folders.append(node);
    for (Node *node : folders) {
        // A folder handled before this one may have reset a tree and taken
        // this one with it.
        if (watches_.isFolderRole(wd, node))
            handleFolderRole(node, mask, cookie, named ? name : nullptr);
    }
    std::sort(resets.begin(), resets.end());
    const auto last = std::unique(resets.begin(), resets.end());
    for (auto it = resets.begin(); it != last; ++it)
        resetTree(*it);
}

void InotifyFolderEventSource::handleFolderRole(Node *node, std::uint32_t mask, std::uint32_t cookie,
                                                const char *name)
{
    const bool isRoot = node == watches_.root(node->tree);
    if (!name) {
        if (isRoot && (mask & (WatchTree::selfEvents | IN_IGNORED | IN_UNMOUNT))) {
            resetTree(node->tree);
        } else if (mask & IN_IGNORED) {
            // The kernel let go of the folder (deleted, or its filesystem
            // unmounted); its contents had to go before it.
            dropFolder(node);
        } else if (isRoot && (mask & WatchTree::contentEvents)) {
            addChange(watches_.given(node->tree));
        }
        return;
    }
    // A folder moved out of the tree keeps its watch for a moment; nothing it
    // reports then belongs to the tree.
    const QString path = watches_.reportPathOf(node);
    if (path.isNull())
        return;
    // A file the tree leaves alone changes nothing anyone is told of; a
    // folder left alone coming or going is still a change of its parent.
    const bool isFolder = mask & IN_ISDIR;
    if ((mask & WatchTree::contentEvents) && (isFolder || !watches_.skips(node, name, false)))
        addChange(path);
    if (!isFolder)
        return;

    if (mask & IN_MOVED_FROM) {
        if (Node *child = watches_.findChild(node, name))
            moves_.hold(cookie, watches_.detach(child));
        return;
    }
    if (mask & IN_DELETE) {
        if (Node *child = watches_.findChild(node, name))
            watches_.drop(child);
        return;
    }
    if (mask & IN_MOVED_TO) {
        if (std::unique_ptr<Node> moved = moves_.take(cookie, node->tree)) {
            watches_.arrive(node, std::move(moved), name);
            return;
        }
    }
    // A sub-folder that could not be watched may have been opened up since.
    const bool opened = (mask & IN_ATTRIB) && !watches_.findChild(node, name);
    if ((mask & (IN_CREATE | IN_MOVED_TO)) || opened) {
        std::string fsPath = watches_.fsPathOf(node);
        const std::string childName(name);
        if (Node *existing = watches_.findChild(node, name)) {
            // Found already by the listing of a new parent, or replaced since.
            std::string childPath = fsPath;
            WatchTree::appendName(childPath, childName);
            if (watches_.addWatch(childPath, WatchTree::folderMask) == existing->wd)
                return;
            watches_.drop(existing);
        }
        watches_.addFolder(node, childName, fsPath, true);
    }
}

void InotifyFolderEventSource::onMountsChanged()
{
    readAll(-1);
    moves_.settle();
    for (const std::uint32_t t : std::vector<std::uint32_t>(order_)) {
        switch (trees_[t].mode) {
        case TreeMode::Missing:
            resetTree(t);
            break;
        case TreeMode::Events:
            if (!RootPath::stillWatched(watches_, t))
                resetTree(t);
            break;
        case TreeMode::Polled:
            break;
        }
    }
}

void InotifyFolderEventSource::dropFolder(Node *folder)
{
    if (folder->parent || folder == watches_.root(folder->tree))
        watches_.drop(folder);
    else
        moves_.drop(folder);
}

void InotifyFolderEventSource::handleOverflow()
{
    // The kernel dropped events: nothing tells which folders changed, so every
    // listed folder is reported, and the trees are walked again for the
    // folders that came and went unseen.
    for (std::uint32_t t : order_)
        addChange(watches_.given(t));
    moves_.settle();
    for (std::uint32_t t : order_) {
        const Tree &tree = trees_[t];
        if (tree.mode == TreeMode::Polled)
            continue;
        if (tree.mode == TreeMode::Missing) {
            resetTree(t);
            continue;
        }
        if (!RootPath::stillWatched(watches_, t)) {
            resetTree(t);
            continue;
        }
        std::string real = watches_.realRoot(t);
        watches_.reconcile(watches_.root(t), real);
    }
}

// ---- trees ---------------------------------------------------------------

void InotifyFolderEventSource::armTree(std::uint32_t t, bool reportFound, int attempt)
{
    Tree &tree = trees_[t];
    const QString &givenText = watches_.given(t);
    const std::string given = RootPath::encoded(givenText);
    const bool forced = std::any_of(polledPaths_.cbegin(), polledPaths_.cend(), [&](QString path) {
        if (path.endsWith(QLatin1Char('/')))
            path.chop(1);
        return path == givenText;
    });
    if (watches_.fd() < 0 || forced) {
        pollTree(t,
                 forced ? QStringLiteral("asked for")
                        : InotifyLimit::pollReason(limit_.value_or(InotifyLimit::Kind::Descriptors)),
                 reportFound);
        return;
    }
    // The folder may appear between the look and the watch that waits for
    // it; the watch is there first, so a second look settles it.
    const auto waitForFolder = [&] {
        if (armMissing(t) && attempt < 64) {
            dropTree(t);
            armTree(t, reportFound, attempt + 1);
        }
    };
    std::string real;
    if (!RootPath::realPath(given, real) || !RootPath::isDirectory(real)) {
        waitForFolder();
        return;
    }
    const QString remote = FileSystemKind::remoteName(QByteArray::fromStdString(real));
    if (!remote.isEmpty()) {
        // Another machine's saves never reach inotify.
        pollTree(t, remote, reportFound);
        return;
    }
    const int wd = watches_.addWatch(real, WatchTree::rootMask);
    if (wd < 0) {
        const int error = errno;
        if (error == ENOSPC || error == ENOMEM) {
            if (error == ENOSPC)
                noteLimit(InotifyLimit::Kind::Watches);
            pollTree(t, InotifyLimit::pollReason(InotifyLimit::Kind::Watches), reportFound);
        } else if (error == EACCES) {
            // There but closed to this user: a chmod of it is an attribute
            // change its parent hears, and no second look would help now.
            armMissing(t);
        } else {
            waitForFolder();
        }
        return;
    }
    Node *root = watches_.setRoot(t, wd, real);
    tree.mode = TreeMode::Events;
    guards_.guardRoot(t, real, given);
    if (reportFound)
        addChange(givenText);
    watches_.addChildren(root, real, reportFound);
}

void InotifyFolderEventSource::pollTree(std::uint32_t t, const QString &reason, bool reportFound)
{
    Tree &tree = trees_[t];
    tree.mode = TreeMode::Polled;
    tree.pollReason = reason;
    poller_->addRegion(static_cast<int>(t), QByteArray::fromStdString(RootPath::encoded(watches_.given(t))),
                       watches_.given(t), true, reportFound, watches_.skipped(t));
}

bool InotifyFolderEventSource::armMissing(std::uint32_t t)
{
    trees_[t].mode = TreeMode::Missing;
    switch (waiter_.wait(t)) {
    case MissingRootWaiter::Outcome::Appeared:
        return true;
    case MissingRootWaiter::Outcome::NoWatch:
        noteLimit(InotifyLimit::Kind::Watches);
        dropTree(t);
        pollTree(t, InotifyLimit::pollReason(InotifyLimit::Kind::Watches), false);
        return false;
    case MissingRootWaiter::Outcome::Waiting:
        break;
    }
    return false;
}

void InotifyFolderEventSource::resetTree(std::uint32_t t)
{
    // Rule of the watched folder itself: whatever happened to it or to a
    // folder above it is reported under its own name, and the watch starts
    // over from its path.
    if (trees_[t].mode == TreeMode::Events)
        addChange(watches_.given(t));
    dropTree(t);
    armTree(t, true);
}

void InotifyFolderEventSource::dropTree(std::uint32_t t)
{
    moves_.dropTree(t);
    watches_.dropTree(t);
    if (poller_)
        poller_->removeRegions(static_cast<int>(t));
    trees_[t].mode = TreeMode::Missing;
}

// ---- what the watch tree finds ---------------------------------------------

void InotifyFolderEventSource::folderChanged(const Node *folder)
{
    addChange(watches_.reportPathOf(folder));
}

void InotifyFolderEventSource::watchFailed(int error, const Node *parent, const std::string &name,
                                           const std::string &fsPath, bool reportFound)
{
    // A folder that vanished, turned into something else or cannot be read
    // has nothing to watch; only running out of watches leaves a folder
    // unseen, and that part is polled instead.
    if (error != ENOSPC && error != ENOMEM)
        return;
    if (error == ENOSPC)
        noteLimit(InotifyLimit::Kind::Watches);
    const QString parentPath = watches_.reportPathOf(parent);
    if (parentPath.isNull())
        return;
    const QByteArray path = QByteArray::fromStdString(fsPath);
    if (poller_->hasRegion(path))
        return;
    poller_->addRegion(static_cast<int>(parent->tree), path,
                       parentPath + QLatin1Char('/') + NativePath::toText(QByteArray::fromStdString(name)),
                       false, reportFound, watches_.skipped(parent->tree),
                       QByteArray::fromStdString(watches_.relativePathOf(parent, name)));
}

void InotifyFolderEventSource::noteLimit(InotifyLimit::Kind limit)
{
    if (limit_)
        return;
    limit_ = limit;
    const InotifyLimit::Notice notice = InotifyLimit::notice(limit, pollIntervalMs_);
    limitSummary_ = notice.summary;
    if (reporter_)
        reporter_->report(notice.text);
}

// ---- delivery ------------------------------------------------------------

void InotifyFolderEventSource::addChange(const QString &path)
{
    if (watching_)
        batch_.add(path);
}
