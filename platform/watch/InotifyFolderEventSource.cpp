#include "platform/watch/InotifyFolderEventSource.h"

#include "platform/desktop/ProblemReporter.h"
#include "platform/watch/FileSystemKind.h"
#include "platform/watch/FolderPoller.h"

#include <QFile>
#include <QSocketNotifier>
#include <QThread>
#include <QVarLengthArray>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace {

// A file rewritten in place raises only IN_MODIFY/IN_CLOSE_WRITE, a touch only
// IN_ATTRIB: all of them are changes of the folder. IN_MASK_ADD because the
// kernel hands out one watch per inode: without it, the second tree that
// reaches a folder would replace the first tree's mask.
constexpr std::uint32_t watchFlags = IN_ONLYDIR | IN_DONT_FOLLOW | IN_MASK_ADD;
constexpr std::uint32_t contentEvents =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO;
constexpr std::uint32_t selfEvents = IN_MOVE_SELF | IN_DELETE_SELF;
constexpr std::uint32_t folderMask = contentEvents | IN_EXCL_UNLINK | watchFlags;
constexpr std::uint32_t rootMask = folderMask | selfEvents;
constexpr std::uint32_t ancestorMask = selfEvents | watchFlags;
constexpr std::uint32_t entryEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM;
constexpr std::uint32_t missingMask = IN_CREATE | IN_MOVED_TO | selfEvents | watchFlags;
constexpr std::uint32_t linkMask = entryEvents | selfEvents | watchFlags;

// While a batch is held, how often to look whether the nested loop has ended.
constexpr int holdCheckMs = 25;
// How long an IN_MOVED_FROM waits for its IN_MOVED_TO before the folder counts
// as moved out. The kernel queues both within one rename, so this only covers
// a read that happened to fall between them.
constexpr int moveGraceMs = 20;
constexpr std::size_t readBufferBytes = 64 * 1024;

void appendComponent(std::string &path, const std::string &name)
{
    if (path.empty() || path.back() != '/')
        path += '/';
    path += name;
}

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

// The names of the real sub-folders of path; links are never followed, so a
// link to ".", to an ancestor or to /dev costs nothing.
std::vector<std::string> listFolders(const std::string &path)
{
    std::vector<std::string> names;
    DIR *dir = ::opendir(path.c_str());
    if (!dir)
        return names;
    while (dirent *entry = ::readdir(dir)) {
        const char *name = entry->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
            continue;
        bool folder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat info {};
            folder = ::fstatat(::dirfd(dir), name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
        }
        if (folder)
            names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

long long readLimit(const char *path)
{
    QFile file(QString::fromLatin1(path));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    bool ok = false;
    const long long value = file.readAll().trimmed().toLongLong(&ok);
    return ok ? value : -1;
}

struct LimitSetting {
    QString key;
    long long value = -1;
};

// Inside a user namespace the smaller per-namespace value applies; name the
// one that actually stopped us.
LimitSetting effectiveLimit(const char *globalKey, const char *globalPath, const char *userKey,
                            const char *userPath)
{
    const long long global = readLimit(globalPath);
    const long long user = readLimit(userPath);
    if (user >= 0 && (global < 0 || user < global))
        return {QString::fromLatin1(userKey), user};
    return {QString::fromLatin1(globalKey), global};
}

long long suggestedLimit(long long current, long long floor)
{
    return std::max(floor, current > 0 ? current * 2 : floor);
}

} // namespace

std::unique_ptr<InotifyFolderEventSource> InotifyFolderEventSource::create(ProblemReporter *reporter)
{
    std::unique_ptr<InotifyFolderEventSource> source(new InotifyFolderEventSource());
    source->reporter_ = reporter;
    return source;
}

InotifyFolderEventSource::InotifyFolderEventSource() : pollIntervalMs_(FolderPoller::defaultIntervalMs)
{
    latencyTimer_.setSingleShot(true);
    latencyTimer_.setTimerType(Qt::PreciseTimer);
    connect(&latencyTimer_, &QTimer::timeout, this, &InotifyFolderEventSource::onLatencyExpired);
    holdTimer_.setInterval(holdCheckMs);
    connect(&holdTimer_, &QTimer::timeout, this, [this] {
        if (QThread::currentThread()->loopLevel() <= 1)
            deliver();
    });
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
    watching_ = true;
    limit_ = Limit::None;
    limitText_.clear();
    limitSummary_.clear();
    const double latencyMs = std::clamp(latency_ * 1000.0, 0.0, double(INT_MAX));
    latencyTimer_.setInterval(static_cast<int>(latencyMs + 0.5));

    poller_ = std::make_unique<FolderPoller>([this](const QString &path) { addChange(path); });
    poller_->setInterval(pollIntervalMs_);

    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
        const int error = errno;
        if (error == EMFILE) {
            // EMFILE means either the per-user instance limit or this process's
            // descriptor limit; a spare descriptor tells them apart.
            const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (probe >= 0) {
                ::close(probe);
                noteLimit(Limit::Instances);
            } else {
                noteLimit(Limit::Descriptors);
            }
        } else {
            noteLimit(Limit::Descriptors);
        }
    } else {
        notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
        connect(notifier_.get(), &QSocketNotifier::activated, this, &InotifyFolderEventSource::onReadable);
    }

    trees_.resize(static_cast<std::size_t>(paths.size()));
    realRoots_.resize(trees_.size());
    for (qsizetype i = 0; i < paths.size(); ++i) {
        QString given = paths[i];
        if (given.endsWith(QLatin1Char('/')))
            given.chop(1);
        trees_[static_cast<std::size_t>(i)].given = given;
    }
    for (std::uint32_t t = 0; t < trees_.size(); ++t)
        armTree(t, false);
    return true;
}

