/*
 * Presents the folder records as table rows: records_ holds them in content order, and data()
 * reads each cell straight from its record, so no cell text is cached here. The state column is
 * the exception, asking stateLookup_ by path unless the record is paused. Short cell texts come
 * from the static functions and longer tooltips from the helpers in the unnamed namespace. When a
 * record reports, the callback set by observe() leads to recordChanged(), which finds the row and
 * tells the views to read again. Insertions and removals are bracketed by Qt's begin and end
 * calls, so views and proxies stay in step with records_.
 */
#include "app/WatcherListModel.h"

#include "log/TextContrast.h"
#include "platform/files/NativePath.h"

#include <QBrush>
#include <QColor>
#include <QGuiApplication>
#include <QPalette>
#include <QSet>

#include <iterator>

WatcherListModel::WatcherListModel(QObject *parent) : QAbstractTableModel(parent)
{
}

WatcherListModel::~WatcherListModel() = default;

int WatcherListModel::rowCount(const QModelIndex &parent) const
{
    // Rows exist only under the invalid root index; a cell has no children, as Qt expects of a
    // table.
    return parent.isValid() ? 0 : int(records_.size());
}

int WatcherListModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

namespace {

// Readable on both row colours of the application's palette, light or dark.
QColor failureColour()
{
    // Fetched on each call, so a change of theme shows the next time the colour is asked for.
    const QPalette palette = QGuiApplication::palette();
    return TextContrast::readable(QColor(0xc0, 0x1c, 0x28),
                                  {palette.color(QPalette::Base), palette.color(QPalette::AlternateBase)});
}

QString timeOf(const QDateTime &when)
{
    return when.toString(QStringLiteral("HH:mm:ss"));
}

QString stateTip(const WatchState &state)
{
    switch (state.mode) {
    case WatchState::Mode::None:
        return {};
    case WatchState::Mode::Events:
        // With 3 polled folders the tip starts "Watched for changes; 3 of its folders are polled".
        // The number fills %1 first; why and delay then go in together, so a percent sign inside
        // why is not taken for a placeholder.
        if (state.polledFolders > 0) {
            return QStringLiteral("Watched for changes; %1 of its folders are polled (%2), %3.")
                .arg(state.polledFolders)
                .arg(state.why, state.delay);
        }
        return QStringLiteral("Watched for changes: a save is seen at once.");
    case WatchState::Mode::Polled:
        return QStringLiteral("Polled (%1): %2.").arg(state.why, state.delay);
    case WatchState::Mode::Missing:
        return QStringLiteral("Not there, or closed to you: watched from the moment it is there.");
    }
    // The switch has no default, which lets the compiler warn when a mode is added and not
    // handled; this return serves a value outside the enumeration.
    return {};
}

// The folder is still watched while paused; what changed waits for Resume.
QString pausedTip(const Watcher &record)
{
    return record.isScanDue()
               ? QStringLiteral("Paused: changes were seen, and are compiled when compiling resumes.")
               : QStringLiteral("Paused: changes are seen, and compiled when compiling resumes.");
}

QString outcomeTip(const FolderOutcome &outcome)
{
    // What keeps sources from compiling at all comes first.
    QStringList lines = outcome.unreadable();
    // One line per failure, in the order failures() keeps, for example "14:03:09 title: text". The
    // last success follows them, so it shows even while a source still fails.
    for (const FolderOutcome::Failure &failure : outcome.failures())
        lines.append(QStringLiteral("%1 %2: %3").arg(timeOf(failure.when), failure.title, failure.text));
    if (outcome.lastSuccess())
        lines.append(QStringLiteral("Last compiled well at %1").arg(timeOf(*outcome.lastSuccess())));
    // With nothing to tell, the list joins to an empty string, and Qt shows no tooltip for that.
    return lines.join(QLatin1Char('\n'));
}

// The folder, and the compiler that compiles it: a project's own compiler
// differs from the default in what it writes.
QString folderTip(const Watcher &record)
{
    const QString folder = NativePath::readable(record.path());
    const QString compiler = record.compilerDescription();
    return compiler.isEmpty() ? folder : QStringLiteral("%1\nCompiled with %2").arg(folder, compiler);
}

QString optionsTip(const Watcher &record)
{
    // A problem is tested before the options, because the defaults are in force then and a summary
    // would say nothing of the unusable file.
    if (const std::optional<QString> &problem = record.optionsProblem()) {
        return QStringLiteral("%1\nThe folder compiles with the defaults until the file is mended, or "
                              "replaced in Folder Options…")
            .arg(*problem);
    }
    if (record.options().isDefault())
        return {};
    return QStringLiteral("From the folder's %1: %2")
        .arg(FolderOptionsFile::fileName, record.options().summary());
}

} // namespace

