#include "platform/desktop/NotificationLedger.h"

#include <utility>

NotificationLedger::Posting NotificationLedger::post(const QString &source, bool replaces,
                                                     const QString &description)
{
    Posting posting;
    Shown &shown = bySource_[source];
    shown.latest = ++sequence_;
    ++shown.unanswered;
    ++unanswered_;
    posting.ticket = Ticket{source, description, shown.latest, generation_};
    if (shown.id != 0) {
        if (replaces) {
            posting.replacesId = shown.id;
        } else {
            posting.closeId = shown.id;
            sourceById_.remove(std::exchange(shown.id, 0));
        }
    }
    return posting;
}

uint NotificationLedger::answered(const Ticket &ticket, std::optional<uint> id)
{
    if (ticket.generation != generation_)
        return 0;
    const auto entry = bySource_.find(ticket.source);
    if (entry == bySource_.end())
        return 0;
    Shown &shown = *entry;
    --shown.unanswered;
    --unanswered_;
    uint toClose = 0;
    if (id && *id != 0 && closedEarly_.remove(*id)) {
        // Gone before we knew it: nothing of it is on screen to replace.
        if (ticket.sequence == shown.latest && shown.id != 0)
            sourceById_.remove(std::exchange(shown.id, 0));
    } else if (id && *id != 0) {
        if (ticket.sequence == shown.latest) {
            if (shown.id != 0 && shown.id != *id) {
                // The service gave a new id for a notification it was asked to
                // replace (the user had closed it meanwhile): the new one counts.
                sourceById_.remove(shown.id);
            }
            shown.id = *id;
            shown.description = ticket.description;
            sourceById_.insert(*id, ticket.source);
        } else if (*id != shown.id) {
            // A later report about the source was posted before this one's
            // id came back, so it could not take this one's place; it does now.
            toClose = *id;
        }
    }
    dropIfIdle(entry);
    if (unanswered_ <= 0)
        closedEarly_.clear();
    return toClose;
}

void NotificationLedger::closed(uint id)
{
    if (mayYetBeOurs(id)) {
        closedEarly_.insert(id);
        return;
    }
    const QString source = sourceById_.take(id);
    if (source.isEmpty())
        return;
    const auto entry = bySource_.find(source);
    if (entry == bySource_.end() || entry->id != id)
        return;
    entry->id = 0;
    dropIfIdle(entry);
}

std::optional<NotificationLedger::Click> NotificationLedger::clicked(uint id) const
{
    const auto source = sourceById_.constFind(id);
    if (source == sourceById_.constEnd())
        return std::nullopt;
    return Click{*source, bySource_.value(*source).description};
}

void NotificationLedger::forget()
{
    bySource_.clear();
    sourceById_.clear();
    closedEarly_.clear();
    unanswered_ = 0;
    ++generation_;
}

void NotificationLedger::dropIfIdle(QHash<QString, Shown>::iterator entry)
{
    // Nothing on screen and nothing on its way: a source compiled once and
    // never again costs nothing.
    if (entry->id == 0 && entry->unanswered <= 0)
        bySource_.erase(entry);
}