bool InotifyFolderEventSource::stop()
{
    if (!watching_)
        return false;
    watching_ = false;
    ++generation_;
    notifier_.reset();
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    // Closing the instance dropped every kernel watch; every node, detached
    // ones waiting for their move included, is in exactly one chain.
    for (Node *head : std::as_const(watches_)) {
        while (head) {
            Node *next = head->nextSameWatch;
            delete head;
            head = next;
        }
    }
    watches_.clear();
    moves_.clear();
    trees_.clear();
    realRoots_.clear();
    poller_.reset();
    pending_.clear();
    pendingSet_.clear();
    held_ = false;
    latencyTimer_.stop();
    holdTimer_.stop();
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
    deliver();
    return true;
}

QString InotifyFolderEventSource::describe() const
{
    if (!watching_)
        return QStringLiteral("not watching");
    QStringList modes;
    for (std::uint32_t t = 0; t < trees_.size(); ++t) {
        const Tree &tree = trees_[t];
        QString mode;
        switch (tree.mode) {
        case TreeMode::Events: {
            mode = QStringLiteral("events");
            const qsizetype polled = poller_ ? poller_->folderCount(static_cast<int>(t)) : 0;
            if (polled > 0)
                mode += QStringLiteral(", %1 folders polled").arg(polled);
            break;
        }
        case TreeMode::Polled:
            mode = QStringLiteral("polled: ") + tree.pollReason;
            break;
        case TreeMode::Missing:
            mode = QStringLiteral("missing");
            break;
        }
        modes << QStringLiteral("%1 (%2)").arg(tree.given.isEmpty() ? QStringLiteral("/") : tree.given, mode);
    }
    QString text = QStringLiteral("%1 %2, latency %3 s, %4 inotify watches: %5")
                       .arg(trees_.size())
                       .arg(trees_.size() == 1 ? QStringLiteral("folder") : QStringLiteral("folders"))
                       .arg(latencyTimer_.interval() / 1000.0)
                       .arg(watches_.size())
                       .arg(modes.join(QStringLiteral(", ")));
    if (!limitSummary_.isEmpty())
        text += QStringLiteral("; ") + limitSummary_;
    return text;
}

qsizetype InotifyFolderEventSource::polledFolderCount() const
{
    return poller_ ? poller_->folderCount() : 0;
}

