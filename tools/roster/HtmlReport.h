#pragma once

// The examiner's report: one page (index.html with its own style sheet and
// script, no network) that shows every candidate's recording with its
// waveform, its marked spans and a player, and a marks sheet (marks.csv).
// Everything goes below one folder, under names the report makes itself.
//
// The report keeps the recordings the roster reads for its check: each is
// read and hashed once, written into the folder as it is read, kept only
// when the roster calls it verified, and then decoded on worker threads
// while the roster reads the next one. Only paths wait for the decoders,
// never sound; one chunk of a recording is in memory at a time.
//
//     HtmlReport html(dir, label);
//     html.open(&error);                              // the folder, first
//     Roster::build(candidates, target, &report, &error, {}, &html);
//     html.finish(report, &error);                    // strips, page, sheet

#include "tools/roster/Roster.h"

#include <QString>

#include <memory>

namespace Roster {

class HtmlReport : public RecordingKeeper
{
public:
    // dir: a new or empty folder, or one that holds an earlier report.
    // targetLabel names the collection in the header; decoding runs over
    // threads (0: every core).
    HtmlReport(const QString &dir, const QString &targetLabel, int threads = 0);
    ~HtmlReport() override;
    HtmlReport(const HtmlReport &) = delete;
    HtmlReport &operator=(const HtmlReport &) = delete;

    // Makes the folder ready, before the roster reads anything. False with
    // *error when it cannot be used: its parent missing, someone else's
    // files in it, a link where the report's own folders go.
    bool open(QString *error);
    // Writes the strips, the page and the marks sheet for the roster's
    // report, once every recording kept is decoded. False with *error when
    // the folder cannot be written.
    bool finish(const Report &report, QString *error);

    void begin(const Recording &r) override;
    void write(const char *data, qint64 size) override;
    void end(const Recording &r) override;

private:
    struct State;
    std::unique_ptr<State> m;
};

} // namespace Roster
