// oral-exam-roster ROSTER.csv TARGET [--json] [--netrc FILE]
// One line per candidate: is there a verified, complete recording on the
// collection target? Exit status 0 only when every candidate has one, 1 when
// some have not, 2 when the roster or the target cannot be read.

#include "delivery/Credentials.h"
#include "delivery/DeliveryConfig.h"
#include "delivery/DeliveryTarget.h"
#include "tools/roster/Roster.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <cstdio>

namespace {

int fail(const QString &why)
{
    std::fputs(qPrintable(QStringLiteral("oral-exam-roster: ") + why + QLatin1Char('\n')), stderr);
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("oral-exam-roster"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Lists every candidate of ROSTER.csv (exam number, name) with the state of their recording on TARGET "
        "(a folder or a WebDAV URL). Credentials for WebDAV come from the [collection] group of the recorder's "
        "settings file or from a netrc file."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("ROSTER.csv"), QStringLiteral("exam number and name, one candidate a line"));
    parser.addPositionalArgument(QStringLiteral("TARGET"), QStringLiteral("the collection folder or WebDAV URL"));
    const QCommandLineOption json(QStringLiteral("json"), QStringLiteral("Print JSON for machines."));
    const QCommandLineOption netrc(QStringLiteral("netrc"), QStringLiteral("Take the WebDAV credentials from FILE."),
                                   QStringLiteral("FILE"));
    parser.addOption(json);
    parser.addOption(netrc);
    parser.process(application);
    const QStringList args = parser.positionalArguments();
    if (args.size() != 2)
        parser.showHelp(2);

    QList<Roster::Candidate> candidates;
    QString error;
    if (!Roster::readCandidates(args[0], &candidates, &error))
        return fail(error);

    CollectionTarget target = Delivery::readConfig().target;
    target.target = args[1];
    if (QFileInfo(args[1]).isRelative() && !args[1].contains(QLatin1String("://")))
        target.target = QFileInfo(args[1]).absoluteFilePath();
    if (parser.isSet(netrc)) {
        target.user.clear();
        target.password.clear();
        target.netrcPath = parser.value(netrc);
    }
    if (Delivery::holdsSecret(target))
        Delivery::keepOutOfCoreDumps();
    auto collection = Delivery::makeTarget(target, 0, &error);
    if (!collection)
        return fail(error);
    Roster::Report report;
    if (!Roster::build(candidates, *collection, &report, &error))
        return fail(error);
    const QByteArray out = parser.isSet(json) ? Roster::toJson(report) : Roster::toText(report).toUtf8();
    std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
    return report.allComplete ? 0 : 1;
}
