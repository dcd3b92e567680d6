// The settings file as the README and the package show it: every INI block
// of the README, the installed example with its keys uncommented and the
// installed system file are read by the program without a single problem,
// and the README and the example each show every key the program knows.

#include "station/StationSettings.h"
#include "fixtures/ScratchSettings.h"

#include <QFile>
#include <QRegularExpression>
#include <QTest>
#include <sys/stat.h>

namespace {

QString sourceFile(const QString &relative)
{
    return qEnvironmentVariable("OER_SOURCE_DIR") + QLatin1Char('/') + relative;
}

QString readText(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(f.readAll());
}

// The ```ini blocks of a Markdown text.
QStringList iniBlocks(const QString &markdown)
{
    QStringList blocks;
    static const QRegularExpression block(QStringLiteral("^```ini\\n(.*?)^```"),
                                          QRegularExpression::MultilineOption |
                                              QRegularExpression::DotMatchesEverythingOption);
    for (const QRegularExpressionMatch &m : block.globalMatch(markdown))
        blocks.append(m.captured(1));
    return blocks;
}

// A key set aside as "#key=value" (no blank after "#", unlike a comment in
// words) becomes a key.
QString uncommented(const QString &ini)
{
    static const QRegularExpression commentedKey(QStringLiteral("^#(?=[A-Za-z][A-Za-z0-9]*=)"),
                                                 QRegularExpression::MultilineOption);
    return QString(ini).replace(commentedKey, QString());
}

// "group/key" of every key line, set aside or not.
QStringList keysOf(const QString &ini)
{
    QStringList keys;
    QString group;
    static const QRegularExpression groupLine(QStringLiteral("^\\[([^\\]]+)\\]\\s*$"));
    static const QRegularExpression keyLine(QStringLiteral("^#?([A-Za-z][A-Za-z0-9]*)="));
    for (const QString &line : ini.split(QLatin1Char('\n'))) {
        if (const QRegularExpressionMatch g = groupLine.match(line); g.hasMatch())
            group = g.captured(1);
        else if (const QRegularExpressionMatch k = keyLine.match(line); k.hasMatch())
            keys.append(group.isEmpty() ? k.captured(1) : group + QLatin1Char('/') + k.captured(1));
    }
    keys.removeDuplicates();
    keys.sort();
    return keys;
}

QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

} // namespace

class TestSettingsExamples : public QObject
{
    Q_OBJECT

private slots:
    void everyExampleIsReadWithoutAProblem_data()
    {
        QTest::addColumn<QString>("ini");
        const QStringList blocks = iniBlocks(readText(sourceFile("README.md")));
        QVERIFY2(!blocks.isEmpty(), "README.md has no ```ini block (OER_SOURCE_DIR)");
        for (int i = 0; i < blocks.size(); ++i) {
            QTest::addRow("README block %d", i + 1) << blocks[i];
            QTest::addRow("README block %d, keys set aside", i + 1) << uncommented(blocks[i]);
        }
        const QString example = readText(sourceFile("packaging/oral-exam-recorder.example.ini"));
        QVERIFY(!example.isEmpty());
        QTest::newRow("installed example") << example;
        QTest::newRow("installed example, keys set aside") << uncommented(example);
        const QString system = readText(sourceFile("packaging/oral-exam-recorder.ini"));
        QVERIFY(!system.isEmpty());
        QTest::newRow("installed system file") << system;
    }

    void everyExampleIsReadWithoutAProblem()
    {
        QFETCH(QString, ini);
        ScratchSettings scratch;
        // The netrc file an example may name, as the README asks for it.
        const QString netrc = scratch.home() + "/.netrc";
        QVERIFY(ScratchSettings::write(netrc, "default login station07 password x\n"));
        QVERIFY(::chmod(QFile::encodeName(netrc).constData(), 0600) == 0);
        QVERIFY(ScratchSettings::write(scratch.userFile(), ini.toUtf8()));

        const StationSettings s = StationSettingsFile::read();
        QVERIFY2(s.problems.isEmpty(), qPrintable(s.problems.join('\n')));
    }

    void theExamplesShowEveryKey_data()
    {
        QTest::addColumn<QString>("ini");
        QTest::newRow("README") << iniBlocks(readText(sourceFile("README.md"))).join('\n');
        QTest::newRow("installed example") << readText(sourceFile("packaging/oral-exam-recorder.example.ini"));
    }

    void theExamplesShowEveryKey()
    {
        QFETCH(QString, ini);
        QCOMPARE(keysOf(ini), sorted(StationSettingsFile::knownKeys()));
    }
};

QTEST_GUILESS_MAIN(TestSettingsExamples)
#include "tst_settings_examples.moc"
