#include "platform/report/Report.h"

QString Report::title() const
{
    switch (outcome) {
    case Outcome::Succeeded:
        return QStringLiteral("Compile Succeeded");
    case Outcome::Failed:
        return QStringLiteral("Compile Failed");
    case Outcome::NodeMissing:
        return QStringLiteral("Node executable not found");
    case Outcome::CompilerMissing:
        return QStringLiteral("CoffeeScript compiler not found");
    }
    return QString();
}

QString Report::icon() const
{
    return succeeded() ? QStringLiteral("Smiley.png") : QStringLiteral("Smiley Sad Blue.png");
}
