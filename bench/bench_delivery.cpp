// Many stations finishing at once: N processes of `oral-exam-recorder
// --deliver`, each with a station name, a settings file and a recording
// folder of its own holding one recording and its manifest, deliver to one
// WebDAV server (scripts/webdav-server) at the same moment. Prints the time
// until every process has verified its recording, the CPU time of each
// process, and what the server holds: every recording once, byte for byte,
// and nothing left under a temporary name.
//
//   bench_delivery PROGRAM [STATIONS] [MEGABYTES]

#include "delivery/Queue.h"
#include "fixtures/Collection.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Builds a folder with a queued job for each station, starts one process per station against a
// single server, waits for them and judges the outcome by exit codes, the server's files and the
// stations' own queues. A child gets its folder as argument and its settings through the
// environment; its result is read back from the queue in that folder. Folders, configurations and
// start times share the station's index, while CPU times are stored in the order the children end.
// All preparation comes before the clock starts.
extern char **environ;

namespace {

double seconds(const timeval &t)
{
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

// User and system time of the WebDAV server's processes so far, those that
// run with its configuration: their own and that of workers already reaped.
double serverCpuSeconds(const QString &root)
{
    // The configuration lies two levels above the served folder: for a root of /a/b/c,
    // absolutePath() gives /a/b, section() drops the last part, and the result is /a/httpd.conf.
    const QString conf = QFileInfo(root).absolutePath().section(QLatin1Char('/'), 0, -2) + QStringLiteral("/httpd.conf");
    double ticks = 0;
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!cmdline.open(QIODevice::ReadOnly) || !cmdline.readAll().contains(QFile::encodeName(conf)))
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        // The command name in parentheses may itself hold spaces or parentheses, so splitting
        // starts two characters after the last closing one. Element 0 is then the line's third
        // field, the state, and utime, the fourteenth, is element 11.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        for (int i = 11; i <= 14 && i < fields.size(); ++i) // utime, stime, cutime, cstime
            ticks += fields[i].toDouble();
    }
    return ticks / double(sysconf(_SC_CLK_TCK));
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    // Adding 0.5 before truncation picks the nearest index: of 200 values the median is index 100
    // (99.5 + 0.5), the 95th percentile 189 (189.05 + 0.5) and the maximum 199.
    return v.empty() ? 0 : v[size_t(p * double(v.size() - 1) + 0.5)];
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_delivery PROGRAM [STATIONS] [MEGABYTES]\n");
        return 2;
    }
    QByteArray program = argv[1];
    const int stations = argc > 2 ? std::atoi(argv[2]) : 200;
    const double megabytes = argc > 3 ? std::atof(argv[3]) : 7.2;
    const qint64 size = qint64(megabytes * 1e6);

    WebDavServer server;
    QString error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    // Removed with all its contents when main returns, on the early error returns too.
    QTemporaryDir work(QStringLiteral("/tmp/oer-bench-delivery.XXXXXX"));
    const QString recording = work.filePath(QStringLiteral("source.Mp3"));
    writeBytes(recording, size, 7);

    // Every station: its folder, its recording (the same bytes, its own
    // name), a manifest, a queued job and a settings file.
    std::vector<QByteArray> folders, configs;
    for (int i = 0; i < stations; ++i) {
        const QString station = QStringLiteral("station-%1").arg(i + 1, 3, 10, QLatin1Char('0'));
        const QString folder = work.filePath(station);
        QDir().mkpath(folder + QStringLiteral("/config/oral-exam-recorder"));
        const QString file = QStringLiteral("%1/261213093005_%2_考生%3.Mp3").arg(folder).arg(20240000 + i).arg(i);
        if (!QFile::copy(recording, file) ||
            !writeManifest(file, completeManifest(file, QString::number(20240000 + i), QStringLiteral("考生%1").arg(i),
                                                  1800.0, 1800, {{"station", station}}))) {
            std::fprintf(stderr, "cannot prepare %s\n", qPrintable(folder));
            return 1;
        }
        DeliveryQueue queue(folder);
        DeliveryJob job;
        if (!queue.enqueue(file, &job, &error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
        QFile settings(folder + QStringLiteral("/config/oral-exam-recorder/oral-exam-recorder.ini"));
        settings.open(QIODevice::WriteOnly);
        // One arg() call with four values replaces the markers in a single pass, so a percent sign
        // in the password is not taken for a marker.
        settings.write(QStringLiteral("[station]\nname=%1\n[collection]\ntarget=%2\nuser=%3\npassword=%4\n")
                           .arg(station, server.url, server.user, server.password)
                           .toUtf8());
        settings.close();
        folders.push_back(QFile::encodeName(folder));
        // Holds the whole NAME=value text, because the spawn loop puts a pointer to these bytes
        // straight into the child's environment.
        configs.push_back("XDG_CONFIG_HOME=" + QFile::encodeName(folder) + "/config");
    }

    // All at once, as when a room's exams end in the same minute.
    std::vector<pid_t> pids(size_t(stations), 0);
    std::vector<double> spawnTimes(size_t(stations), 0);
    // Read before the clock starts, so that walking /proc does not count as delivery time.
    const double serverCpuBefore = serverCpuSeconds(server.root);
    QElapsedTimer clock;
    clock.start();
    // The queue records a calendar time for each finished job, which the elapsed timer cannot be
    // compared with. Taken right after the timer's start, this gives both the same zero.
    const QDateTime began = QDateTime::currentDateTime();
    for (int i = 0; i < stations; ++i) {
        std::vector<char *> env;
        for (char **e = environ; *e; ++e)
            if (qstrncmp(*e, "XDG_CONFIG_", 11) != 0)
                env.push_back(*e);
        QByteArray dirs = "XDG_CONFIG_DIRS=" + folders[size_t(i)] + "/config";
        env.push_back(configs[size_t(i)].data());
        env.push_back(dirs.data());
        env.push_back(nullptr);
        QByteArray flag = "--deliver";
        // posix_spawn does not search PATH, so PROGRAM must be given as a path. The arguments must
        // be writable char pointers, hence the byte arrays; they need to live only until the call
        // returns.
        char *args[] = {program.data(), flag.data(), folders[size_t(i)].data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Keeps the children's standard output out of the report; their error messages still
        // appear.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        spawnTimes[size_t(i)] = double(clock.elapsed()) / 1000.0;
        if (posix_spawn(&pids[size_t(i)], program.constData(), &actions, nullptr, args, env.data()) != 0) {
            std::fprintf(stderr, "cannot start %s\n", program.constData());
            return 1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    const double spawnedAt = double(clock.elapsed()) / 1000.0;
    std::vector<double> cpu;
    int failed = 0;
    for (int i = 0; i < stations; ++i) {
        int status = 0;
        rusage usage{};
        // Takes whichever child ends next, together with that child's own resource usage, which
        // waitpid would not give. With no child left it returns -1 and the loop ends early.
        const pid_t pid = wait4(-1, &status, 0, &usage);
        if (pid <= 0)
            break;
        cpu.push_back(seconds(usage.ru_utime) + seconds(usage.ru_stime));
        // A child killed by a signal has no exit code, so WIFEXITED is tested first and such a
        // child counts as failed.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            ++failed;
    }
    const double wall = double(clock.elapsed()) / 1000.0;
    const double spawned = spawnedAt;
    const double serverCpu = serverCpuSeconds(server.root) - serverCpuBefore;

    // What the server holds.
    const QString expected = sha256Hex(recording);
    int recordings = 0, manifests = 0, wrong = 0, partial = 0;
    // Hidden files are included so that a leftover under a dot name is counted as well.
    QDirIterator it(server.root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // The name decides before the content: a temporary file counts as partial even if its
        // bytes are already complete.
        if (path.endsWith(QLatin1String(".part")))
            ++partial;
        else if (path.endsWith(QLatin1String(".json")))
            ++manifests;
        else if (sha256Hex(path) == expected)
            ++recordings;
        else
            ++wrong;
    }
    // When each station's job turned verified, from the start of all, and
    // from the start of that station's process.
    int verified = 0;
    std::vector<double> done, own;
    for (size_t i = 0; i < folders.size(); ++i)
        for (const DeliveryJob &job : DeliveryQueue(QFile::decodeName(folders[i])).jobs())
            if (job.state == QLatin1String("verified")) {
                ++verified;
                done.push_back(double(began.msecsTo(job.finished)) / 1000.0);
                // A job verified 4.0 s after the common start by a process spawned at 0.5 s took
                // 3.5 s of its own.
                own.push_back(done.back() - spawnTimes[i]);
            }

    std::printf("stations %d, recording %.1f MB each, %.0f MB in all\n", stations, double(size) / 1e6,
                double(size) * stations / 1e6);
    std::printf("all started after       %.2f s\n", spawned);
    std::printf("verified after          first %.2f s, median %.2f s, last %.2f s; all processes ended %.2f s\n",
                percentile(done, 0), percentile(done, 0.5), percentile(done, 1.0), wall);
    // With 200 stations of 7.2 MB and the last verification at 12 s, this is 1440 / 12 = 120 MB/s,
    // or 960 Mbit/s.
    std::printf("throughput              %.1f MB/s (%.0f Mbit/s) to the last verification\n",
                double(size) * stations / 1e6 / percentile(done, 1.0), double(size) * stations * 8 / 1e6 / percentile(done, 1.0));
    std::printf("one station's delivery  median %.2f s, max %.2f s from its own start\n", percentile(own, 0.5),
                percentile(own, 1.0));
    std::printf("server CPU              %.1f s in all, %.3f s per delivery (Apache httpd)\n", serverCpu,
                serverCpu / std::max(1, stations));
    std::printf("CPU per delivery        median %.3f s, 95th %.3f s, max %.3f s (user+system of the --deliver process)\n",
                percentile(cpu, 0.5), percentile(cpu, 0.95), percentile(cpu, 1.0));
    std::printf("on the server           %d recordings byte for byte, %d manifests, %d wrong, %d temporary\n",
                recordings, manifests, wrong, partial);
    std::printf("queues                  %d of %d verified, %d runs failed\n", verified, stations, failed);
    // Equality matters: a recording stored twice fails the run just as a missing one does.
    const bool ok = recordings == stations && manifests == stations && wrong == 0 && partial == 0 &&
                    verified == stations && failed == 0;
    std::printf("%s\n", ok ? "every recording delivered once, none lost" : "FAILED");
    return ok ? 0 : 1;
}
