#pragma once

#include <QColor>
#include <QList>

// How readable text of one colour is on another, by the contrast ratio of
// the Web Content Accessibility Guidelines (1:1 to 21:1; body text needs
// 4.5:1), and the nearest colour of the same hue that is readable enough.
class TextContrast {
public:
    static constexpr double bodyText = 4.5;

    // The WCAG 2 relative luminance, 0 for black to 1 for white.
    static double luminance(const QColor &colour);
    static double ratio(const QColor &a, const QColor &b);
    // colour itself when it has at least minimum against every background;
    // otherwise it made lighter (on dark backgrounds) or darker (on light
    // ones), its hue kept, until it does.
    static QColor readable(const QColor &colour, const QList<QColor> &backgrounds, double minimum = bodyText);
};
