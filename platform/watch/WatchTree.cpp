/*
 * Mirrors the watched folders of each root as a tree of nodes and maps inotify descriptors to the
 * nodes that rely on them. The kernel gives one descriptor per folder, so overlapping roots share
 * it, and it is removed when its last node is unlinked. Parents own their children, while the
 * lists by descriptor hold plain pointers, so a node must leave its list before it is freed. After
 * open, setRoot and addChildren build a tree, readEvents delivers its events, and reconcile brings
 * it back in line with the disk.
 */
#include "platform/watch/WatchTree.h"

#include "platform/files/NativePath.h"

#include <QByteArray>

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace {

bool isAncestor(const WatchTree::Node *candidate, const WatchTree::Node *node)
{
    for (const WatchTree::Node *current = node; current; current = current->parent) {
        if (current == candidate)
            return true;
    }
    return false;
}

} // namespace

WatchTree::Node::Node(int wd, std::uint32_t tree, Role role, std::string name)
    : wd(wd), tree(tree), role(role), name(std::move(name))
{
}

WatchTree::Node::~Node()
{
    // One sibling after the other rather than each freeing the next: a folder
    // with many thousand sub-folders must not run out of stack.
    for (std::unique_ptr<Node> next = std::move(firstChild); next;)
        next = std::move(next->nextSibling);
}

WatchTree::WatchTree(Observer &observer) : observer_(observer)
{
}

WatchTree::~WatchTree()
{
    close();
}

// Starts from nothing: earlier trees and their numbers are gone, even when inotify_init1 then
// fails.
bool WatchTree::open()
{
    close();
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    return fd_ >= 0;
}

void WatchTree::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    // Closing the instance dropped every kernel watch at once.
    watches_.clear();
    // The lists by descriptor were emptied first, so freeing the nodes here leaves no stale
    // pointer in them.
    roots_.clear();
    freeTrees_.clear();
}

// True when the queue is drained or maximumBuffers reads are done, false when the instance is
// closed or a read fails; a negative maximum sets no bound. The name given to handle points into
// the buffer and lasts until the next read.
bool WatchTree::readEvents(int maximumBuffers, const EventHandler &handle)
{
    constexpr std::size_t bufferBytes = 64 * 1024;
    if (fd_ < 0)
        return false;
    if (buffer_.size() < bufferBytes / sizeof(std::uint64_t))
        buffer_.resize(bufferBytes / sizeof(std::uint64_t));
    char *data = reinterpret_cast<char *>(buffer_.data());
    for (int round = 0; maximumBuffers < 0 || round < maximumBuffers; ++round) {
        const ssize_t length = ::read(fd_, data, bufferBytes);
        if (length < 0) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN;
        }
        if (length == 0)
            return true;
        for (ssize_t offset = 0; offset + ssize_t(sizeof(inotify_event)) <= length;) {
            const auto *event = reinterpret_cast<const inotify_event *>(data + offset);
            handle(event->wd, event->mask, event->cookie, event->len > 0 ? event->name : nullptr);
            // len counts the name's zero padding too: "a" is padded to 16 bytes, so after the
            // 16-byte header the next event starts 32 bytes on.
            offset += ssize_t(sizeof(inotify_event)) + event->len;
        }
    }
    return true;
}

std::uint32_t WatchTree::addTree(const QString &given, const SkippedFolders &skipped)
{
    std::uint32_t tree;
    if (!freeTrees_.empty()) {
        tree = freeTrees_.back();
        freeTrees_.pop_back();
    } else {
        tree = static_cast<std::uint32_t>(roots_.size());
        roots_.emplace_back();
    }
    roots_[tree] = Root();
    roots_[tree].given = given;
    roots_[tree].skipped = skipped;
    return tree;
}

// A folder of this tree held in PendingMoves is not reached from here. PendingMoves::dropTree must
// let go of it before the number is given out again, as take matches by that number.
void WatchTree::removeTree(std::uint32_t tree)
{
    dropTree(tree);
    roots_[tree] = Root();
    freeTrees_.push_back(tree);
}

