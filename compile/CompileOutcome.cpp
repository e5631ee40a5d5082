#include "compile/CompileOutcome.h"

#include "compile/SourceLocationReader.h"
#include "platform/files/NativePath.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

namespace {

// A report about file, failed, sticky and beeping unless said otherwise.
Report failure(const QByteArray &file, std::optional<QString> message)
{
    Report report;
    report.outcome = Report::Outcome::Failed;
    report.source = NativePath::toText(file);
    report.message = std::move(message);
    report.isSticky = true;
    report.beeps = true;
    return report;
}

Report missingTool(Report::Outcome outcome, const QString &message)
{
    Report report;
    report.outcome = outcome;
    report.message = message;
    report.beeps = true;
    return report;
}

// Strict: a single byte that is not UTF-8 makes the whole output undecodable,
// rather than quietly turning into replacement characters.
std::optional<QString> decodeUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// The bytes without a last UTF-8 sequence that a cut left incomplete.
QByteArray withoutPartialCharacter(const QByteArray &bytes)
{
    qsizetype lead = bytes.size() - 1;
    while (lead >= 0 && bytes.size() - lead <= 4 && (uchar(bytes.at(lead)) & 0xC0) == 0x80)
        --lead;
    if (lead < 0)
        return bytes;
    const uchar first = uchar(bytes.at(lead));
    const qsizetype length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
    return bytes.size() - lead < length ? bytes.left(lead) : bytes;
}

// The compiler's output, with the source's folder named as a person reads it
// where the run named it by the link to its working folder.
std::optional<QString> compilerOutput(const QByteArray &bytes, const std::optional<QString> &linkedFolder)
{
    std::optional<QString> text = decodeUtf8(bytes);
    if (text && linkedFolder)
        text->replace(QLatin1String(workingFolderLink), *linkedFolder + QLatin1Char('/'));
    return text;
}

} // namespace

QString shownPath(const QByteArray &path)
{
    return NativePath::readable(NativePath::toText(path));
}

Report CompileOutcome::nodeMissing()
{
    return missingTool(Report::Outcome::NodeMissing,
                       QStringLiteral("Please install Node and set correct path at Preferences."));
}

Report CompileOutcome::compilerMissing()
{
    return missingTool(Report::Outcome::CompilerMissing,
                       QStringLiteral("Please install CoffeeScript and set correct path at Preferences."));
}

Report CompileOutcome::succeeded(const QByteArray &file)
{
    Report report;
    report.outcome = Report::Outcome::Succeeded;
    report.source = NativePath::toText(file);
    report.message = shownPath(file);
    return report;
}

Report CompileOutcome::nameNotUtf8(const QByteArray &file)
{
    const QString message = QStringLiteral("%1 cannot be compiled: Node cannot open a file whose name is not "
                                           "UTF-8. Rename the file to compile it.")
                                .arg(shownPath(file));
    Report report = failure(file, message);
    report.consoleRecord = message;
    return report;
}

// The CoffeeScript package's own folder, say, instead of its bin/coffee.
Report CompileOutcome::wroteNoOutput(const QByteArray &file)
{
    return failure(file, QStringLiteral("The compiler wrote no output for %1. Check the compiler path in "
                                        "Preferences: it must be the file named coffee in the CoffeeScript "
                                        "package's bin folder.")
                             .arg(shownPath(file)));
}

// Whatever the compiler wrote may say why it hung. It does not beep: a Stop
// is the user's own doing, and the scan beeps once for all it stopped.
Report CompileOutcome::stoppedBeforeTheEnd(const QByteArray &file, const ProcessResult &result,
                                           const std::optional<QString> &linkedFolder)
{
    Report report = failure(file, QStringLiteral("Stopped after %1 s, before the compiler had finished %2.")
                                      .arg(result.stoppedAfterMs / 1000)
                                      .arg(shownPath(file)));
    if (!result.output.isEmpty())
        report.consoleRecord = compilerOutput(result.output, linkedFolder).value_or(QStringLiteral("(null)"));
    report.beeps = false;
    return report;
}

Report CompileOutcome::failed(const QString &node, const QByteArray &file, const ProcessResult &result,
                              const std::optional<QString> &linkedFolder)
{
    if (result.workingFolderUnusable) {
        // The source's folder went between the scan and the run; Node is fine.
        // The runner's phrase reads on from "could not be started: ".
        const QString message = QStringLiteral("%1 could not be compiled: %2.")
                                    .arg(shownPath(file), result.startError.section(QStringLiteral(": "), 1));
        Report report = failure(file, message);
        report.consoleRecord = message;
        return report;
    }
    if (result.outcome == ProcessResult::Outcome::NotStarted) {
        // Something is at the "node" path, but it is no program that can run:
        // silence here would look like nothing needed compiling.
        // The runner's phrase reads on from the path ("could not be started: it is a folder").
        const QString reason =
            result.startError.isEmpty() ? QStringLiteral("could not be started") : result.startError;
        const QString message =
            QStringLiteral("The Node program at %1 %2. Set the path of the Node executable "
                           "in Preferences.")
                .arg(node, reason);
        Report report = failure(file, message);
        report.consoleRecord = message;
        return report;
    }
    // A cut can fall inside a character; that part of one is no reason to
    // lose the whole text.
    const std::optional<QString> output = compilerOutput(
        result.outputCut > 0 ? withoutPartialCharacter(result.output) : result.output, linkedFolder);
    QString record = output.value_or(QStringLiteral("(null)"));
    if (result.outputCut > 0)
        record += QStringLiteral("\n[%1 more bytes of output were cut]").arg(result.outputCut);
    Report report = failure(file, std::nullopt);
    report.consoleRecord = record;
    if (output) {
        report.message = output->left(output->indexOf(QLatin1Char('\n'))); // left(-1) is the whole text
        report.location = SourceLocationReader::find(*report.message);
    }
    return report;
}

Report CompileOutcome::notTheCompiler(const QString &coffee, bool own, const QByteArray &file,
                                      const ProcessResult &result)
{
    const QString where = own ? QStringLiteral("The folder's own compiler, %1,").arg(coffee)
                              : QStringLiteral("The compiler path in Preferences, %1,").arg(coffee);
    Report report = failure(
        file, QStringLiteral("%1 could not be compiled. %2 does not look like the CoffeeScript compiler: "
                             "Node failed on that file itself. Set it to the file named coffee in the "
                             "CoffeeScript package's bin folder.")
                  .arg(shownPath(file), where));
    report.consoleRecord = compilerOutput(result.output, std::nullopt).value_or(QStringLiteral("(null)"));
    return report;
}

bool CompileOutcome::namesTheScript(const SourceLocation &location, const QByteArray &script)
{
    const QString pointed = QFileInfo(location.path).canonicalFilePath();
    return !pointed.isEmpty() && pointed == QFileInfo(QFile::decodeName(script)).canonicalFilePath();
}
