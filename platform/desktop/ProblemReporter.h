#pragma once

#include <QString>

// Where a part tells the user about a problem they can act on: a launch that
// could not happen, a system limit, notifications that cannot be shown. The
// text is a whole sentence in plain words, with what to do; it reaches every
// place the user may be looking, not only the console of a terminal that a
// desktop launch never shows.
class ProblemReporter {
public:
    virtual ~ProblemReporter() = default;
    virtual void report(const QString &text) = 0;
};
