#include "platform/watch/InotifyFolderEventSource.h"

#include "platform/desktop/ProblemReporter.h"
#include "platform/files/NativePath.h"
#include "platform/watch/FileSystemKind.h"
#include "platform/watch/FolderPoller.h"

#include <QHash>
#include <QSocketNotifier>
#include <QVarLengthArray>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// How long an IN_MOVED_FROM waits for its IN_MOVED_TO before the folder counts
// as moved out. The kernel queues both within one rename, so this only covers
// a read that happened to fall between them.
constexpr int moveGraceMs = 20;
constexpr std::size_t readBufferBytes = 64 * 1024;

std::string dirnameOf(const std::string &path)
{
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string basenameOf(const std::string &path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool realPath(const std::string &path, std::string &out)
{
    char *resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return false;
    out = resolved;
    std::free(resolved);
    return true;
}

bool isDirectory(const std::string &path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

QByteArray encodedPath(const QString &given)
{
    return given.isEmpty() ? QByteArrayLiteral("/") : NativePath::toBytes(given);
}

} // namespace

std::unique_ptr<InotifyFolderEventSource> InotifyFolderEventSource::create(ProblemReporter *reporter)
{
    std::unique_ptr<InotifyFolderEventSource> source(new InotifyFolderEventSource());
    source->reporter_ = reporter;
    return source;
}

InotifyFolderEventSource::InotifyFolderEventSource()
    : pollIntervalMs_(FolderPoller::defaultIntervalMs), watches_(*this),
      batch_(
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
        settleMoves();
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
        const int error = errno;
        if (error == EMFILE) {
            // EMFILE means either the per-user instance limit or this process's
            // descriptor limit; a spare descriptor tells them apart.
            const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (probe >= 0) {
                ::close(probe);
                noteLimit(InotifyLimit::Kind::Instances);
            } else {
                noteLimit(InotifyLimit::Kind::Descriptors);
            }
        } else {
            noteLimit(InotifyLimit::Kind::Descriptors);
        }
    } else {
        notifier_ = std::make_unique<QSocketNotifier>(watches_.fd(), QSocketNotifier::Read);
        connect(notifier_.get(), &QSocketNotifier::activated, this, &InotifyFolderEventSource::onReadable);
    }
    // A disk mounted after the start (a USB drive, a network share at login)
    // raises no inotify event at all.
    mountsFd_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (mountsFd_ >= 0) {
        mountNotifier_ = std::make_unique<QSocketNotifier>(mountsFd_, QSocketNotifier::Exception);
        connect(mountNotifier_.get(), &QSocketNotifier::activated, this,
                &InotifyFolderEventSource::onMountsChanged);
    }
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
        order.push_back(watches_.addTree(path));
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
    mountNotifier_.reset();
    if (mountsFd_ >= 0)
        ::close(mountsFd_);
    mountsFd_ = -1;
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
    settleMoves();
    if (poller_)
        poller_->pollNow();
    batch_.deliver();
    return true;
}

QString InotifyFolderEventSource::describe() const
{
    if (!watching_)
        return QStringLiteral("not watching");
    QStringList modes;
    for (std::uint32_t t : order_) {
        const Tree &tree = trees_[t];
        QString mode;
        switch (tree.mode) {
        case TreeMode::Events: {
            mode = QStringLiteral("events");
            const qsizetype polled = poller_ ? poller_->folderCount(static_cast<int>(t)) : 0;
            if (polled > 0)
                mode += QStringLiteral(", %1 folders polled, %2").arg(polled).arg(pollDelay(t));
            break;
        }
        case TreeMode::Polled:
            mode = QStringLiteral("polled: %1; %2").arg(tree.pollReason, pollDelay(t));
            break;
        case TreeMode::Missing:
            mode = QStringLiteral("missing");
            break;
        }
        const QString &given = watches_.given(t);
        modes << QStringLiteral("%1 (%2)").arg(
            given.isEmpty() ? QStringLiteral("/") : NativePath::readable(given), mode);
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
    for (std::uint32_t t : order_) {
        if (watches_.given(t) != path)
            continue;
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
    return {};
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
    const int fd = watches_.fd();
    if (fd < 0)
        return false;
    if (buffer_.size() < readBufferBytes / sizeof(std::uint64_t))
        buffer_.resize(readBufferBytes / sizeof(std::uint64_t));
    char *data = reinterpret_cast<char *>(buffer_.data());
    for (int round = 0; maximumBuffers < 0 || round < maximumBuffers; ++round) {
        const ssize_t length = ::read(fd, data, readBufferBytes);
        if (length < 0) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN;
        }
        if (length == 0)
            return true;
        for (ssize_t offset = 0; offset + ssize_t(sizeof(inotify_event)) <= length;) {
            const auto *event = reinterpret_cast<const inotify_event *>(data + offset);
            handleEvent(event->wd, event->mask, event->cookie, event->len > 0 ? event->name : nullptr);
            offset += ssize_t(sizeof(inotify_event)) + event->len;
        }
    }
    return true;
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
    if (mask & WatchTree::contentEvents)
        addChange(path);
    if (!(mask & IN_ISDIR))
        return;

    if (mask & IN_MOVED_FROM) {
        if (Node *child = watches_.findChild(node, name))
            moves_.push_back({cookie, watches_.detach(child)});
        return;
    }
    if (mask & IN_DELETE) {
        if (Node *child = watches_.findChild(node, name))
            watches_.drop(child);
        return;
    }
    if (mask & IN_MOVED_TO) {
        const auto move = std::find_if(moves_.begin(), moves_.end(), [&](const PendingMove &pending) {
            return pending.cookie == cookie && pending.folder->tree == node->tree;
        });
        if (move != moves_.end()) {
            std::unique_ptr<Node> moved = std::move(move->folder);
            moves_.erase(move);
            // A rename may replace an empty folder of the same name.
            if (Node *replaced = watches_.findChild(node, name))
                watches_.drop(replaced);
            moved->name = name;
            watches_.attach(node, std::move(moved));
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
    // Reading the table is what the next change is measured against.
    char scratch[4096];
    ::lseek(mountsFd_, 0, SEEK_SET);
    while (::read(mountsFd_, scratch, sizeof scratch) > 0) {
    }
    readAll(-1);
    settleMoves();
    for (const std::uint32_t t : std::vector<std::uint32_t>(order_)) {
        switch (trees_[t].mode) {
        case TreeMode::Missing:
            resetTree(t);
            break;
        case TreeMode::Events: {
            std::string real;
            if (!realPath(encodedPath(watches_.given(t)).toStdString(), real) ||
                real != watches_.realRoot(t) ||
                watches_.addWatch(real, WatchTree::rootMask) != watches_.root(t)->wd)
                resetTree(t);
            break;
        }
        case TreeMode::Polled:
            break;
        }
    }
}

void InotifyFolderEventSource::settleMoves()
{
    // Whatever is still waiting for its other half left the tree.
    while (!moves_.empty()) {
        std::unique_ptr<Node> folder = std::move(moves_.back().folder);
        moves_.pop_back();
        watches_.drop(std::move(folder));
    }
}

void InotifyFolderEventSource::dropFolder(Node *folder)
{
    if (folder->parent || folder == watches_.root(folder->tree)) {
        watches_.drop(folder);
        return;
    }
    const auto move = std::find_if(moves_.begin(), moves_.end(), [folder](const PendingMove &pending) {
        return pending.folder.get() == folder;
    });
    if (move == moves_.end())
        return;
    std::unique_ptr<Node> moved = std::move(move->folder);
    moves_.erase(move);
    watches_.drop(std::move(moved));
}

void InotifyFolderEventSource::handleOverflow()
{
    // The kernel dropped events: nothing tells which folders changed, so every
    // listed folder is reported, and the trees are walked again for the
    // folders that came and went unseen.
    for (std::uint32_t t : order_)
        addChange(watches_.given(t));
    settleMoves();
    for (std::uint32_t t : order_) {
        const Tree &tree = trees_[t];
        if (tree.mode == TreeMode::Polled)
            continue;
        if (tree.mode == TreeMode::Missing) {
            resetTree(t);
            continue;
        }
        const std::string lookup = encodedPath(watches_.given(t)).toStdString();
        std::string real;
        if (!realPath(lookup, real) || real != watches_.realRoot(t) ||
            watches_.addWatch(real, WatchTree::rootMask) != watches_.root(t)->wd) {
            resetTree(t);
            continue;
        }
        watches_.reconcile(watches_.root(t), real);
    }
}

// ---- trees ---------------------------------------------------------------

void InotifyFolderEventSource::armTree(std::uint32_t t, bool reportFound, int attempt)
{
    Tree &tree = trees_[t];
    const QString &givenText = watches_.given(t);
    const QByteArray given = encodedPath(givenText);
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
    if (!realPath(given.toStdString(), real) || !isDirectory(real)) {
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
    if (real != "/")
        addGuards(t, dirnameOf(real));
    // The folders on the path as given count too when it goes through links.
    std::string givenParent;
    if (given != "/" && realPath(dirnameOf(given.toStdString()), givenParent) &&
        givenParent != dirnameOf(real))
        addGuards(t, givenParent);
    addLinkGuards(t, given.toStdString());
    if (reportFound)
        addChange(givenText);
    watches_.addChildren(root, real, reportFound);
}

void InotifyFolderEventSource::pollTree(std::uint32_t t, const QString &reason, bool reportFound)
{
    Tree &tree = trees_[t];
    tree.mode = TreeMode::Polled;
    tree.pollReason = reason;
    poller_->addRegion(static_cast<int>(t), encodedPath(watches_.given(t)), watches_.given(t), true,
                       reportFound);
}

void InotifyFolderEventSource::addGuards(std::uint32_t t, std::string folder)
{
    for (;;) {
        const int wd = watches_.addWatch(folder, WatchTree::ancestorMask);
        if (wd >= 0) {
            if (!watches_.hasGuard(t, wd))
                watches_.addGuard(t, wd, Role::Ancestor);
        } else if (errno == ENOSPC) {
            // Without this guard only a move of this very ancestor goes
            // unnoticed; the tree itself is still watched.
            noteLimit(InotifyLimit::Kind::Watches);
        }
        if (folder == "/" || folder == ".")
            return;
        folder = dirnameOf(folder);
    }
}

void InotifyFolderEventSource::addLinkGuards(std::uint32_t t, const std::string &given)
{
    // Walks the path as the kernel resolves it. Each link met on the way, the
    // root's own or one above it (a "current" link to a release folder), is
    // watched at its folder for its name: replacing or removing it changes
    // what the listed path names.
    std::vector<std::string> rest; // components still to resolve, last first
    const auto push = [&rest](const std::string &path) {
        std::size_t end = path.size();
        while (end > 0) {
            const std::size_t slash = path.find_last_of('/', end - 1);
            const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
            if (end > start)
                rest.push_back(path.substr(start, end - start));
            if (slash == std::string::npos)
                break;
            end = slash;
        }
    };
    push(given);
    std::string resolved = "/";
    for (int links = 0; !rest.empty() && links < 40;) {
        const std::string name = std::move(rest.back());
        rest.pop_back();
        if (name == ".")
            continue;
        if (name == "..") {
            resolved = dirnameOf(resolved);
            continue;
        }
        std::string next = resolved;
        WatchTree::appendName(next, name);
        struct stat info {};
        if (::lstat(next.c_str(), &info) != 0)
            return;
        if (!S_ISLNK(info.st_mode)) {
            resolved = std::move(next);
            continue;
        }
        addEntryGuard(t, resolved, name, WatchTree::linkMask);
        std::string target(std::size_t(PATH_MAX), '\0');
        const ssize_t length = ::readlink(next.c_str(), target.data(), target.size());
        if (length <= 0)
            return;
        target.resize(std::size_t(length));
        if (target.front() == '/')
            resolved = "/";
        push(target);
        ++links;
    }
}

bool InotifyFolderEventSource::addEntryGuard(std::uint32_t t, const std::string &folder,
                                             const std::string &name, std::uint32_t mask)
{
    const int wd = watches_.addWatch(folder, mask);
    if (wd < 0)
        return false;
    watches_.addGuard(t, wd, Role::Entry, name);
    return true;
}

bool InotifyFolderEventSource::armMissing(std::uint32_t t)
{
    trees_[t].mode = TreeMode::Missing;
    std::string path = encodedPath(watches_.given(t)).toStdString();
    // Climb to the deepest folder that exists and can be watched, and wait
    // there for the next component of the path to appear, or to change its
    // permissions when it is there but closed. A link whose target is missing
    // is waited on at both ends: it may be changed, or its target may appear.
    bool closed = false;
    for (int links = 0; path != "/" && path != "." && links < 40;) {
        const std::string parent = dirnameOf(path);
        const std::string name = basenameOf(path);
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
            std::string realParent;
            if (realPath(parent, realParent))
                addEntryGuard(t, realParent, name, WatchTree::linkMask);
            std::string target(std::size_t(PATH_MAX), '\0');
            const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
            if (length <= 0)
                return false;
            target.resize(std::size_t(length));
            path = target.front() == '/' ? target : parent + "/" + target;
            ++links;
            continue;
        }
        std::string real;
        if (!isDirectory(parent) || !realPath(parent, real)) {
            closed = closed || errno == EACCES;
            path = parent;
            continue;
        }
        if (!addEntryGuard(t, real, name, WatchTree::missingMask)) {
            if (errno == ENOSPC) {
                noteLimit(InotifyLimit::Kind::Watches);
                // Nothing can wait for the folder; polling its path notices
                // its return the same way.
                dropTree(t);
                pollTree(t, InotifyLimit::pollReason(InotifyLimit::Kind::Watches), false);
                return false;
            }
            // The parent cannot be read: wait one step further up for its
            // permissions to change.
            closed = true;
            path = parent;
            continue;
        }
        if (real != "/")
            addGuards(t, dirnameOf(real));
        std::string awaited = real;
        WatchTree::appendName(awaited, name);
        struct stat found {};
        if (::stat(awaited.c_str(), &found) != 0 && errno == EACCES) {
            // The parent can be listed but not searched: its own chmod opens
            // it, and that only its parent hears.
            closed = true;
            path = parent;
            continue;
        }
        // Only an entry that was missing a moment ago is worth a second look.
        return !closed && S_ISDIR(found.st_mode);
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
    for (std::size_t i = 0; i < moves_.size();) {
        if (moves_[i].folder->tree == t) {
            std::unique_ptr<Node> folder = std::move(moves_[i].folder);
            moves_.erase(moves_.begin() + static_cast<std::ptrdiff_t>(i));
            watches_.drop(std::move(folder));
        } else {
            ++i;
        }
    }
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
                       false, reportFound);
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
