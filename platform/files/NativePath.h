#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

// A path is bytes to the kernel, and any byte but NUL may stand in a name,
// while the program passes paths around as text. These turn one into the other
// without loss: a byte that is not part of a UTF-8 character stands in the text
// as one of the code units U+DC80..U+DCFF, which no UTF-8 decodes to, so a
// folder named in Latin-1 is watched, matched and compiled under its own name.
// Bytes that are UTF-8 give the very text QString::fromUtf8 gives, and back.
namespace NativePath {

QString toText(const QByteArray &bytes);
QByteArray toBytes(const QString &text);
// The text as a person reads it: each byte that was not UTF-8 as U+FFFD. It no
// longer names the file; keep it for tables, log lines and notifications.
QString readable(const QString &text);
// Whether every byte is part of a UTF-8 character: what a program that reads
// its arguments as UTF-8 (Node does) can be handed and still find the file.
bool isUtf8(const QByteArray &bytes);

// The local path a file URL names, its percent escapes taken as bytes; a URL
// of another machine gives what QUrl::toLocalFile gives.
QString ofFileUrl(const QUrl &url);
// The file URL of a path; bytes that are not UTF-8 go into it as percent
// escapes, the form every reader of file URLs takes back to the same bytes.
QUrl fileUrl(const QString &path);

} // namespace NativePath
