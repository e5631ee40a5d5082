/*
 * Opens /proc/self/mountinfo and has the event loop call back when the kernel flags it as changed;
 * each time the table is read to its end before the owner's callback runs.
 */
#include "platform/watch/MountTableWatch.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <utility>

MountTableWatch::MountTableWatch(std::function<void()> changed) : changed_(std::move(changed))
{
    fd_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd_ < 0)
        return;
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Exception);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { onChanged(); });
}

MountTableWatch::~MountTableWatch()
{
    // The notifier goes first, while its descriptor is still open.
    notifier_.reset();
    if (fd_ >= 0)
        ::close(fd_);
}

void MountTableWatch::onChanged()
{
    // Reading the table is what the next change is measured against.
    char scratch[4096];
    ::lseek(fd_, 0, SEEK_SET);
    while (::read(fd_, scratch, sizeof scratch) > 0) {
    }
    changed_();
}