bool InotifyFolderEventSource::hasActiveTimer() const
{
    return latencyTimer_.isActive() || holdTimer_.isActive() || moveTimer_.isActive() ||
           (poller_ && poller_->timerActive());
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
    if (fd_ < 0)
        return false;
    if (buffer_.size() < readBufferBytes / sizeof(std::uint64_t))
        buffer_.resize(readBufferBytes / sizeof(std::uint64_t));
    char *data = reinterpret_cast<char *>(buffer_.data());
    for (int round = 0; maximumBuffers < 0 || round < maximumBuffers; ++round) {
        const ssize_t length = ::read(fd_, data, readBufferBytes);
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
    QVarLengthArray<Node *, 4> roles;
    for (Node *node = watches_.value(wd); node; node = node->nextSameWatch)
        roles.append(node);
    const bool named = name && name[0] != 0;
    for (Node *node : roles) {
        // A role handled before this one may have reset a tree and taken
        // this role with it.
        bool alive = false;
        for (Node *current = watches_.value(wd); current && !alive; current = current->nextSameWatch)
            alive = current == node;
        if (!alive)
            continue;
        switch (node->role) {
        case Role::Folder:
            handleFolderRole(node, mask, cookie, named ? name : nullptr);
            break;
        case Role::Ancestor:
            if (!named && (mask & (selfEvents | IN_IGNORED | IN_UNMOUNT)))
                resetTree(node->tree);
            break;
        case Role::Entry:
            if ((named && (mask & entryEvents) && node->name == name) ||
                (!named && (mask & (selfEvents | IN_IGNORED | IN_UNMOUNT))))
                resetTree(node->tree);
            break;
        }
    }
}

void InotifyFolderEventSource::handleFolderRole(Node *node, std::uint32_t mask, std::uint32_t cookie,
                                                const char *name)
{
    Tree &tree = trees_[node->tree];
    const bool isRoot = node == tree.root;
    if (!name) {
        if (isRoot && (mask & (selfEvents | IN_IGNORED | IN_UNMOUNT))) {
            resetTree(node->tree);
        } else if (mask & IN_IGNORED) {
            // The kernel let go of the folder (deleted, or its filesystem
            // unmounted); its contents had to go before it.
            dropSubtree(node);
        } else if (isRoot && (mask & contentEvents)) {
            addChange(tree.given);
        }
        return;
    }
    // A folder moved out of the tree keeps its watch for a moment; nothing it
    // reports then belongs to the tree.
    const QString path = reportPathOf(node);
    if (path.isNull())
        return;
    if (mask & contentEvents)
        addChange(path);
    if (!(mask & IN_ISDIR))
        return;

    if (mask & IN_MOVED_FROM) {
        if (Node *child = findChild(node, name)) {
            detach(child);
            moves_.push_back({cookie, child});
        }
        return;
    }
    if (mask & IN_DELETE) {
        if (Node *child = findChild(node, name))
            dropSubtree(child);
        return;
    }
    if (mask & IN_MOVED_TO) {
        const auto move = std::find_if(moves_.begin(), moves_.end(), [&](const PendingMove &pending) {
            return pending.cookie == cookie && pending.node->tree == node->tree;
        });
        if (move != moves_.end()) {
            Node *moved = move->node;
            moves_.erase(move);
            // A rename may replace an empty folder of the same name.
            if (Node *replaced = findChild(node, name))
                dropSubtree(replaced);
            moved->name = name;
            attach(node, moved);
            return;
        }
    }
    if (mask & (IN_CREATE | IN_MOVED_TO)) {
        std::string fsPath = fsPathOf(node);
        const std::string childName(name);
        if (Node *existing = findChild(node, name)) {
            // Found already by the listing of a new parent, or replaced since.
            std::string childPath = fsPath;
            appendComponent(childPath, childName);
            if (addWatch(childPath, folderMask) == existing->wd)
                return;
            dropSubtree(existing);
        }
        addFolder(node, childName, fsPath, true);
    }
}

void InotifyFolderEventSource::settleMoves()
{
    // Whatever is still waiting for its other half left the tree.
    while (!moves_.empty()) {
        Node *node = moves_.back().node;
        moves_.pop_back();
        dropSubtree(node);
    }
}

void InotifyFolderEventSource::handleOverflow()
{
    // The kernel dropped events: nothing tells which folders changed, so every
    // listed folder is reported, and the trees are walked again for the
    // folders that came and went unseen.
    for (const Tree &tree : trees_)
        addChange(tree.given);
    settleMoves();
    for (std::uint32_t t = 0; t < trees_.size(); ++t) {
        Tree &tree = trees_[t];
        if (tree.mode == TreeMode::Polled)
            continue;
        if (tree.mode == TreeMode::Missing) {
            resetTree(t);
            continue;
        }
        const std::string lookup =
            QFile::encodeName(tree.given.isEmpty() ? QStringLiteral("/") : tree.given).toStdString();
        std::string real;
        if (!realPath(lookup, real) || real != realRoots_[t] || addWatch(real, rootMask) != tree.root->wd) {
            resetTree(t);
            continue;
        }
        reconcile(tree.root, real);
    }
}

// ---- trees ---------------------------------------------------------------

void InotifyFolderEventSource::armTree(std::uint32_t t, bool reportFound, int attempt)
{
    Tree &tree = trees_[t];
    const QByteArray given = QFile::encodeName(tree.given.isEmpty() ? QStringLiteral("/") : tree.given);
    const bool forced = std::any_of(polledPaths_.cbegin(), polledPaths_.cend(), [&](QString path) {
        if (path.endsWith(QLatin1Char('/')))
            path.chop(1);
        return path == tree.given;
    });
    if (fd_ < 0 || forced) {
        tree.mode = TreeMode::Polled;
        tree.pollReason = forced ? QStringLiteral("asked for")
                                 : (limit_ == Limit::Instances ? QStringLiteral("inotify instance limit")
                                                               : QStringLiteral("no inotify instance"));
        poller_->addRegion(static_cast<int>(t), given, tree.given, true, reportFound);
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
        tree.mode = TreeMode::Polled;
        tree.pollReason = remote;
        poller_->addRegion(static_cast<int>(t), given, tree.given, true, reportFound);
        return;
    }
    const int wd = addWatch(real, rootMask);
    if (wd < 0) {
        const int error = errno;
        if (error == ENOSPC || error == ENOMEM) {
            if (error == ENOSPC)
                noteLimit(Limit::Watches);
            tree.mode = TreeMode::Polled;
            tree.pollReason = QStringLiteral("inotify watch limit");
            poller_->addRegion(static_cast<int>(t), given, tree.given, true, reportFound);
        } else {
            waitForFolder();
        }
        return;
    }
    realRoots_[t] = real;
    Node *root = new Node;
    root->wd = wd;
    root->tree = t;
    linkWatch(root);
    tree.root = root;
    tree.mode = TreeMode::Events;
    if (real != "/")
        addGuards(t, dirnameOf(real));
    // The folders on the path as given count too when it goes through links.
    std::string givenParent;
    if (given != "/" && realPath(dirnameOf(given.toStdString()), givenParent) &&
        givenParent != dirnameOf(real))
        addGuards(t, givenParent);
    // A root given as a link is watched at its target; removing or retargeting
    // the link is a change of the watched folder too.
    struct stat link {};
    std::string linkParent;
    if (::lstat(given.constData(), &link) == 0 && S_ISLNK(link.st_mode) &&
        realPath(dirnameOf(given.toStdString()), linkParent)) {
        addEntryGuard(t, linkParent, basenameOf(given.toStdString()), linkMask);
    }
    if (reportFound)
        addChange(tree.given);
    addChildren(root, real, reportFound);
}

void InotifyFolderEventSource::addGuards(std::uint32_t t, std::string folder)
{
    Tree &tree = trees_[t];
    for (;;) {
        const int wd = addWatch(folder, ancestorMask);
        if (wd >= 0) {
            const bool known = std::any_of(tree.guards.cbegin(), tree.guards.cend(),
                                           [wd](const Node *guard) { return guard->wd == wd; });
            if (!known) {
                Node *guard = new Node;
                guard->wd = wd;
                guard->tree = t;
                guard->role = Role::Ancestor;
                linkWatch(guard);
                tree.guards.push_back(guard);
            }
        } else if (errno == ENOSPC) {
            // Without this guard only a move of this very ancestor goes
            // unnoticed; the tree itself is still watched.
            noteLimit(Limit::Watches);
        }
        if (folder == "/" || folder == ".")
            return;
        folder = dirnameOf(folder);
    }
}

bool InotifyFolderEventSource::addEntryGuard(std::uint32_t t, const std::string &folder,
                                             const std::string &name, std::uint32_t mask)
{
    const int wd = addWatch(folder, mask);
    if (wd < 0)
        return false;
    Node *guard = new Node;
    guard->wd = wd;
    guard->tree = t;
    guard->role = Role::Entry;
    guard->name = name;
    linkWatch(guard);
    trees_[t].guards.push_back(guard);
    return true;
}

bool InotifyFolderEventSource::armMissing(std::uint32_t t)
{
    Tree &tree = trees_[t];
    tree.mode = TreeMode::Missing;
    const QByteArray given = QFile::encodeName(tree.given.isEmpty() ? QStringLiteral("/") : tree.given);
    std::string path = given.toStdString();
    // Climb to the deepest folder that exists and wait there for the next
    // component of the path to appear. A link whose target is missing is
    // waited on at both ends: it may be changed, or its target may appear.
    for (int links = 0; path != "/" && path != "." && links < 40;) {
        const std::string parent = dirnameOf(path);
        const std::string name = basenameOf(path);
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
            std::string realParent;
            if (realPath(parent, realParent))
                addEntryGuard(t, realParent, name, linkMask);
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
            path = parent;
            continue;
        }
        if (!addEntryGuard(t, real, name, missingMask)) {
            if (errno == ENOSPC) {
                noteLimit(Limit::Watches);
                // Nothing can wait for the folder; polling its path notices
                // its return the same way.
                dropTree(t);
                tree.mode = TreeMode::Polled;
                tree.pollReason = QStringLiteral("inotify watch limit");
                poller_->addRegion(static_cast<int>(t), given, tree.given, true, false);
            }
            return false;
        }
        if (real != "/")
            addGuards(t, dirnameOf(real));
        std::string awaited = real;
        appendComponent(awaited, name);
        return isDirectory(awaited);
    }
    return false;
}

