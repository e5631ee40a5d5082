#pragma once

#include "compile/Watcher.h"

#include <QList>
#include <QObject>

#include <memory>
#include <vector>

class QItemSelectionModel;
class QSortFilterProxyModel;
class WatcherListModel;

// The folder list `paths` as the controller and the folder table see it: the
// records in content order (the order that is stored and watched), the same
// records in the table's displayed order (sorted by the folder column once the
// user clicks its header), and the table's selection. Owns the records.
class WatcherListController : public QObject {
    Q_OBJECT
public:
    explicit WatcherListController(QObject *parent = nullptr);
    ~WatcherListController() override;

    // Appends at the end of the content.
    void addObject(std::unique_ptr<Watcher> record);
    // Appends all of them, in their order, in one step.
    void addObjects(std::vector<std::unique_ptr<Watcher>> records);
    // Inserts at a displayed position, from 0 to the number of rows.
    //
    // Unsorted, the displayed order is the content order, so the record goes
    // into the content at that index and is then shown there.
    //
    // Sorted, the sort alone decides where a record is shown, whatever index it
    // was aimed at, and the index says nothing about the content order: the
    // record is appended at the end of the content. That keeps the folders of
    // one drop next to each other, in their dropped order, where they are
    // stored and watched and where they show once the table is unsorted. (Going
    // by the record shown at the index would scatter them: each insert re-sorts
    // the rows, so the next index names a record unrelated to the last one.)
    void insertObjectAtArrangedObjectIndex(std::unique_ptr<Watcher> record, int index);
    // Removes the given records in one request and destroys them; an empty list
    // removes nothing, and records not in the list are passed over.
    void removeObjects(const QList<Watcher *> &records);

    QList<Watcher *> content() const;
    QList<Watcher *> arrangedObjects() const;
    // The selected records in displayed order.
    QList<Watcher *> selectedObjects() const;
    // Selects the rows of the given records, and only those, the first of
    // them current; records not in the list are passed over.
    void selectObjects(const QList<Watcher *> &records);
    bool isSorted() const;

    WatcherListModel *contentModel() const { return content_; }
    // The model and selection for the folder table.
    QSortFilterProxyModel *arrangedModel() const { return arranged_; }
    QItemSelectionModel *selectionModel() const { return selection_; }

private:
    WatcherListModel *content_;
    QSortFilterProxyModel *arranged_;
    QItemSelectionModel *selection_;
};
