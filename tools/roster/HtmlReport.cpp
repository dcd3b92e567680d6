#include "tools/roster/HtmlReport.h"

#include "tools/roster/ReportPage.h"
#include "tools/roster/Sound.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>

#include <sys/stat.h>

namespace Roster {

namespace {

const QString kMarker = QStringLiteral(".oral-exam-report");
// A folder of the report's: made when missing, refused when it is a link or
// not a folder, so nothing is written through a link out of DIR.
bool ownFolder(const QString &path, QString *error)
{
    struct stat st
    {
    };
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
        if (QDir().mkdir(path))
            return true;
        *error = QStringLiteral("无法创建报告文件夹");
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = QStringLiteral("报告文件夹中已有同名的文件或链接");
        return false;
    }
    return true;
}

// A file of the report's, opened for writing under a new name that replaces
// path when committed: a link there would be replaced, not followed.
bool startFile(QSaveFile *f, QString *error)
{
    struct stat st
    {
    };
    if (::lstat(QFile::encodeName(f->fileName()).constData(), &st) == 0 && !S_ISREG(st.st_mode)) {
        *error = QStringLiteral("报告文件夹中的 %1 不是普通文件").arg(QFileInfo(f->fileName()).fileName());
        return false;
    }
    if (!f->open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("无法写入报告：%1").arg(f->errorString());
        return false;
    }
    return true;
}

bool writeFile(const QString &path, const QByteArray &data, QString *error)
{
    QSaveFile f(path);
    if (!startFile(&f, error))
        return false;
    if (f.write(data) != data.size() || !f.commit()) {
        *error = QStringLiteral("无法写入报告：%1").arg(f.errorString());
        return false;
    }
    return true;
}

QByteArray resource(const QString &name)
{
    QFile f(QStringLiteral(":/report/") + name);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// Where a recording the roster read went.
struct Copy
{
    QString id;              // its files' name in the report; empty when none was kept
    QString problem;         // why none was kept, when its check passed
    qsizetype decoding = -1; // its place in the decoders' queue
};

} // namespace

struct HtmlReport::State
{
    QString root;
    QString label;
    int threads = 0;
    bool ready = false;
    std::unique_ptr<DecodePool> pool;
    QStringList decoding;        // the copies handed to the decoders, in order
    QHash<QString, Copy> copies; // by the recording's path on the target
    // The recording being read.
    std::unique_ptr<QSaveFile> file;
    QString id;
    QString problem;

    QString filePath(const QString &folder, const QString &id, const char *suffix) const
    {
        return QDir(root).filePath(folder + QLatin1Char('/') + id + QLatin1String(suffix));
    }
};

HtmlReport::HtmlReport(const QString &dir, const QString &targetLabel, int threads) : m(std::make_unique<State>())
{
    m->root = QDir::cleanPath(QDir::current().absoluteFilePath(dir));
    m->label = targetLabel;
    m->threads = threads;
}

HtmlReport::~HtmlReport() = default;

bool HtmlReport::open(QString *error)
{
    const QString &root = m->root;
    const bool existed = QFileInfo::exists(root);
    // Only DIR itself is made: its parents are the examiner's to choose.
    if (!QFileInfo(QFileInfo(root).path()).isDir()) {
        *error = QStringLiteral("报告文件夹所在的文件夹不存在");
        return false;
    }
    if (!ownFolder(root, error))
        return false;
    // A folder of someone else's is left alone: the report replaces only
    // what an earlier report wrote.
    if (existed && !QDir(root).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden) &&
        !QFileInfo::exists(QDir(root).filePath(kMarker))) {
        *error = QStringLiteral("报告文件夹不是空的，也不是以前的报告");
        return false;
    }
    if (!writeFile(QDir(root).filePath(kMarker), "oral-exam-roster --html\n", error) ||
        !ownFolder(QDir(root).filePath(QStringLiteral("audio")), error) ||
        !ownFolder(QDir(root).filePath(QStringLiteral("wave")), error))
        return false;
    m->pool = std::make_unique<DecodePool>(m->threads);
    m->ready = true;
    return true;
}