void InotifyFolderEventSource::resetTree(std::uint32_t t)
{
    // Rule of the watched folder itself: whatever happened to it or to a
    // folder above it is reported under its own name, and the watch starts
    // over from its path.
    if (trees_[t].mode == TreeMode::Events)
        addChange(trees_[t].given);
    dropTree(t);
    armTree(t, true);
}

void InotifyFolderEventSource::dropTree(std::uint32_t t)
{
    Tree &tree = trees_[t];
    for (std::size_t i = 0; i < moves_.size();) {
        if (moves_[i].node->tree == t) {
            Node *node = moves_[i].node;
            moves_.erase(moves_.begin() + static_cast<std::ptrdiff_t>(i));
            dropSubtree(node);
        } else {
            ++i;
        }
    }
    if (tree.root)
        dropSubtree(tree.root);
    tree.root = nullptr;
    for (Node *guard : tree.guards) {
        unlinkWatch(guard);
        delete guard;
    }
    tree.guards.clear();
    if (poller_)
        poller_->removeRegions(static_cast<int>(t));
    tree.mode = TreeMode::Missing;
}

// ---- folders -------------------------------------------------------------

InotifyFolderEventSource::Node *InotifyFolderEventSource::addFolder(Node *parent, const std::string &name,
                                                                    std::string &fsPath, bool reportFound)
{
    const std::size_t base = fsPath.size();
    appendComponent(fsPath, name);
    Node *node = nullptr;
    // The watch comes first, the listing after: a file created in between is
    // either seen by the listing or raises an event, never neither.
    const int wd = addWatch(fsPath, folderMask);
    if (wd < 0) {
        noteWatchFailure(errno, parent, name, fsPath, reportFound);
    } else {
        bool loop = false;
        for (Node *other = watches_.value(wd); other && !loop; other = other->nextSameWatch)
            loop = other->role == Role::Folder && other->tree == parent->tree && isAncestor(other, parent);
        // A bind mount of an ancestor inside the tree: descending would not end.
        if (!loop) {
            node = new Node;
            node->wd = wd;
            node->tree = parent->tree;
            node->name = name;
            attach(parent, node);
            linkWatch(node);
            if (reportFound)
                addChange(reportPathOf(node));
            addChildren(node, fsPath, reportFound);
        }
    }
    fsPath.resize(base);
    return node;
}

