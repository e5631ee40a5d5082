/*
 * Tallies each posted notification in total, by one exact title and by description; one without a
 * description is left out of the last tally.
 */
#include "BenchNotifier.h"

void BenchNotifier::registerApplication(const QString &)
{
}

void BenchNotifier::postNotification(const QString &title, const std::optional<QString> &description,
                                     const QString &, const std::optional<QByteArray> &, int, bool,
                                     const QVariant &)
{
    ++count_;
    if (title == QLatin1String("Compile Succeeded"))
        ++succeeded_;
    if (description)
        ++byDescription_[*description];
}
