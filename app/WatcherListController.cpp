/*
 * Holds the folder list in three layers: a content model that keeps the records in list order, a
 * proxy that sorts them for display, and a selection model built on the proxy. Edits go to the
 * content model, and the proxy follows. Selected and displayed rows are therefore proxy rows and
 * must be mapped back to the source before a record is looked up.
 */
#include "app/WatcherListController.h"

#include "app/WatcherListModel.h"

#include <QItemSelectionModel>
#include <QSortFilterProxyModel>

#include <algorithm>

WatcherListController::WatcherListController(QObject *parent)
    : QObject(parent), content_(new WatcherListModel(this)), arranged_(new QSortFilterProxyModel(this)),
      selection_(new QItemSelectionModel(arranged_, this))
{
    arranged_->setSourceModel(content_);
    // Unsorted until the table asks: the displayed order starts as the content order.
    arranged_->setSortRole(Qt::DisplayRole);
    arranged_->setDynamicSortFilter(true);
}

// The selection goes first: it refers to the proxy, the proxy to the content.
WatcherListController::~WatcherListController()
{
    // Deleting a child also takes it off its parent's list, so QObject's destructor does not
    // delete it again.
    delete selection_;
    delete arranged_;
    delete content_;
}

void WatcherListController::addObject(std::unique_ptr<Watcher> record)
{
    std::vector<std::unique_ptr<Watcher>> records;
    records.push_back(std::move(record));
    addObjects(std::move(records));
}

void WatcherListController::addObjects(std::vector<std::unique_ptr<Watcher>> records)
{
    content_->insertRecords(content_->rowCount(), std::move(records));
}

void WatcherListController::insertObjectAtArrangedObjectIndex(std::unique_ptr<Watcher> record, int index)
{
    const int rows = content_->rowCount();
    // Unsorted, displayed and content rows agree, so the index serves directly, clamped: with 3
    // rows, 7 becomes 3 and -1 becomes 0. Sorted, the proxy decides where the row shows, so the
    // record is appended.
    const int contentRow = isSorted() ? rows : std::clamp(index, 0, rows);
    std::vector<std::unique_ptr<Watcher>> records;
    records.push_back(std::move(record));
    content_->insertRecords(contentRow, std::move(records));
}

void WatcherListController::removeObjects(const QList<Watcher *> &records)
{
    if (records.isEmpty())
        return;
    content_->removeRecords(records);
}

QList<Watcher *> WatcherListController::content() const
{
    return content_->records();
}

QList<Watcher *> WatcherListController::arrangedObjects() const
{
    QList<Watcher *> arranged;
    const int rows = arranged_->rowCount();
    arranged.reserve(rows);
    for (int row = 0; row < rows; ++row)
        arranged.append(content_->recordAt(arranged_->mapToSource(arranged_->index(row, 0)).row()));
    return arranged;
}

QList<Watcher *> WatcherListController::selectedObjects() const
{
    QList<int> rows;
    // The selection holds one index per cell, so a row comes up once for each selected column;
    // cells in rows 4, 4 and 1 give 1 and 4 after sorting, which is displayed order.
    for (const QModelIndex &index : selection_->selectedIndexes()) {
        if (!rows.contains(index.row()))
            rows.append(index.row());
    }
    std::sort(rows.begin(), rows.end());
    QList<Watcher *> selected;
    selected.reserve(rows.size());
    for (const int row : std::as_const(rows))
        selected.append(content_->recordAt(arranged_->mapToSource(arranged_->index(row, 0)).row()));
    return selected;
}

void WatcherListController::selectObjects(const QList<Watcher *> &records)
{
    const QList<Watcher *> listed = content();
    QItemSelection rows;
    QModelIndex first;
    for (Watcher *record : records) {
        const qsizetype row = listed.indexOf(record);
        // Records that are not listed are skipped; if none is listed, the selection ends up empty.
        if (row < 0)
            continue;
        const QModelIndex shown = arranged_->mapFromSource(content_->index(int(row), 0));
        rows.select(shown, shown);
        if (!first.isValid())
            first = shown;
    }
    selection_->select(rows, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // NoUpdate moves the current index, which callers can scroll to, without changing the
    // selection just made.
    if (first.isValid())
        selection_->setCurrentIndex(first, QItemSelectionModel::NoUpdate);
}

bool WatcherListController::isSorted() const
{
    // The proxy's sort column is -1 while it is unsorted.
    return arranged_->sortColumn() >= 0;
}