void InotifyFolderEventSource::addChildren(Node *node, std::string &fsPath, bool reportFound)
{
    for (const std::string &name : listFolders(fsPath))
        addFolder(node, name, fsPath, reportFound);
}

void InotifyFolderEventSource::reconcile(Node *node, std::string &fsPath)
{
    const std::vector<std::string> names = listFolders(fsPath);
    std::unordered_set<std::string_view> present(names.begin(), names.end());
    std::vector<Node *> gone;
    std::unordered_map<std::string_view, Node *> children;
    for (Node *child = node->firstChild; child; child = child->nextSibling) {
        if (present.count(child->name))
            children.emplace(child->name, child);
        else
            gone.push_back(child);
    }
    bool changed = !gone.empty();
    for (Node *child : gone)
        dropSubtree(child);
    for (const std::string &name : names) {
        const auto found = children.find(name);
        if (found != children.end()) {
            Node *child = found->second;
            const std::size_t base = fsPath.size();
            appendComponent(fsPath, name);
            const bool same = addWatch(fsPath, folderMask) == child->wd;
            if (same)
                reconcile(child, fsPath);
            fsPath.resize(base);
            if (same)
                continue;
            dropSubtree(child);
        }
        changed = true;
        addFolder(node, name, fsPath, true);
    }
    if (changed)
        addChange(reportPathOf(node));
}

