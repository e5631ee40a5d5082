#include "app/StoredFolderList.h"

#include "compile/Watcher.h"
#include "platform/desktop/ConsoleLog.h"
#include "platform/desktop/ProblemReporter.h"
#include "platform/store/DefaultsKey.h"
#include "platform/store/KeyedUnarchiver.h"
#include "platform/store/UserDefaults.h"

namespace {

// Why a stored value that is not bytes cannot be the folder list.
QString notAList(const QVariant &stored)
{
    switch (stored.typeId()) {
    case QMetaType::QString:
        return QStringLiteral("the stored value is text, not a folder list");
    case QMetaType::QStringList:
        return QStringLiteral("the stored value is a list of texts, not a folder list");
    default:
        return QStringLiteral("the stored value is a %1, not a folder list")
            .arg(QString::fromLatin1(stored.metaType().name()));
    }
}

bool sameValue(const QVariant &a, const QVariant &b)
{
    return a.typeId() == b.typeId() && a == b;
}

} // namespace

std::vector<std::unique_ptr<Watcher>> StoredFolderList::restore(const QVariant &stored)
{
    if (stored.typeId() == QMetaType::QByteArray)
        return restoreArchive(stored.toByteArray());
    // Text from a hand edit or another tool is no list this version wrote,
    // and the next save must not replace it unseen.
    keepUnreadable(stored, notAList(stored));
    return {};
}

std::vector<std::unique_ptr<Watcher>> StoredFolderList::restoreArchive(const QByteArray &stored)
{
    QString error;
    std::optional<KeyedUnarchiver> coder = KeyedUnarchiver::fromData(stored, &error);
    if (!coder) {
        keepUnreadable(stored, error);
        return {};
    }
    std::vector<std::unique_ptr<Watcher>> restored;
    int skipped = 0;
    for (int index = 0; index < coder->recordCount(); ++index) {
        const KeyedUnarchiver::RecordScope scope = coder->beginRecord(index);
        std::unique_ptr<Watcher> record = Watcher::initWithCoder(*coder, services_);
        if (!record) {
            ++skipped;
            services_.console->log(QStringLiteral("Skipped stored folder %1 of %2: %3")
                                       .arg(index + 1)
                                       .arg(coder->recordCount())
                                       .arg(coder->problem()));
            continue;
        }
        restored.push_back(std::move(record));
    }
    if (skipped > 0)
        keepUnreadable(stored, QStringLiteral("%1 of its folders could not be read").arg(skipped));
    return restored;
}

void StoredFolderList::keepUnreadable(const QVariant &stored, const QString &why)
{
    // The value is set aside as it is before any save can replace it, so a
    // folder list this version cannot read is never lost. A start that meets
    // the same value again finds it kept already.
    QString key = DefaultsKey::watchersUnreadable;
    for (int n = 2;; ++n) {
        const QVariant kept = services_.defaults->objectForKey(key);
        if (!kept.isValid() || sameValue(kept, stored))
            break;
        key = DefaultsKey::watchersUnreadable + QLatin1Char('.') + QString::number(n);
    }
    services_.defaults->setObject(key, stored);
    services_.defaults->synchronize();
    const QString location = services_.defaults->storageLocation();
    services_.reporter->report(
        QStringLiteral("The stored folder list could not be read completely (%1). The stored value was "
                       "kept under \"%2\"%3; add the missing folders again.")
            .arg(why, key, location.isEmpty() ? QString() : QStringLiteral(" in ") + location));
}