void HtmlReport::begin(const Recording &)
{
    m->file.reset();
    m->problem.clear();
    if (!m->ready)
        return;
    // Numbered by the copies kept so far: one that is dropped leaves no hole.
    m->id = QStringLiteral("r%1").arg(m->decoding.size() + 1, 3, 10, QLatin1Char('0'));
    m->file = std::make_unique<QSaveFile>(m->filePath(QStringLiteral("audio"), m->id, ".mp3"));
    if (!startFile(m->file.get(), &m->problem))
        m->file.reset();
}

void HtmlReport::write(const char *data, qint64 size)
{
    if (m->file && m->problem.isEmpty() && m->file->write(data, size) != size)
        m->problem = QStringLiteral("无法写入报告：%1").arg(m->file->errorString());
}

void HtmlReport::end(const Recording &r)
{
    std::unique_ptr<QSaveFile> file = std::move(m->file);
    if (!m->ready || r.check != QLatin1String("verified"))
        return; // not the manifest's bytes: the copy is thrown away unseen
    Copy &copy = m->copies[r.path];
    if (m->problem.isEmpty() && file && !file->commit())
        m->problem = QStringLiteral("无法写入报告：%1").arg(file->errorString());
    if (!m->problem.isEmpty() || !file) {
        copy.problem = m->problem;
        return;
    }
    copy.id = m->id;
    copy.decoding = m->decoding.size();
    m->decoding.append(file->fileName());
    m->pool->add(file->fileName());
}

bool HtmlReport::finish(const Report &report, QString *error)
{
    if (!m->ready) {
        *error = QStringLiteral("报告文件夹没有准备好");
        return false;
    }
    const QList<SoundProfile> sounds = m->pool->finish();
    QList<ReportEntry> entries;
    auto add = [&](const Recording &r) {
        ReportEntry e;
        e.recording = &r;
        const Copy copy = m->copies.value(r.path);
        if (r.check != QLatin1String("verified"))
            e.audioProblem = QStringLiteral("录音未通过校验，不放入报告");
        else if (copy.id.isEmpty())
            e.audioProblem = copy.problem;
        e.id = copy.id;
        e.audio = !copy.id.isEmpty();
        if (copy.decoding >= 0)
            e.sound = sounds[copy.decoding];
        entries.append(e);
    };
    for (const Row &row : report.rows)
        for (const Recording &r : row.recordings)
            add(r);
    for (const Recording &r : report.extra)
        add(r);
    // A recording on two candidates' rows has one copy and one strip.
    QHash<QString, bool> written;
    for (ReportEntry &e : entries) {
        if (!e.audio)
            continue;
        if (!e.sound.decoded) {
            // Nothing a browser could play either: the row says why instead.
            e.audioProblem = e.sound.error;
            e.audio = false;
            QFile::remove(m->filePath(QStringLiteral("audio"), e.id, ".mp3"));
        } else if (!written.contains(e.id)) {
            written.insert(e.id, true);
            if (!writeFile(m->filePath(QStringLiteral("wave"), e.id, ".svg"), stripSvg(e.sound).toUtf8(), error))
                return false;
        }
    }
    ReportEntries byRecording;
    for (const ReportEntry &e : entries)
        byRecording.insert(e.recording, &e);
    const QString &root = m->root;
    return writeFile(QDir(root).filePath(QStringLiteral("report.css")), resource(QStringLiteral("report.css")),
                     error) &&
           writeFile(QDir(root).filePath(QStringLiteral("report.js")), resource(QStringLiteral("report.js")), error) &&
           writeFile(QDir(root).filePath(QStringLiteral("marks.csv")), marksCsv(report, byRecording), error) &&
           writeFile(QDir(root).filePath(QStringLiteral("index.html")),
                     pageHtml(report, byRecording, m->label).toUtf8(), error);
}

} // namespace Roster
