#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <plist/plist.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// Reads a keyed archive of the folder list: ours, and what the platform's
// keyed archiver writes for the same list (an immutable or a mutable array,
// shared or separate URL and string objects, "file://localhost/...", a URL
// with or without its final "/", a base URL absent or null, or a relative URL
// with a base). Two kinds of trouble are told apart: an archive that cannot be
// read at all (fromData gives nothing), and a record in a readable archive
// that holds no usable folder URL (only that record is lost).
class KeyedUnarchiver {
public:
    // Nothing when data is not a binary keyed archive whose root is an array;
    // error then says why. Every object reference in the part of the archive
    // that the root reaches is checked here, so later reads cannot go astray.
    static std::optional<KeyedUnarchiver> fromData(const QByteArray &data, QString *error = nullptr);

    ~KeyedUnarchiver();
    KeyedUnarchiver(KeyedUnarchiver &&other) noexcept;
    KeyedUnarchiver &operator=(KeyedUnarchiver &&other) noexcept;

    // The number of elements of the root array, usable or not.
    int recordCount() const { return int(records_.size()); }

    // While a scope lives, decode calls read the record at its index; it ends
    // where it was opened.
    class [[nodiscard]] RecordScope {
    public:
        ~RecordScope();
        RecordScope(const RecordScope &) = delete;
        RecordScope &operator=(const RecordScope &) = delete;

    private:
        friend class KeyedUnarchiver;
        RecordScope(KeyedUnarchiver &coder, int previous) : coder_(coder), previous_(previous) {}
        KeyedUnarchiver &coder_;
        int previous_;
    };
    RecordScope beginRecord(int index);

    // Whether the current record was stored as an object of exactly this
    // class; problem() says why not.
    bool decodeClass(const QString &className);
    // The file URL stored under key in the current record; nothing, with
    // problem() saying why, when the key is absent or the value is no file URL.
    std::optional<QUrl> decodeURLForKey(const QString &key);
    // Why the last decode call of the current record gave nothing.
    QString problem() const { return problem_; }

private:
    KeyedUnarchiver() = default;

    plist_t object(std::uint64_t uid) const;
    // The class name and ancestors of the object, from its "$class" description.
    std::optional<QStringList> classesOf(plist_t object) const;
    bool isKindOf(plist_t object, const QString &className) const;
    std::optional<QString> urlString(std::uint64_t uid, int depth);

    struct PlistDeleter {
        void operator()(void *node) const { plist_free(node); }
    };
    std::unique_ptr<void, PlistDeleter> archive_;
    // The archive's "$objects", owned by archive_.
    std::vector<plist_t> objects_;
    std::uint64_t objectCount_ = 0;
    std::vector<std::uint64_t> records_;
    int current_ = -1;
    QString problem_;
};
