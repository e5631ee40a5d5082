#include "platform/files/NativePath.h"

namespace {

// Byte b (0x80 to 0xff) stands as the code unit escapeBase + b: a low
// surrogate, which is no character alone and never begins a pair, so the text
// of a valid name never holds one.
constexpr char16_t escapeBase = 0xDC00;

bool isEscape(char16_t unit)
{
    return unit >= escapeBase + 0x80 && unit <= escapeBase + 0xFF;
}

// The length of the UTF-8 character at bytes[i], or 0 when the bytes there are
// no character: a stray continuation byte, a cut-off or overlong sequence, a
// surrogate, or a code point beyond U+10FFFF.
int characterLength(const uchar *bytes, qsizetype size, qsizetype i, char32_t &codePoint)
{
    const uchar lead = bytes[i];
    int length = 0;
    uchar low = 0x80;
    uchar high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0; // overlong below
        if (lead == 0xED)
            high = 0x9F; // surrogates above
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90; // overlong below
        if (lead == 0xF4)
            high = 0x8F; // beyond U+10FFFF above
    } else {
        return 0;
    }
    if (size - i < length)
        return 0;
    for (int k = 1; k < length; ++k) {
        const uchar next = bytes[i + k];
        if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF))
            return 0;
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    return length;
}

void appendUtf8(QByteArray &out, char32_t codePoint)
{
    if (codePoint < 0x80) {
        out.append(char(codePoint));
    } else if (codePoint < 0x800) {
        out.append(char(0xC0 | (codePoint >> 6)));
        out.append(char(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.append(char(0xE0 | (codePoint >> 12)));
        out.append(char(0x80 | ((codePoint >> 6) & 0x3F)));
        out.append(char(0x80 | (codePoint & 0x3F)));
    } else {
        out.append(char(0xF0 | (codePoint >> 18)));
        out.append(char(0x80 | ((codePoint >> 12) & 0x3F)));
        out.append(char(0x80 | ((codePoint >> 6) & 0x3F)));
        out.append(char(0x80 | (codePoint & 0x3F)));
    }
}

bool isAscii(const QByteArray &bytes)
{
    for (const char c : bytes) {
        if (uchar(c) >= 0x80)
            return false;
    }
    return true;
}

bool hasSurrogate(const QString &text)
{
    for (const QChar c : text) {
        if (c.isSurrogate())
            return true;
    }
    return false;
}

} // namespace

QString NativePath::toText(const QByteArray &bytes)
{
    if (isAscii(bytes))
        return QString::fromLatin1(bytes);
    const auto *data = reinterpret_cast<const uchar *>(bytes.constData());
    const qsizetype size = bytes.size();
    QString text;
    text.reserve(size);
    for (qsizetype i = 0; i < size;) {
        if (data[i] < 0x80) {
            text.append(QChar(data[i]));
            ++i;
            continue;
        }
        char32_t codePoint = 0;
        const int length = characterLength(data, size, i, codePoint);
        if (length == 0) {
            // One byte at a time: what follows a broken sequence may be a
            // character of its own.
            text.append(QChar(char16_t(escapeBase + data[i])));
            ++i;
            continue;
        }
        text.append(QChar::fromUcs4(codePoint));
        i += length;
    }
    return text;
}

QByteArray NativePath::toBytes(const QString &text)
{
    if (!hasSurrogate(text))
        return text.toUtf8();
    QByteArray bytes;
    bytes.reserve(text.size() * 3);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = text.at(i).unicode();
        if (QChar::isHighSurrogate(unit) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            appendUtf8(bytes, QChar::surrogateToUcs4(unit, text.at(i + 1).unicode()));
            ++i;
        } else if (isEscape(unit)) {
            bytes.append(char(unit - escapeBase));
        } else if (QChar::isSurrogate(unit)) {
            // Half a character from elsewhere names nothing; it goes out as
            // QFile::encodeName writes it.
            appendUtf8(bytes, QChar::ReplacementCharacter);
        } else {
            appendUtf8(bytes, unit);
        }
    }
    return bytes;
}

bool NativePath::isUtf8(const QByteArray &bytes)
{
    const auto *data = reinterpret_cast<const uchar *>(bytes.constData());
    const qsizetype size = bytes.size();
    for (qsizetype i = 0; i < size;) {
        if (data[i] < 0x80) {
            ++i;
            continue;
        }
        char32_t codePoint = 0;
        const int length = characterLength(data, size, i, codePoint);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

QString NativePath::readable(const QString &text)
{
    if (!hasSurrogate(text))
        return text;
    QString shown = text;
    for (qsizetype i = 0; i < shown.size(); ++i) {
        const char16_t unit = shown.at(i).unicode();
        if (QChar::isHighSurrogate(unit) && i + 1 < shown.size() && shown.at(i + 1).isLowSurrogate())
            ++i;
        else if (QChar::isSurrogate(unit))
            shown[i] = QChar(QChar::ReplacementCharacter);
    }
    return shown;
}

QString NativePath::ofFileUrl(const QUrl &url)
{
    if (!url.isLocalFile() || !url.host().isEmpty())
        return url.toLocalFile();
    return toText(QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()));
}

QUrl NativePath::fileUrl(const QString &path)
{
    if (readable(path) == path)
        return QUrl::fromLocalFile(path);
    QUrl url;
    url.setScheme(QStringLiteral("file"));
    url.setPath(QString::fromLatin1(toBytes(path).toPercentEncoding("/")), QUrl::StrictMode);
    return url;
}