// For a folder that already has a watch the kernel returns the same descriptor, which is how
// reconcile tells that a path still names the same folder. Failures leave errno set, here too for
// a closed instance.
int WatchTree::addWatch(const std::string &fsPath, std::uint32_t mask) const
{
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    return ::inotify_add_watch(fd_, fsPath.c_str(), mask);
}

// An earlier root folder must be dropped first: assigning over it would free the node while the
// lists by descriptor still point at it. Sub-folders are left to addChildren.
WatchTree::Node *WatchTree::setRoot(std::uint32_t tree, int wd, const std::string &realPath)
{
    Root &root = roots_[tree];
    root.realPath = realPath;
    root.folder = std::make_unique<Node>(wd, tree, Role::Folder, std::string());
    link(root.folder.get());
    return root.folder.get();
}

WatchTree::Node *WatchTree::addGuard(std::uint32_t tree, int wd, Role role, const std::string &name)
{
    Root &root = roots_[tree];
    root.guards.push_back(std::make_unique<Node>(wd, tree, role, name));
    link(root.guards.back().get());
    return root.guards.back().get();
}

// addGuard does not look for duplicates, so guardAncestors asks here first. Any guard on wd
// counts, whatever its role.
bool WatchTree::hasGuard(std::uint32_t tree, int wd) const
{
    for (const std::unique_ptr<Node> &guard : roots_[tree].guards) {
        if (guard->wd == wd)
            return true;
    }
    return false;
}

// Lets go of the watches but keeps the number, the given path and the skip rule, so that the tree
// can be armed again.
void WatchTree::dropTree(std::uint32_t tree)
{
    Root &root = roots_[tree];
    if (root.folder)
        drop(std::move(root.folder));
    for (const std::unique_ptr<Node> &guard : root.guards)
        unlink(guard.get());
    root.guards.clear();
}

// fsPath is one buffer for the whole descent: the name is appended for this folder and cut off
// again before returning. Null means skipped, not watchable or a loop.
WatchTree::Node *WatchTree::addFolder(Node *parent, const std::string &name, std::string &fsPath,
                                      bool reportFound)
{
    const std::size_t base = fsPath.size();
    appendName(fsPath, name);
    if (skipsFolderAt(parent->tree, fsPath, name)) {
        fsPath.resize(base);
        return nullptr;
    }
    Node *node = nullptr;
    // The watch comes before the listing in addChildren: a sub-folder created between the two
    // raises an event instead of being missed.
    const int wd = addWatch(fsPath, folderMask);
    if (wd < 0) {
        observer_.watchFailed(errno, parent, name, fsPath, reportFound);
    } else {
        // Other trees, or a folder elsewhere in this tree, may share the descriptor; only a node
        // on the way up to the root makes a loop. If /a/b is a bind mount of /a, both have one
        // descriptor and the parent itself is the match.
        bool loop = false;
        for (Node *other = foldersOf(wd); other && !loop; other = other->nextSameWatch)
            loop = other->tree == parent->tree && isAncestor(other, parent);
        // A bind mount of an ancestor inside the tree: descending would not end.
        if (!loop) {
            auto created = std::make_unique<Node>(wd, parent->tree, Role::Folder, name);
            node = created.get();
            attach(parent, std::move(created));
            link(node);
            if (reportFound)
                observer_.folderChanged(node);
            addChildren(node, fsPath, reportFound);
        }
    }
    fsPath.resize(base);
    return node;
}

void WatchTree::addChildren(Node *folder, std::string &fsPath, bool reportFound)
{
    for (const std::string &name : listFolders(fsPath, folder->tree))
        addFolder(folder, name, fsPath, reportFound);
}

