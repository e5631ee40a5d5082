#pragma once

#include <QMessageBox>
#include <QString>

#include <memory>

class QProcess;
class UserDefaults;

// Help > About: Torvane's version, its copyright, licence and home page, and
// the versions of the Node and compiler that the settings name. The licence's
// text is the box's details, so reading it leaves the box open. The tools are asked each time the box is
// shown, as children of their own that the window never waits for; a tool that does not answer within
// answerTimeoutMs is ended and said to be silent.
class AboutBox : public QMessageBox {
    Q_OBJECT
public:
    static constexpr int answerTimeoutMs = 5000;

    explicit AboutBox(UserDefaults *defaults, QWidget *parent = nullptr);
    ~AboutBox() override;

    // The licence's full text, as LICENSE at the top of the sources has it,
    // each paragraph on one line.
    static QString licenceText();
    static QString homepage();

    // What the box says of Node and of the compiler now, a line each.
    QString nodeLine() const { return node_.line; }
    QString compilerLine() const { return compiler_.line; }
    // Whether both tools have answered, failed or been given up on.
    bool settled() const;

protected:
    void showEvent(QShowEvent *event) override;

private:
    struct Tool {
        QString label;
        QString line;
        std::unique_ptr<QProcess> process;
    };

    void askAll();
    // Runs program with arguments and puts what it prints first into tool's
    // line; path is the tool's own path, named in the line.
    void ask(Tool &tool, const QString &program, const QStringList &arguments, const QString &path);
    void finish(Tool &tool, const QString &line);
    void abandon(Tool &tool);
    void showLines();

    UserDefaults *defaults_;
    Tool node_;
    Tool compiler_;
};
