// Names with "%1", "%2", "%3" in them (an exam number, a candidate's name, a
// station, a folder) are shown and used as written wherever the programs
// format them: the --deliver run's lines, --verify's verdict, the roster's
// rows, and the manifest's temporary file, which must land in its own
// folder. The real programs on a folder target.

#include "station/Manifest.h"
#include "delivery/Queue.h"
#include "fixtures/Collection.h"
#include "fixtures/ScratchSettings.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

namespace {

// OER_BINARY_DIR is read anew at each call. initTestCase has already failed the run if the path
// does not lead to an executable.
QString program(const QString &name)
{
    return QDir(qEnvironmentVariable("OER_BINARY_DIR")).filePath(name);
}

// Output and exit status of one run of a program, within a minute.
int run(const QString &name, const QStringList &arguments, QString *output)
{
    QProcess p;
    // Merged, so the checks on the output need not know which stream a line was written to.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program(name), arguments);
    // Also false when the program could not be started, so a failed start ends here too, with -1.
    if (!p.waitForFinished(60000)) {
        p.kill();
        // Reaps the killed process before the QProcess is destroyed.
        p.waitForFinished();
        *output = QStringLiteral("<no end within a minute>");
        return -1;
    }
    *output = QString::fromUtf8(p.readAll());
    // A crash counts as -1, which matches neither of the codes the tests expect (0 and 1).
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// A short write counts as failure. The file is closed, and so flushed, on return, before a program
// is started to read it.
bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

} // namespace

class TestPercentNames : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        for (const QString &name : {QStringLiteral("oral-exam-recorder"), QStringLiteral("oral-exam-roster")})
            if (!QFileInfo(program(name)).isExecutable())
                QFAIL(qPrintable(name + " is not built (OER_BINARY_DIR)"));
    }

    // The three runs build on each other: --deliver fills the share from the queue, --verify reads
    // the manifest beside the recording, and the roster reads the share. Chained arg() calls would
    // show here: "%1: %2".arg("100%1").arg("x") gives "100x: %2", because the second call fills
    // the marker that came in with the value.
    void deliveredVerifiedAndListedAsWritten()
    {
        ScratchSettings scratch;
        const QString share = scratch.base() + "/share";
        const QString recordings = scratch.base() + "/录音%2";
        QVERIFY(QDir().mkpath(share) && QDir().mkpath(recordings));
        QVERIFY(ScratchSettings::write(scratch.userFile(),
                                       ("[station]\nname=st%1\n[collection]\ntarget=" + share + "\n").toUtf8()));

        const QString delivered = recordings + "/261214100000100%1王%2芳%3.Mp3";
        QVERIFY(writeBytes(delivered, QByteArray(4096, 'a')));
        // The 61.0 and 60 given here come back in the roster's row as "[61.0 s / 60 s]".
        QVERIFY(writeManifest(delivered, completeManifest(delivered, "100%1", "王%2芳%3", 61.0, 60)));
        const QString gone = recordings + "/261214101000200%3李%1.Mp3";
        QVERIFY(writeBytes(gone, "b"));
        DeliveryQueue queue(recordings);
        DeliveryJob job;
        QString error;
        QVERIFY2(queue.enqueue(delivered, &job, &error), qPrintable(error));
        QVERIFY2(queue.enqueue(gone, &job, &error), qPrintable(error));
        // Removed only after it was queued, so the run meets a job whose recording no longer
        // exists.
        QVERIFY(QFile::remove(gone));

        QString out;
        // 1: a recording is lost; the other is delivered and verified.
        QCOMPARE(run("oral-exam-recorder", {"--deliver", recordings}, &out), 1);
        QVERIFY2(out.contains("261214100000100%1王%2芳%3.Mp3: 已上传并校验"), qPrintable(out));
        QVERIFY2(out.contains("261214101000200%3李%1.Mp3: lost (第 1 次) 本地录音文件不存在"), qPrintable(out));

        QCOMPARE(run("oral-exam-recorder", {"--verify", delivered + ".json"}, &out), 0);
        QVERIFY2(out.contains("一致：" + QDir::toNativeSeparators(delivered) + " 与录音记录相符（4096 字节"),
                 qPrintable(out));

        const QString roster = scratch.base() + "/roster.csv";
        QVERIFY(writeBytes(roster, QStringLiteral("100%1,王%2芳%3\n").toUtf8()));
        QCOMPARE(run("oral-exam-roster", {roster, share}, &out), 0);
        QVERIFY2(out.contains("100%1\t王%2芳%3\t"), qPrintable(out));
        QVERIFY2(out.contains("st%1/261214100000100%1王%2芳%3.Mp3 [61.0 s / 60 s]"), qPrintable(out));
    }

    void manifestLandsInAFolderWithPercentSigns()
    {
        ScratchSettings scratch;
        const QString folder = scratch.base() + "/夹%1%2";
        QVERIFY(QDir().mkpath(folder));
        QString reason;
        QVERIFY2(Manifest::writeFileAtomically(folder + "/x.json", "{}", &reason), qPrintable(reason));
        // Hidden files are listed too, so a temporary file left behind would fail this.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList({"x.json"}));
        // A temporary file whose path had its markers filled in would show up here as an extra
        // entry.
        QCOMPARE(QDir(scratch.base()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList({"home", "夹%1%2"}));
    }
};

QTEST_GUILESS_MAIN(TestPercentNames)
#include "tst_percent_names.moc"
