#pragma once

#include "compile/Watcher.h"

#include <QAbstractTableModel>
#include <QList>

#include <memory>
#include <vector>

// The folder list in content order: the order in which records were appended or
// inserted, which is the order that is stored and watched. The model is the
// records' only owner; a record leaves the list only by being destroyed.
class WatcherListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit WatcherListModel(QObject *parent = nullptr);
    ~WatcherListModel() override;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // Puts the records, in their order, before the record at row (row may be
    // rowCount() to append): one insertion, however many records.
    void insertRecords(int row, std::vector<std::unique_ptr<Watcher>> records);
    // Removes and destroys the given records; pointers that are not in the list
    // are passed over.
    void removeRecords(const QList<Watcher *> &records);

    Watcher *recordAt(int row) const;
    QList<Watcher *> records() const;

private:
    std::vector<std::unique_ptr<Watcher>> records_;
};
