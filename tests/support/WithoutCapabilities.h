#pragma once

#include <QFile>
#include <QString>

#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

// The tests run as root, which passes every permission check of the file
// system. Taking the capabilities that let it (CAP_DAC_OVERRIDE to write or
// read where the mode bits say no, CAP_DAC_READ_SEARCH to list a closed
// folder) from the calling thread alone, for the object's lifetime, makes a
// closed folder or a read-only file as closed to the code under test on that
// thread as to any user; children started meanwhile still get them.
class WithoutCapabilities {
public:
    explicit WithoutCapabilities(std::initializer_list<int> capabilities)
    {
        if (::syscall(SYS_capget, &header_, saved_) != 0)
            return;
        __user_cap_data_struct reduced[2];
        std::memcpy(reduced, saved_, sizeof reduced);
        for (const int capability : capabilities)
            reduced[0].effective &= ~(1u << capability);
        active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~WithoutCapabilities()
    {
        if (active_)
            ::syscall(SYS_capset, &header_, saved_);
    }
    WithoutCapabilities(const WithoutCapabilities &) = delete;
    WithoutCapabilities &operator=(const WithoutCapabilities &) = delete;

    // Whether a folder with mode 0 now really is closed to this thread.
    static bool closes(const QString &lockedFolder)
    {
        const int fd =
            ::open(QFile::encodeName(lockedFolder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
        return fd < 0;
    }

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};