// Compares the nodes below folder with the disk and descends into those that stayed. A folder that
// cannot be opened lists as empty, so all its children go. Each level reports once, after its
// children, if one was dropped or added.
void WatchTree::reconcile(Node *folder, std::string &fsPath)
{
    const std::vector<std::string> names = listFolders(fsPath, folder->tree);
    std::unordered_set<std::string_view> present(names.begin(), names.end());
    std::vector<Node *> gone;
    std::unordered_map<std::string_view, Node *> children;
    for (Node *child = folder->firstChild.get(); child; child = child->nextSibling.get()) {
        if (present.count(child->name))
            children.emplace(child->name, child);
        else
            gone.push_back(child);
    }
    bool changed = !gone.empty();
    for (Node *child : gone)
        drop(child);
    for (const std::string &name : names) {
        const auto found = children.find(name);
        if (found != children.end()) {
            Node *child = found->second;
            const std::size_t base = fsPath.size();
            appendName(fsPath, name);
            // A folder deleted and made anew under the same name gets another descriptor, and a
            // failed watch gives -1; either way the node is replaced through addFolder.
            const bool same = addWatch(fsPath, folderMask) == child->wd;
            if (same)
                reconcile(child, fsPath);
            fsPath.resize(base);
            if (same)
                continue;
            drop(child);
        }
        changed = true;
        addFolder(folder, name, fsPath, true);
    }
    if (changed)
        observer_.folderChanged(folder);
}

// The list is complete before addFolder descends, so the one reader_ is free again for the levels
// below.
std::vector<std::string> WatchTree::listFolders(const std::string &fsPath, std::uint32_t tree)
{
    std::vector<std::string> names;
    if (!reader_.open(fsPath.c_str()))
        return names;
    const SkippedFolders &skipped = roots_[tree].skipped;
    // Most rules judge by the name: no path to build for each folder.
    const bool nameAlone = skipped.judgesByNameAlone();
    std::string childPath = nameAlone ? std::string() : fsPath;
    const std::size_t base = childPath.size();
    DirectoryReader::Entry entry;
    while (reader_.next(entry)) {
        if (nameAlone) {
            if (!skipped.skips(entry.name, true) && reader_.isDirectory(entry))
                names.emplace_back(entry.name);
            continue;
        }
        if (!reader_.isDirectory(entry))
            continue;
        std::string name(entry.name);
        appendName(childPath, name);
        if (!skipsFolderAt(tree, childPath, name))
            names.push_back(std::move(name));
        childPath.resize(base);
    }
    reader_.close();
    return names;
}

bool WatchTree::skipsFolderAt(std::uint32_t tree, const std::string &fsPath, const std::string &name) const
{
    const Root &root = roots_[tree];
    if (root.skipped.judgesByNameAlone())
        return root.skipped.skips(name, true);
    const std::string &top = root.realPath;
    // With root "/home/u", "/home/u/src/x" is judged as "src/x"; with root "/", "/usr" is judged
    // as "usr". The root itself has no such part and is not skipped.
    const std::size_t below = top.size() + (top.ends_with('/') ? 0 : 1);
    if (fsPath.size() <= below || fsPath.compare(0, top.size(), top) != 0)
        return false;
    return root.skipped.skips(std::string_view(fsPath).substr(below), true);
}

bool WatchTree::skips(const Node *parent, const std::string &name, bool isFolder) const
{
    const SkippedFolders &skipped = roots_[parent->tree].skipped;
    if (skipped.judgesByNameAlone())
        return skipped.skips(name, isFolder);
    return skipped.skips(relativePathOf(parent, name), isFolder);
}

// The root has no parent and its name stays out: for the node src/lib and name "x" the result is
// "src/lib/x".
std::string WatchTree::relativePathOf(const Node *node, const std::string &name) const
{
    std::vector<const std::string *> names;
    if (!name.empty())
        names.push_back(&name);
    for (const Node *current = node; current->parent; current = current->parent)
        names.push_back(&current->name);
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (!path.empty())
            path += '/';
        path += **it;
    }
    return path;
}

