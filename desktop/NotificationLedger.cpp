#include "desktop/NotificationLedger.h"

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

uint NotificationLedger::withdraw(const QString &source)
{
    const auto entry = bySource_.find(source);
    if (entry == bySource_.end())
        return 0;
    // A later report in all but its sending: the answers of those before it
    // close what they bring.
    entry->latest = ++sequence_;
    const uint id = std::exchange(entry->id, 0);
    if (id != 0)
        sourceById_.remove(id);
    dropIfIdle(entry);
    return id;
}

NotificationLedger::Answer NotificationLedger::answered(const Ticket &ticket, std::optional<uint> id)
{
    Answer answer;
    if (ticket.generation != generation_)
        return answer;
    const auto entry = bySource_.find(ticket.source);
    if (entry == bySource_.end())
        return answer;
    Shown &shown = *entry;
    --shown.unanswered;
    --unanswered_;
    if (id && *id != 0) {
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
            answer.closeId = *id;
        }
    }
    dropIfIdle(entry);

    // In the order they came: one whose id is still to come holds up those
    // behind it; once no answer is due, one still unknown was not ours.
    std::vector<Early> waiting;
    waiting.swap(early_);
    for (auto early = waiting.begin(); early != waiting.end(); ++early) {
        if (sourceById_.contains(early->id)) {
            if (!early->isClick)
                closed(early->id);
            else if (const std::optional<Click> click = clicked(early->id))
                answer.clicks.push_back(*click);
        } else if (unanswered_ > 0) {
            early_.assign(early, waiting.end());
            break;
        }
    }
    return answer;
}

void NotificationLedger::closed(uint id)
{
    if (mayYetBeOurs(id)) {
        early_.push_back({id, false});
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

std::optional<NotificationLedger::Click> NotificationLedger::clicked(uint id)
{
    if (mayYetBeOurs(id)) {
        early_.push_back({id, true});
        return std::nullopt;
    }
    const auto source = sourceById_.constFind(id);
    if (source == sourceById_.constEnd())
        return std::nullopt;
    return Click{*source, bySource_.value(*source).description};
}

void NotificationLedger::forget()
{
    bySource_.clear();
    sourceById_.clear();
    early_.clear();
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
