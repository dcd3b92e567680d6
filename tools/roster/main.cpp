// oral-exam-roster ROSTER.csv TARGET [--json] [--netrc FILE] [--html DIR]
// One line per candidate: is there a verified, complete recording on the
// collection target? Exit status 0 only when every candidate has one, 1 when
// some have not, 2 when the roster or the target cannot be read.

#include "delivery/DeliveryConfig.h"
#include "delivery/DeliveryTarget.h"
#include "station/Credentials.h"
#include "tools/roster/HtmlReport.h"
#include "tools/roster/Roster.h"
#include "tools/roster/RosterTarget.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <cstdio>
#include <memory>

namespace {

// Returns the exit status for "cannot be read", so that main can report and leave in one
// statement.
int fail(const QString &why)
{
    std::fputs(qPrintable(QStringLiteral("oral-exam-roster: ") + Roster::printable(why) + QLatin1Char('\n')), stderr);
    return 2;
}

} // namespace

// The stages run from cheap to costly: arguments, roster, target and credentials, report folder,
// then the reading of the collection. Each can end the run with status 2 before the next begins,
// and standard output stays empty until all of them have succeeded.
int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("oral-exam-roster"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Lists every candidate of ROSTER.csv (exam number, name) with the state of their recording on TARGET "
        "(a folder or a WebDAV URL). The user and password of the recorder's settings file go only to the "
        "server the settings name; any other TARGET gets the credentials of a netrc file or none."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("ROSTER.csv"),
                                 QStringLiteral("exam number and name, one candidate a line"));
    parser.addPositionalArgument(QStringLiteral("TARGET"), QStringLiteral("the collection folder or WebDAV URL"));
    const QCommandLineOption json(QStringLiteral("json"), QStringLiteral("Print JSON for machines."));
    const QCommandLineOption netrc(QStringLiteral("netrc"), QStringLiteral("Take the WebDAV credentials from FILE."),
                                   QStringLiteral("FILE"));
    const QCommandLineOption htmlReport(
        QStringLiteral("html"),
        QStringLiteral("Also write the examiner's report (index.html, waveforms, the recordings, marks.csv) into DIR."),
        QStringLiteral("DIR"));
    parser.addOption(json);
    parser.addOption(netrc);
    parser.addOption(htmlReport);
    parser.process(application);
    const QStringList args = parser.positionalArguments();
    // showHelp ends the process, so args[0] and args[1] exist from here on.
    if (args.size() != 2)
        parser.showHelp(2);

    QList<Roster::Candidate> candidates;
    QString error;
    if (!Roster::readCandidates(args[0], &candidates, &error))
        return fail(error);

    Roster::TargetChoice choice;
    choice.argument = args[1];
    // The settings' target serves as the source of credentials and of the plain http permission;
    // what is read is the TARGET argument.
    choice.settings = Delivery::readConfig().target;
    choice.netrcOption = parser.value(netrc);
    choice.networkTrusted = choice.settings.plainHttpTrusted;
    CollectionTarget target;
    QString notice;
    if (!Roster::chooseTarget(choice, QDir::currentPath(), &target, &notice, &error))
        return fail(error);
    // Printed before the target is even created, so the warning precedes any sending. It goes to
    // stderr to keep --json output parseable.
    if (!notice.isEmpty())
        std::fputs(qPrintable(notice + QLatin1Char('\n')), stderr);
    // Done as soon as the chosen target is known to hold a secret, before makeTarget receives it.
    if (Delivery::holdsSecret(target))
        Delivery::keepOutOfCoreDumps();
    auto collection = Delivery::makeTarget(target, 0, &error);
    if (!collection)
        return fail(error);
    // The report's folder is made ready first: it keeps each recording as the
    // roster reads it for its check.
    std::unique_ptr<Roster::HtmlReport> html;
    // isSet is asked as well as the value, because --html with an empty argument is a mistake to
    // report, not the same as leaving the option out.
    if (parser.isSet(htmlReport)) {
        if (parser.value(htmlReport).trimmed().isEmpty())
            return fail(QStringLiteral("--html 需要一个文件夹"));
        // The label is left empty under the same "@" rule as quotedTarget, so a possible password
        // does not reach the report.
        const QString label = args[1].contains(QLatin1Char('@')) ? QString() : args[1];
        html = std::make_unique<Roster::HtmlReport>(parser.value(htmlReport), label);
        if (!html->open(&error))
            return fail(error);
    }
    Roster::Report report;
    // html.get() is null without --html. The report object stays owned by main, which still needs
    // it for finish after build has passed it the recordings.
    if (!Roster::build(candidates, *collection, &report, &error, {}, html.get())) {
        // A message of the target's may quote its root.
        if (args[1].contains(QLatin1Char('@')))
            error.replace(args[1].trimmed(), QStringLiteral("（收集目标）"));
        // The replacement above searches for the trimmed argument because chooseTarget stored an
        // address in that form.
        return fail(error);
    }
    // Finished before anything is printed: a report that cannot be completed gives status 2 and no
    // roster on standard output.
    if (html && !html->finish(report, &error))
        return fail(error);
    // Both forms end up as bytes, the text explicitly as UTF-8, and fwrite passes them on without
    // the conversion to the local encoding that qPrintable makes for messages.
    const QByteArray out = parser.isSet(json) ? Roster::toJson(report) : Roster::toText(report).toUtf8();
    std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
    // Incomplete recordings are a result, not a failure: the roster has been printed in full by
    // now, and status 1 lets a script tell this from the 2 of fail.
    return report.allComplete ? 0 : 1;
}
