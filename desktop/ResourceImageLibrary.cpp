#include "desktop/ResourceImageLibrary.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageWriter>

// The resources live in a static library: nothing refers to their object
// file, so the linker would leave them out unless they are named here. Outside
// any namespace, as the macro declares the function it calls.
static void initImageResources()
{
    Q_INIT_RESOURCE(images);
}

ResourceImageLibrary::ResourceImageLibrary()
{
    initImageResources();
}

std::optional<QByteArray> ResourceImageLibrary::tiffRepresentationOfImageNamed(const QString &name) const
{
    auto known = encoded_.constFind(name);
    if (known == encoded_.constEnd())
        known = encoded_.insert(name, encode(name));
    return *known;
}

std::optional<QByteArray> ResourceImageLibrary::encode(const QString &name)
{
    // A name is one file name: "../" or a sub-path must not reach other resources.
    if (name.isEmpty() || name.contains(QLatin1Char('/')))
        return std::nullopt;
    const QString path = QStringLiteral(":/images/") + name;
    // The resource system may find a file whose name differs in case; the
    // names the reports use are exact, so only an exact one counts.
    if (!QFile::exists(path))
        return std::nullopt;
    const QImage image(path);
    if (image.isNull())
        return std::nullopt;

    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "tiff");
    if (!writer.write(image))
        return std::nullopt;
    return bytes;
}
