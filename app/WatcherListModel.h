#pragma once

#include "compile/Watcher.h"
#include "platform/watch/FolderEventSource.h"

#include <QAbstractTableModel>
#include <QList>

#include <functional>
#include <memory>
#include <vector>

// The folder list in content order: the order in which records were appended or
// inserted, which is the order that is stored and watched. The model is the
// records' only owner; a record leaves the list only by being destroyed. Beside
// each folder it shows how the folder is watched, how many sources it holds,
// how its compiles went, and what its torvane.json changes.
class WatcherListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { FolderColumn, StateColumn, SourcesColumn, OutcomeColumn, OptionsColumn, ColumnCount };
    using StateLookup = std::function<WatchState(const QString &path)>;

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

    // Where the state column asks how a folder is watched; without one it
    // stays empty.
    void setStateLookup(StateLookup lookup);
    // The event source may see each folder differently now: after a start, an
    // update or a batch.
    void statesChanged();
    // A scan or a compile of record has ended.
    void recordChanged(const Watcher *record);

    // The texts the columns show, for a state and an outcome.
    static QString stateText(const WatchState &state);
    static QString outcomeText(const FolderOutcome &outcome);
    // What the options column says of a record's options.
    static QString optionsText(const Watcher &record);

private:
    void observe(Watcher *record);

    std::vector<std::unique_ptr<Watcher>> records_;
    StateLookup stateLookup_;
};