void WatchTree::setSkipped(std::uint32_t tree, const SkippedFolders &skipped)
{
    Root &root = roots_[tree];
    // Every list edit gives each root its rule again: one that did not change
    // must not cost a walk of a large tree's watches.
    if (root.skipped == skipped)
        return;
    root.skipped = skipped;
    if (!root.folder)
        return;
    // A copy, because reconcile lengthens the path as it descends while skipsFolderAt still
    // measures against realPath. The new rule is stored by now, as listFolders reads it from the
    // root.
    std::string real = root.realPath;
    reconcile(root.folder.get(), real);
}

// moved must be of parent's tree, as PendingMoves::take ensures, since the tree number in its
// nodes is not rewritten. Its watches go on working, because inotify follows the folder and not
// its path.
void WatchTree::arrive(Node *parent, std::unique_ptr<Node> moved, const std::string &name)
{
    // A rename may replace an empty folder of the same name.
    if (Node *replaced = findChild(parent, name.c_str()))
        drop(replaced);
    if (skips(parent, name, true)) {
        drop(std::move(moved));
        return;
    }
    // Folder nodes are listed by descriptor alone, so a new name needs no relinking; an Entry node
    // is found by its name.
    moved->name = name;
    Node *arrived = moved.get();
    attach(parent, std::move(moved));
    // A pattern anchored at the root may name a folder inside it at its new
    // place, or let one in that it skipped at the old.
    if (!roots_[parent->tree].skipped.judgesByNameAlone()) {
        std::string fsPath = fsPathOf(arrived);
        reconcile(arrived, fsPath);
    }
}

WatchTree::Node *WatchTree::findChild(const Node *parent, const char *name) const
{
    for (Node *child = parent->firstChild.get(); child; child = child->nextSibling.get()) {
        if (child->name == name)
            return child;
    }
    return nullptr;
}

// Takes child with everything below it out of its parent, its watches still linked. Null for a
// node without a parent.
std::unique_ptr<WatchTree::Node> WatchTree::detach(Node *child)
{
    Node *parent = child->parent;
    if (!parent)
        return nullptr;
    for (std::unique_ptr<Node> *slot = &parent->firstChild; *slot; slot = &(*slot)->nextSibling) {
        if (slot->get() == child) {
            std::unique_ptr<Node> taken = std::move(*slot);
            *slot = std::move(taken->nextSibling);
            taken->parent = nullptr;
            return taken;
        }
    }
    return nullptr;
}

void WatchTree::attach(Node *parent, std::unique_ptr<Node> child)
{
    child->parent = parent;
    child->nextSibling = std::move(parent->firstChild);
    parent->firstChild = std::move(child);
}

// A folder without a parent that is not its tree's root, such as one held in PendingMoves, is left
// alone: its owner has to drop it.
void WatchTree::drop(Node *folder)
{
    if (folder->parent) {
        drop(detach(folder));
    } else if (folder == root(folder->tree)) {
        drop(std::move(roots_[folder->tree].folder));
    }
}

// The nodes are unlinked while they still exist and freed when folder goes out of scope.
void WatchTree::drop(std::unique_ptr<Node> folder)
{
    unlinkAll(folder.get());
}

void WatchTree::unlinkAll(Node *folder)
{
    std::vector<Node *> stack{folder};
    while (!stack.empty()) {
        Node *current = stack.back();
        stack.pop_back();
        for (Node *child = current->firstChild.get(); child; child = child->nextSibling.get())
            stack.push_back(child);
        unlink(current);
    }
}

WatchTree::Node **WatchTree::headOf(Watch &watch, const Node *node, bool create)
{
    switch (node->role) {
    case Role::Folder:
        return &watch.folders;
    case Role::Ancestor:
        return &watch.ancestors;
    case Role::Entry:
        break;
    }
    if (!create) {
        const auto found = watch.entries.find(node->name);
        return found == watch.entries.end() ? nullptr : &found->second;
    }
    return &watch.entries[node->name];
}

