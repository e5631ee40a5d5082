#pragma once

#include <QHash>
#include <QString>

#include <optional>
#include <vector>

// What is on screen for each source file: one notification a source. A new
// failure takes the place of the earlier one (the service replaces it under
// its id), any other report closes it and comes up anew, so what stays up is
// what is still broken. Plain bookkeeping: the caller makes the calls to the
// service and hands back what the service answers and tells.
class NotificationLedger {
public:
    // One report about a source on its way to the service, handed back with
    // the service's answer.
    struct Ticket {
        QString source;
        QString description;
        quint64 sequence = 0;
        // Which service it went to: answers from one that is gone are
        // ignored, its ids mean nothing to the next.
        quint64 generation = 0;
    };

    struct Posting {
        Ticket ticket;
        // The id the report replaces on screen; 0 for a new notification.
        uint replacesId = 0;
        // The id to close before the report goes out; 0 for none.
        uint closeId = 0;
    };

    // What a click on a notification is about.
    struct Click {
        QString source;
        QString description;
    };

    // A report about source is about to be sent; replaces: whether it takes
    // the earlier one's place (a failure) rather than closing it.
    Posting post(const QString &source, bool replaces, const QString &description);
    // What is on screen about source is to go without a report taking its
    // place; the id to close, 0 for none. An answer still due about it then
    // closes what it gives.
    uint withdraw(const QString &source);
    // What an answer leaves to do.
    struct Answer {
        // An id to close, 0 for none: a report whose later one went out before
        // its id came back, so that the later one could not replace it.
        uint closeId = 0;
        // Clicks that came before the id they are about, in the order they came.
        std::vector<Click> clicks;
    };

    // The service answered ticket's report with id, or with nothing (the call
    // failed).
    Answer answered(const Ticket &ticket, std::optional<uint> id);
    // The service says the notification id is gone (the user closed it, or it
    // timed out).
    void closed(uint id);
    // The source a click on id is about; nothing for an id not ours.
    //
    // The bus may hand a click or a close over before the answer that gives
    // its id: one on an id that answers still due may give is kept, and
    // replayed in order once the id is known.
    std::optional<Click> clicked(uint id);
    // Whether id may yet turn out to be ours: it is not known, and answers
    // are due that may give it.
    bool mayYetBeOurs(uint id) const { return unanswered_ > 0 && !sourceById_.contains(id); }
    // The service went away: the ids it gave mean nothing any more.
    void forget();

    // Whether anything is on screen or on its way for any source.
    bool isEmpty() const { return bySource_.isEmpty(); }

    // What is kept: all of it goes with what is on screen and on its way.
    struct Holdings {
        qsizetype sources = 0;
        qsizetype ids = 0;
        qsizetype early = 0;
        int unanswered = 0;
    };
    Holdings holdings() const
    {
        return {bySource_.size(), sourceById_.size(), qsizetype(early_.size()), unanswered_};
    }

private:
    struct Shown {
        // The id on screen, 0 for none.
        uint id = 0;
        // What the one on screen says, as it was given.
        QString description;
        // The report posted last about the source.
        quint64 latest = 0;
        int unanswered = 0;
    };

    void dropIfIdle(QHash<QString, Shown>::iterator entry);

    QHash<QString, Shown> bySource_;
    QHash<uint, QString> sourceById_;
    // Clicks and closes that came before the answer that gives their id.
    struct Early {
        uint id;
        bool isClick;
    };
    std::vector<Early> early_;
    int unanswered_ = 0;
    quint64 sequence_ = 0;
    quint64 generation_ = 0;
};
