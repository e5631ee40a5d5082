#pragma once

#include "platform/files/DirectoryReader.h"
#include "platform/files/SkippedFolders.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <sys/inotify.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

// The kernel watches of one inotify instance and the folder trees they stand
// for. Every directory of a tree has a node with its watch; guards are nodes
// that watch folders outside a tree on its behalf. One folder can be a node of
// several trees, or a directory of one and a guard of another, while the kernel
// gives it one watch: each descriptor keeps a chain of the nodes that use it,
// and the watch is removed only when the last of them goes.
class WatchTree {
public:
    enum class Role : std::uint8_t {
        Folder,   // a directory of a tree, the root included
        Ancestor, // a folder on the path to a root: only its own moves and deletion count
        Entry,    // a folder where one named entry coming or going matters: the
                  // next step towards a root that is gone, or the link a root
                  // was given as
    };

    // A file rewritten in place raises only IN_MODIFY/IN_CLOSE_WRITE, a touch only
    // IN_ATTRIB: all of them are changes of the folder. IN_MASK_ADD because the
    // kernel hands out one watch per inode: without it, the second tree that
    // reaches a folder would replace the first tree's mask.
    static constexpr std::uint32_t watchFlags = IN_ONLYDIR | IN_DONT_FOLLOW | IN_MASK_ADD;
    static constexpr std::uint32_t contentEvents =
        IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO;
    static constexpr std::uint32_t selfEvents = IN_MOVE_SELF | IN_DELETE_SELF;
    static constexpr std::uint32_t entryEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM;
    static constexpr std::uint32_t folderMask = contentEvents | IN_EXCL_UNLINK | watchFlags;
    static constexpr std::uint32_t rootMask = folderMask | selfEvents;
    static constexpr std::uint32_t ancestorMask = selfEvents | watchFlags;
    // IN_ATTRIB: a folder that is there but closed opens with a chmod of
    // itself or of a folder above it, which only the parent hears.
    static constexpr std::uint32_t missingMask =
        IN_CREATE | IN_MOVED_TO | IN_ATTRIB | selfEvents | watchFlags;
    static constexpr std::uint32_t linkMask = entryEvents | selfEvents | watchFlags;

    struct Node {
        Node() = default;
        Node(int wd, std::uint32_t tree, Role role, std::string name);
        ~Node();
        Node(const Node &) = delete;
        Node &operator=(const Node &) = delete;

        int wd = -1;
        std::uint32_t tree = 0;
        Role role = Role::Folder;
        Node *parent = nullptr;
        // A folder owns its first sub-folder and each sub-folder the next one:
        // no more memory than plain links, and a dropped folder frees all below it.
        std::unique_ptr<Node> firstChild;
        std::unique_ptr<Node> nextSibling;
        // The other nodes of the same watch and role (of the same awaited name
        // for an Entry), both ways, so that letting go of one costs the same
        // however many trees share the folder.
        Node *nextSameWatch = nullptr;
        Node *previousSameWatch = nullptr;
        // Entry name in the parent folder; for an Entry role the name whose
        // appearance is awaited.
        std::string name;
    };

    // Hears what the tree finds while it adds folders.
    class Observer {
    public:
        virtual ~Observer() = default;
        // A folder that is new to the tree, or whose sub-folders changed unseen.
        virtual void folderChanged(const Node *folder) = 0;
        // No watch could be added for the sub-folder name of parent, at fsPath;
        // error is the errno of the attempt.
        virtual void watchFailed(int error, const Node *parent, const std::string &name,
                                 const std::string &fsPath, bool reportFound) = 0;
    };

    explicit WatchTree(Observer &observer);
    ~WatchTree();

    // A new inotify instance, with no tree yet; false with errno set when the
    // kernel refuses one. Without an instance no watch can be added, but trees
    // are still known.
    bool open();
    // Closes the instance, which drops every kernel watch, and frees every node.
    void close();
    int fd() const { return fd_; }
    // One event of the instance; name is null when the event names none.
    using EventHandler =
        std::function<void(int wd, std::uint32_t mask, std::uint32_t cookie, const char *name)>;
    // Reads the instance's queue until it is empty, or for at most
    // maximumBuffers reads when that is not negative, handing each event to
    // handle; false when the read failed for good.
    bool readEvents(int maximumBuffers, const EventHandler &handle);
    // inotify_add_watch; -1 with errno set.
    int addWatch(const std::string &fsPath, std::uint32_t mask) const;

