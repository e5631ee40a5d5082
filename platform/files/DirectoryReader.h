#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Reads the entries of one directory straight from getdents64, leaving out "."
// and "..". Every walk of the file system goes through here: the deep walk of
// the scans, the listing of new folders to watch and the polling of folders
// inotify cannot watch. A reader keeps its buffer from one directory to the
// next, so an entry costs no allocation and no system call of its own.
class DirectoryReader {
public:
    struct Entry {
        // Valid until the next call of next, open or close.
        const char *name = nullptr;
        // DT_DIR, DT_REG, DT_LNK... as the kernel gives it; DT_UNKNOWN on a file
        // system that does not record the type in its directories.
        unsigned char type = 0;
        std::uint64_t inode = 0;
    };

    DirectoryReader();
    ~DirectoryReader();
    DirectoryReader(const DirectoryReader &) = delete;
    DirectoryReader &operator=(const DirectoryReader &) = delete;

    // Opens path for reading, closing whatever was open; flags are added to
    // O_RDONLY | O_DIRECTORY | O_CLOEXEC (O_NOFOLLOW to refuse a link). False
    // when it is not a directory that can be read, errno saying why.
    bool open(const char *path, int flags = 0);
    // The same for name relative to the directory open on folder.
    bool openAt(int folder, const char *name, int flags = 0);
    void close();
    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Gives up the descriptor but not the directory: what is left of the
    // listing is read into memory first, and next goes on through it. For a
    // walk that may not hold a descriptor for every level it is inside. Holds
    // only the entries not yet yielded; false when reading the rest failed,
    // in which case next yields what had been read.
    bool release();

    // The next entry; false at the end of the directory, when reading it
    // fails, or when nothing is open or released. A directory removed while
    // open simply ends.
    bool next(Entry &entry);

    // Whether entry is a directory itself, not a link to one. Asks the file
    // system only where the kernel did not give the type.
    bool isDirectory(const Entry &entry) const;

private:
    void prepareToOpen();
    void adopt(int fd);
    void reserve(std::size_t bytes);

    int fd_ = -1;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_ = 0;
    std::size_t filled_ = 0;
    std::size_t position_ = 0;
};
