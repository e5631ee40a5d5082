/*
 * Computes contrast from linearised channel values and searches for a lightness that gives enough
 * of it. readable tests each candidate with worstRatio, which takes the lowest ratio over the
 * backgrounds, and ratio compares the two luminances. No state is kept between calls.
 */
#include "log/TextContrast.h"

#include <algorithm>
#include <cmath>

namespace {

double linear(double channel)
{
    // Undoes the sRGB encoding, since the weights in luminance apply to linear light.
    return channel <= 0.03928 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

double worstRatio(const QColor &colour, const QList<QColor> &backgrounds)
{
    double worst = 21;
    for (const QColor &background : backgrounds)
        worst = std::min(worst, TextContrast::ratio(colour, background));
    return worst;
}

} // namespace

double TextContrast::luminance(const QColor &colour)
{
    const QColor rgb = colour.toRgb();
    return 0.2126 * linear(rgb.redF()) + 0.7152 * linear(rgb.greenF()) + 0.0722 * linear(rgb.blueF());
}

double TextContrast::ratio(const QColor &a, const QColor &b)
{
    const double first = luminance(a);
    const double second = luminance(b);
    // The 0.05 keeps the divisor above zero: white on black gives 1.05 / 0.05 = 21, in either
    // order.
    return (std::max(first, second) + 0.05) / (std::min(first, second) + 0.05);
}

QColor TextContrast::readable(const QColor &colour, const QList<QColor> &backgrounds, double minimum)
{
    if (backgrounds.isEmpty() || worstRatio(colour, backgrounds) >= minimum)
        return colour;
    // With several backgrounds the darkest decides: at luminance 0.2 white reaches 4.2 and black
    // 5, so the colour is darkened.
    double darkest = 1;
    for (const QColor &background : backgrounds)
        darkest = std::min(darkest, luminance(background));
    // Against black the most a colour reaches is white's 21:1, against white
    // black's: the side with more room is the way to go.
    const bool lighten = (1.05 / (darkest + 0.05)) > ((darkest + 0.05) / 0.05);
    const QColor hsl = colour.toHsl();
    const float hue = hsl.hslHueF();
    const float saturation = hsl.hslSaturationF();
    float lightness = hsl.lightnessF();
    for (int step = 0; step < 100; ++step) {
        lightness = std::clamp(lightness + (lighten ? 0.01f : -0.01f), 0.0f, 1.0f);
        const QColor candidate = QColor::fromHslF(hue, saturation, lightness, colour.alphaF()).toRgb();
        if (worstRatio(candidate, backgrounds) >= minimum)
            return candidate;
        if (lightness <= 0.0f || lightness >= 1.0f)
            break;
    }
    // The end of the scale, when no step reached minimum.
    return lighten ? QColor(Qt::white) : QColor(Qt::black);
}