void InotifyFolderEventSource::noteWatchFailure(int error, Node *parent, const std::string &name,
                                                const std::string &fsPath, bool reportFound)
{
    // A folder that vanished, turned into something else or cannot be read
    // has nothing to watch; only running out of watches leaves a folder
    // unseen, and that part is polled instead.
    if (error != ENOSPC && error != ENOMEM)
        return;
    if (error == ENOSPC)
        noteLimit(Limit::Watches);
    const QString parentPath = reportPathOf(parent);
    if (parentPath.isNull())
        return;
    const QByteArray path = QByteArray::fromStdString(fsPath);
    if (poller_->hasRegion(path))
        return;
    poller_->addRegion(static_cast<int>(parent->tree), path,
                       parentPath + QLatin1Char('/') + QFile::decodeName(QByteArray::fromStdString(name)),
                       false, reportFound);
}

InotifyFolderEventSource::Node *InotifyFolderEventSource::findChild(Node *parent, const char *name) const
{
    for (Node *child = parent->firstChild; child; child = child->nextSibling) {
        if (child->name == name)
            return child;
    }
    return nullptr;
}

void InotifyFolderEventSource::attach(Node *parent, Node *child)
{
    child->parent = parent;
    child->nextSibling = parent->firstChild;
    parent->firstChild = child;
}

void InotifyFolderEventSource::detach(Node *child)
{
    Node *parent = child->parent;
    if (!parent)
        return;
    for (Node **link = &parent->firstChild; *link; link = &(*link)->nextSibling) {
        if (*link == child) {
            *link = child->nextSibling;
            break;
        }
    }
    child->parent = nullptr;
    child->nextSibling = nullptr;
}

void InotifyFolderEventSource::dropSubtree(Node *node)
{
    if (node->parent) {
        detach(node);
    } else if (node != trees_[node->tree].root) {
        std::erase_if(moves_, [node](const PendingMove &move) { return move.node == node; });
    }
    std::vector<Node *> stack{node};
    while (!stack.empty()) {
        Node *current = stack.back();
        stack.pop_back();
        for (Node *child = current->firstChild; child; child = child->nextSibling)
            stack.push_back(child);
        unlinkWatch(current);
        delete current;
    }
}

void InotifyFolderEventSource::linkWatch(Node *node)
{
    Node *&head = watches_[node->wd];
    node->nextSameWatch = head;
    head = node;
}

void InotifyFolderEventSource::unlinkWatch(Node *node)
{
    const auto found = watches_.find(node->wd);
    if (found == watches_.end())
        return;
    for (Node **link = &found.value(); *link; link = &(*link)->nextSameWatch) {
        if (*link == node) {
            *link = node->nextSameWatch;
            break;
        }
    }
    if (!found.value()) {
        // The last role is gone; other trees sharing the folder would still
        // be in the chain.
        if (fd_ >= 0)
            ::inotify_rm_watch(fd_, node->wd);
        watches_.erase(found);
    }
}

int InotifyFolderEventSource::addWatch(const std::string &fsPath, std::uint32_t mask)
{
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    return ::inotify_add_watch(fd_, fsPath.c_str(), mask);
}

