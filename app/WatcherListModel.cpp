#include "app/WatcherListModel.h"

#include "platform/files/NativePath.h"

#include <QSet>

#include <iterator>

WatcherListModel::WatcherListModel(QObject *parent) : QAbstractTableModel(parent)
{
}

WatcherListModel::~WatcherListModel() = default;

int WatcherListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(records_.size());
}

int WatcherListModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : 1;
}

QVariant WatcherListModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    // A name that is not UTF-8 is shown with U+FFFD; the record keeps the bytes.
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole)
        return NativePath::readable(records_[std::size_t(index.row())]->path());
    return {};
}

QVariant WatcherListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && section == 0 && role == Qt::DisplayRole)
        return tr("Folder");
    return QAbstractTableModel::headerData(section, orientation, role);
}

void WatcherListModel::insertRecords(int row, std::vector<std::unique_ptr<Watcher>> records)
{
    std::erase(records, nullptr);
    if (records.empty())
        return;
    row = std::clamp(row, 0, rowCount());
    beginInsertRows(QModelIndex(), row, row + int(records.size()) - 1);
    records_.insert(records_.begin() + row, std::make_move_iterator(records.begin()),
                    std::make_move_iterator(records.end()));
    endInsertRows();
}

void WatcherListModel::removeRecords(const QList<Watcher *> &records)
{
    const QSet<const Watcher *> doomed(records.cbegin(), records.cend());
    // From the bottom up, one removal per run of neighbouring rows, so the rows
    // still to be removed keep their numbers.
    int row = rowCount() - 1;
    while (row >= 0) {
        if (!doomed.contains(records_[std::size_t(row)].get())) {
            --row;
            continue;
        }
        const int last = row;
        while (row > 0 && doomed.contains(records_[std::size_t(row - 1)].get()))
            --row;
        beginRemoveRows(QModelIndex(), row, last);
        // Taken out first and destroyed after the views have let go of the rows.
        std::vector<std::unique_ptr<Watcher>> removed(std::make_move_iterator(records_.begin() + row),
                                                      std::make_move_iterator(records_.begin() + last + 1));
        records_.erase(records_.begin() + row, records_.begin() + last + 1);
        endRemoveRows();
        --row;
    }
}

Watcher *WatcherListModel::recordAt(int row) const
{
    if (row < 0 || row >= rowCount())
        return nullptr;
    return records_[std::size_t(row)].get();
}

QList<Watcher *> WatcherListModel::records() const
{
    QList<Watcher *> list;
    list.reserve(qsizetype(records_.size()));
    for (const std::unique_ptr<Watcher> &record : records_)
        list.append(record.get());
    return list;
}