QString WatcherListModel::optionsText(const Watcher &record)
{
    // A file that cannot be used says so in place of a summary: nothing in it
    // holds.
    if (const std::optional<QString> &problem = record.optionsProblem())
        return QStringLiteral("\u26a0 %1").arg(*problem);
    return record.options().summary();
}

QString WatcherListModel::stateText(const WatchState &state)
{
    switch (state.mode) {
    case WatchState::Mode::None:
        return {};
    case WatchState::Mode::Events:
        return state.polledFolders > 0
                   ? QStringLiteral("Watching, %1 folders polled").arg(state.polledFolders)
                   : QStringLiteral("Watching");
    case WatchState::Mode::Polled:
        return QStringLiteral("Polled: %1").arg(state.why);
    case WatchState::Mode::Missing:
        return QStringLiteral("Missing");
    }
    return {};
}

QString WatcherListModel::outcomeText(const FolderOutcome &outcome)
{
    // A source still failing outweighs the successes after it: what shows is
    // what needs the user.
    if (!outcome.failures().isEmpty()) {
        // The first entry is taken as the latest failure; first() needs the check above, since it
        // must not be called on an empty list.
        const FolderOutcome::Failure &latest = outcome.failures().first();
        return QStringLiteral("\u2717 %1 %2").arg(latest.location, timeOf(latest.when));
    }
    if (outcome.lastSuccess())
        return QStringLiteral("\u2713 %1").arg(timeOf(*outcome.lastSuccess()));
    return {};
}

QVariant WatcherListModel::data(const QModelIndex &index, int role) const
{
    // Refuses an index that is invalid, out of range, from another model or below a cell. The
    // subscript into records_ relies on this, having no bounds check of its own.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Watcher *record = records_[std::size_t(index.row())].get();
    switch (index.column()) {
    case FolderColumn:
        // A name that is not UTF-8 is shown with U+FFFD; the record keeps the bytes.
        if (role == Qt::DisplayRole)
            return NativePath::readable(record->path());
        if (role == Qt::ToolTipRole)
            return folderTip(*record);
        break;
    case StateColumn: {
        if (role != Qt::DisplayRole && role != Qt::ToolTipRole)
            break;
        // Pausing hides the watch state: the lookup is not asked for a paused record, in the cell
        // or in its tip.
        if (record->isPaused())
            return role == Qt::DisplayRole ? QStringLiteral("Paused") : pausedTip(*record);
        // Calling an empty std::function throws, so a default WatchState stands in until a lookup
        // is set.
        const WatchState state = stateLookup_ ? stateLookup_(record->path()) : WatchState();
        return role == Qt::DisplayRole ? stateText(state) : stateTip(state);
    }
    case SourcesColumn:
        // Without a count the cell stays blank, not 0. The count is returned as a number, not as
        // text, so a sort on this column would put 9 before 10.
        if (role == Qt::DisplayRole && record->sourceCount())
            return *record->sourceCount();
        if (role == Qt::TextAlignmentRole)
            return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
        break;
    case OutcomeColumn:
        if (role == Qt::DisplayRole)
            return outcomeText(record->outcome());
        if (role == Qt::ToolTipRole)
            return outcomeTip(record->outcome());
        if (role == Qt::ForegroundRole && !record->outcome().failures().isEmpty())
            return QBrush(failureColour());
        break;
    case OptionsColumn:
        if (role == Qt::DisplayRole)
            return optionsText(*record);
        if (role == Qt::ToolTipRole)
            return optionsTip(*record);
        if (role == Qt::ForegroundRole && record->optionsProblem())
            return QBrush(failureColour());
        break;
    default:
        break;
    }
    return {};
}

