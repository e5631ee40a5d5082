#pragma once

#include <functional>
#include <memory>

class QSocketNotifier;

// Hears the process's mount table change. A disk mounted after the start (a
// USB drive, a network share at login) raises no inotify event at all, and
// neither does a mount over a watched folder.
class MountTableWatch {
public:
    // changed runs from the event loop after each change of the table.
    explicit MountTableWatch(std::function<void()> changed);
    ~MountTableWatch();
    MountTableWatch(const MountTableWatch &) = delete;
    MountTableWatch &operator=(const MountTableWatch &) = delete;

private:
    void onChanged();

    std::function<void()> changed_;
    // The table polls as an exception when it changes.
    int fd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
};