    // A tree named by given (without a trailing "/"), watching nothing yet; its
    // number stays the same until it is removed, whatever else comes and goes.
    // The folders skipped says to leave alone below its root get no watch and
    // no node, nor does anything below them.
    std::uint32_t addTree(const QString &given, const SkippedFolders &skipped);
    // Lets go of the tree and frees its number for a later one.
    void removeTree(std::uint32_t tree);
    const QString &given(std::uint32_t tree) const { return roots_[tree].given; }
    const std::string &realRoot(std::uint32_t tree) const { return roots_[tree].realPath; }
    Node *root(std::uint32_t tree) const { return roots_[tree].folder.get(); }
    const SkippedFolders &skipped(std::uint32_t tree) const { return roots_[tree].skipped; }
    // The tree's rule from now on. The folders watched already are brought
    // in line as after lost events: those it now leaves alone go with their
    // watches, those it lets in are watched and reported as found.
    void setSkipped(std::uint32_t tree, const SkippedFolders &skipped);
    // Whether the entry name of parent, a folder or not, is left alone by
    // parent's tree.
    bool skips(const Node *parent, const std::string &name, bool isFolder) const;
    // node's path below its tree's root, "/"-separated; "" for the root. With
    // name, that of its entry name.
    std::string relativePathOf(const Node *node, const std::string &name = {}) const;

    Node *setRoot(std::uint32_t tree, int wd, const std::string &realPath);
    Node *addGuard(std::uint32_t tree, int wd, Role role, const std::string &name = {});
    bool hasGuard(std::uint32_t tree, int wd) const;
    // Lets go of the tree's root with every folder below it, and of its guards.
    void dropTree(std::uint32_t tree);

    // Adds the watch for folder name in parent, then lists and recurses. The
    // watch comes first, the listing after: a file created in between is either
    // seen by the listing or raises an event, never neither. A folder the tree
    // skips gets nothing; null then.
    Node *addFolder(Node *parent, const std::string &name, std::string &fsPath, bool reportFound);
    void addChildren(Node *folder, std::string &fsPath, bool reportFound);
    // Brings folder's sub-folders in line with what is on disk now, after
    // events were lost.
    void reconcile(Node *folder, std::string &fsPath);

    // A folder that was renamed to name in parent, detached from where it
    // was: it replaces a folder of that name, and goes with its watches when
    // the tree leaves it alone there.
    void arrive(Node *parent, std::unique_ptr<Node> moved, const std::string &name);

    Node *findChild(const Node *parent, const char *name) const;
    // Takes child out of its folder; its watches stay until it is dropped.
    std::unique_ptr<Node> detach(Node *child);
    void attach(Node *parent, std::unique_ptr<Node> child);
    // Lets go of a folder of a tree and of every folder below it.
    void drop(Node *folder);
    // The same for one that was detached.
    void drop(std::unique_ptr<Node> folder);

    // The nodes using wd, by role; each list goes on through nextSameWatch.
    // Many listed siblings share every folder above them: an event names only
    // the nodes it can concern, not every tree that guards the folder.
    Node *foldersOf(int wd) const;
    Node *ancestorsOf(int wd) const;
    // The Entry nodes waiting for name in wd; all of them with a null name.
    Node *entriesOf(int wd, const char *name) const;
    // Calls visit for every Entry node of wd.
    void forEachEntry(int wd, const std::function<void(Node *)> &visit) const;
    bool isFolderRole(int wd, const Node *node) const;
    // Kernel watches in use, shared ones counted once.
    int watchCount() const { return static_cast<int>(watches_.size()); }

    std::string fsPathOf(const Node *node) const;
    // Adds "/" and name to a file-system path.
    static void appendName(std::string &path, const std::string &name);
    // The path to report for node, starting as its tree was given; a null text
    // for a folder that is no longer in its tree.
    QString reportPathOf(const Node *node) const;

private:
    struct Root {
        QString given;
        SkippedFolders skipped;
        // Kept with the root so that building a file-system path needs no lookup.
        std::string realPath;
        std::unique_ptr<Node> folder;
        std::vector<std::unique_ptr<Node>> guards;
    };

    // The names of the real sub-folders of fsPath that tree does not skip;
    // links are never followed, so a link to ".", to an ancestor or to /dev
    // costs nothing.
    std::vector<std::string> listFolders(const std::string &fsPath, std::uint32_t tree);
    // Whether tree leaves alone the folder at fsPath, a path below its real root.
    bool skipsFolderAt(std::uint32_t tree, const std::string &fsPath, const std::string &name) const;
    void link(Node *node);
    void unlink(Node *node);
    void unlinkAll(Node *folder);

    struct Watch {
        Node *folders = nullptr;
        Node *ancestors = nullptr;
        std::unordered_map<std::string, Node *> entries;
        bool empty() const { return !folders && !ancestors && entries.empty(); }
    };
    // The list node belongs in; null when there is none and create is false.
    Node **headOf(Watch &watch, const Node *node, bool create);

    Observer &observer_;
    int fd_ = -1;
    std::vector<Root> roots_;
    std::vector<std::uint32_t> freeTrees_;
    std::unordered_map<int, Watch> watches_;
    DirectoryReader reader_;
    std::vector<std::uint64_t> buffer_; // 8-byte words keep inotify_event aligned
};