QVariant WatcherListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole) {
        switch (section) {
        case FolderColumn:
            return tr("Folder");
        case StateColumn:
            return tr("State");
        case SourcesColumn:
            return tr("Sources");
        case OutcomeColumn:
            return tr("Last outcome");
        case OptionsColumn:
            return tr("Options");
        default:
            break;
        }
    }
    // Vertical headers and other roles take Qt's defaults, which number the rows from 1.
    return QAbstractTableModel::headerData(section, orientation, role);
}

// The lookup runs inside data(), each time a view asks for the text or tip of an unpaused row, so
// it should be quick, and whatever it captures must live as long as it is set here.
void WatcherListModel::setStateLookup(StateLookup lookup)
{
    stateLookup_ = std::move(lookup);
    statesChanged();
}

void WatcherListModel::statesChanged()
{
    // An empty list has no first or last row to name, hence the check. With 4 rows the signal
    // covers rows 0 to 3 of the state column alone.
    if (rowCount() > 0)
        emit dataChanged(index(0, StateColumn), index(rowCount() - 1, StateColumn));
}

// Searches by address, since insertions and removals shift rows; the pointer is compared and not
// followed. A record that is not in the list causes no signal.
void WatcherListModel::recordChanged(const Watcher *record)
{
    for (std::size_t row = 0; row < records_.size(); ++row) {
        if (records_[row].get() == record) {
            // Covers the sources, outcome and options columns. Folder and state are left out; a
            // new watch state is announced by statesChanged().
            emit dataChanged(index(int(row), SourcesColumn), index(int(row), ColumnCount - 1));
            return;
        }
    }
}

// The callback keeps the record's address and not its row, which may change. Its raw pointers hold
// because the model owns the record, so the record does not outlive it.
void WatcherListModel::observe(Watcher *record)
{
    record->setReportObserver([this, record] { recordChanged(record); });
}

void WatcherListModel::insertRecords(int row, std::vector<std::unique_ptr<Watcher>> records)
{
    // Nulls go before anything is counted: the announced row range must match what is inserted,
    // and data() follows each pointer unchecked.
    std::erase(records, nullptr);
    if (records.empty())
        return;
    row = std::clamp(row, 0, rowCount());
    // Observed before they are in the list; a report that came this early would find no row and do
    // nothing.
    for (const std::unique_ptr<Watcher> &record : records)
        observe(record.get());
    // Qt takes the last row inclusively: 3 records at row 2 are announced as rows 2 to 4. An empty
    // batch would give a last row before the first, which is why it returned above.
    beginInsertRows(QModelIndex(), row, row + int(records.size()) - 1);
    records_.insert(records_.begin() + row, std::make_move_iterator(records.begin()),
                    std::make_move_iterator(records.end()));
    endInsertRows();
}

void WatcherListModel::removeRecords(const QList<Watcher *> &records)
{
    // A set makes each row's test quick and swallows duplicates. Its pointers are compared by
    // address, so one that is not in the list matches nothing.
    const QSet<const Watcher *> doomed(records.cbegin(), records.cend());
    // From the bottom up, one removal per run of neighbouring rows, so the rows
    // still to be removed keep their numbers.
    int row = rowCount() - 1;
    // With rows 0 to 4 and records 1, 2 and 4 to go, row 4 is removed alone, row 3 is kept, then
    // rows 1 and 2 leave as one run, and row 0 is looked at last.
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
        // The index now holds what stood below the removed run, already looked at, so the walk
        // goes on one row further up.
        --row;
    }
}

// Null for a row outside the list, so callers may pass a row that might not exist, such as -1 for
// no selection.
Watcher *WatcherListModel::recordAt(int row) const
{
    if (row < 0 || row >= rowCount())
        return nullptr;
    return records_[std::size_t(row)].get();
}

// A snapshot in content order. The list may be kept while records come and go, but its pointers
// die with their records, which the model still owns.
QList<Watcher *> WatcherListModel::records() const
{
    QList<Watcher *> list;
    list.reserve(qsizetype(records_.size()));
    for (const std::unique_ptr<Watcher> &record : records_)
        list.append(record.get());
    return list;
}