void WatchTree::link(Node *node)
{
    Node **head = headOf(watches_[node->wd], node, true);
    node->previousSameWatch = nullptr;
    node->nextSameWatch = *head;
    if (*head)
        (*head)->previousSameWatch = node;
    *head = node;
}

// Does nothing for a node that is not linked, so a second call, or one after close, changes
// nothing.
void WatchTree::unlink(Node *node)
{
    const auto found = watches_.find(node->wd);
    if (found == watches_.end())
        return;
    Watch &watch = found->second;
    // Having no previous node means being the head or not being linked at all; the comparison with
    // the head tells which.
    if (node->previousSameWatch) {
        node->previousSameWatch->nextSameWatch = node->nextSameWatch;
    } else {
        Node **head = headOf(watch, node, false);
        if (!head || *head != node)
            return; // not linked
        *head = node->nextSameWatch;
        if (!*head && node->role == Role::Entry)
            watch.entries.erase(node->name);
    }
    if (node->nextSameWatch)
        node->nextSameWatch->previousSameWatch = node->previousSameWatch;
    node->nextSameWatch = nullptr;
    node->previousSameWatch = nullptr;
    if (watch.empty()) {
        // The last role is gone; other trees sharing the folder would still
        // have theirs here.
        if (fd_ >= 0)
            ::inotify_rm_watch(fd_, found->first);
        watches_.erase(found);
    }
}

WatchTree::Node *WatchTree::foldersOf(int wd) const
{
    const auto found = watches_.find(wd);
    return found == watches_.end() ? nullptr : found->second.folders;
}

WatchTree::Node *WatchTree::ancestorsOf(int wd) const
{
    const auto found = watches_.find(wd);
    return found == watches_.end() ? nullptr : found->second.ancestors;
}

WatchTree::Node *WatchTree::entriesOf(int wd, const char *name) const
{
    const auto found = watches_.find(wd);
    if (found == watches_.end())
        return nullptr;
    const auto entry = found->second.entries.find(name);
    return entry == found->second.entries.end() ? nullptr : entry->second;
}

// visit must not link or unlink guards of wd, as that could change entries during the walk.
void WatchTree::forEachEntry(int wd, const std::function<void(Node *)> &visit) const
{
    const auto found = watches_.find(wd);
    if (found == watches_.end())
        return;
    for (const auto &[name, head] : found->second.entries) {
        for (Node *node = head; node; node = node->nextSameWatch)
            visit(node);
    }
}

// node is compared by address and not read, so the question can be asked of a pointer kept from
// before a drop.
bool WatchTree::isFolderRole(int wd, const Node *node) const
{
    for (const Node *current = foldersOf(wd); current; current = current->nextSameWatch) {
        if (current == node)
            return true;
    }
    return false;
}

void WatchTree::appendName(std::string &path, const std::string &name)
{
    if (path.empty() || path.back() != '/')
        path += '/';
    path += name;
}

std::string WatchTree::fsPathOf(const Node *node) const
{
    std::vector<const std::string *> names;
    for (const Node *current = node; current->parent; current = current->parent)
        names.push_back(&current->name);
    std::string path = roots_[node->tree].realPath;
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        appendName(path, **it);
    return path;
}

// A null string means that node is not under its tree's root: a guard, or a folder waiting in
// PendingMoves.
QString WatchTree::reportPathOf(const Node *node) const
{
    std::vector<const std::string *> names;
    const Node *top = node;
    for (; top->parent; top = top->parent)
        names.push_back(&top->name);
    if (top != root(node->tree))
        return QString();
    QString path = roots_[node->tree].given;
    // Null is reserved for that answer, so a root given as null reads as empty instead.
    if (path.isNull())
        path = QLatin1String("");
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        path += QLatin1Char('/') + NativePath::toText(QByteArray::fromStdString(**it));
    return path;
}