void InotifyFolderEventSource::noteLimit(Limit limit)
{
    if (limit_ != Limit::None)
        return;
    limit_ = limit;
    const QString every = QStringLiteral("every %1 seconds").arg(pollIntervalMs_ / 1000.0);
    switch (limit) {
    case Limit::None:
        return;
    case Limit::Watches: {
        const LimitSetting setting =
            effectiveLimit("fs.inotify.max_user_watches", "/proc/sys/fs/inotify/max_user_watches",
                           "user.max_inotify_watches", "/proc/sys/user/max_inotify_watches");
        const QString command =
            QStringLiteral("sudo sysctl %1=%2").arg(setting.key).arg(suggestedLimit(setting.value, 524288));
        limitText_ =
            QStringLiteral("Some folders cannot be watched for changes: the system allows %1 inotify "
                           "watches per user (%2) and all of them are in use. The folders beyond "
                           "the limit are checked %3 instead. To raise the limit, run: %4")
                .arg(setting.value)
                .arg(setting.key, every, command);
        limitSummary_ = QStringLiteral("inotify watch limit reached (%1 = %2, raise it with: %3)")
                            .arg(setting.key)
                            .arg(setting.value)
                            .arg(command);
        break;
    }
    case Limit::Instances: {
        const LimitSetting setting =
            effectiveLimit("fs.inotify.max_user_instances", "/proc/sys/fs/inotify/max_user_instances",
                           "user.max_inotify_instances", "/proc/sys/user/max_inotify_instances");
        const QString command =
            QStringLiteral("sudo sysctl %1=%2").arg(setting.key).arg(suggestedLimit(setting.value, 1024));
        limitText_ = QStringLiteral("Folders cannot be watched for changes: the system allows %1 inotify "
                                    "instances per user (%2) and all of them are in use. The listed folders "
                                    "are checked %3 instead. To raise the limit, run: %4")
                         .arg(setting.value)
                         .arg(setting.key, every, command);
        limitSummary_ = QStringLiteral("inotify instance limit reached (%1 = %2, raise it with: %3)")
                            .arg(setting.key)
                            .arg(setting.value)
                            .arg(command);
        break;
    }
    case Limit::Descriptors:
        limitText_ =
            QStringLiteral("Folders cannot be watched for changes: no file descriptor is left for an "
                           "inotify instance. The listed folders are checked %1 instead. Close "
                           "other programs, or raise the open-files limit (ulimit -n) before "
                           "starting, to get instant updates back.")
                .arg(every);
        limitSummary_ = QStringLiteral("no file descriptor left for inotify (raise ulimit -n)");
        break;
    }
    if (reporter_)
        reporter_->report(limitText_);
}

// ---- paths ---------------------------------------------------------------

std::string InotifyFolderEventSource::fsPathOf(const Node *node) const
{
    std::vector<const std::string *> names;
    for (const Node *current = node; current->parent; current = current->parent)
        names.push_back(&current->name);
    std::string path = realRoots_[node->tree];
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        appendComponent(path, **it);
    return path;
}

QString InotifyFolderEventSource::reportPathOf(const Node *node) const
{
    std::vector<const std::string *> names;
    const Node *top = node;
    for (; top->parent; top = top->parent)
        names.push_back(&top->name);
    if (top != trees_[node->tree].root)
        return QString();
    QString path = trees_[node->tree].given;
    if (path.isNull())
        path = QLatin1String("");
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        path += QLatin1Char('/') + QFile::decodeName(QByteArray::fromStdString(**it));
    return path;
}

bool InotifyFolderEventSource::isAncestor(const Node *candidate, const Node *node) const
{
    for (const Node *current = node; current; current = current->parent) {
        if (current == candidate)
            return true;
    }
    return false;
}

// ---- delivery ------------------------------------------------------------

void InotifyFolderEventSource::addChange(const QString &path)
{
    if (!watching_ || pendingSet_.contains(path))
        return;
    pendingSet_.insert(path);
    pending_.append(path);
    // Started by the first change after a quiet spell and never restarted:
    // a steady stream of saves still gets delivered every latency.
    if (!latencyTimer_.isActive() && !held_)
        latencyTimer_.start();
}

void InotifyFolderEventSource::onLatencyExpired()
{
    // Level 1 is the application's own loop; a modal dialog, a menu, a drag
    // or a compile job's wait runs a nested one, and its batch waits.
    if (QThread::currentThread()->loopLevel() <= 1) {
        deliver();
        return;
    }
    held_ = true;
    holdTimer_.start();
}

void InotifyFolderEventSource::deliver()
{
    held_ = false;
    holdTimer_.stop();
    latencyTimer_.stop();
    const QStringList batch = std::exchange(pending_, QStringList());
    pendingSet_.clear();
    if (!handler_)
        return;
    const std::uint64_t generation = generation_;
    for (const QString &path : batch) {
        handler_->handleFolderEvent(this, path);
        // The handler stopped the watch: the rest is dropped with it.
        if (generation != generation_)
            return;
    }
}
