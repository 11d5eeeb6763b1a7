/*
 * Runs one program to its end and reports its exit, its output and its peak memory. The argument
 * and environment arrays are built first, then the child is spawned with its streams redirected,
 * polled until it ends or the limit passes, and its output files are read last. Files rather than
 * pipes take the output, so a child that writes a lot cannot block while nobody reads.
 */
#include "support/Spawn.h"

#include "support/TestTime.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace zentorq::test {

ProgramRun SpawnProgram(const QByteArray& program, const QList<QByteArray>& arguments, const QStringList& environment,
                        int hangLimitSeconds)
{
    QTemporaryDir dir;
    const QByteArray outPath = QFile::encodeName(dir.filePath(QStringLiteral("out")));
    const QByteArray errPath = QFile::encodeName(dir.filePath(QStringLiteral("err")));
    // The program is argv[0] and also the path to run; posix_spawn does not search PATH, so a bare
    // name is looked up in the current directory.
    std::vector<QByteArray> storage{program};
    for (const QByteArray& argument : arguments)
        storage.push_back(argument);
    const std::size_t argumentCount = storage.size();
    for (const QString& variable : environment)
        storage.push_back(variable.toUtf8());
    std::vector<char*> argv, envp;
    // Done only once storage is complete, as the pointers lead into its elements, which must stay
    // put until posix_spawn returns. With two arguments and one variable, entries 0 to 2 go to
    // argv and entry 3 to envp.
    for (std::size_t i = 0; i < storage.size(); ++i)
        (i < argumentCount ? argv : envp).push_back(storage[i].data());
    // Both arrays have to end in a null pointer, which is how their length is found.
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The test binary ignores SIGPIPE; the program must see the default.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Without this flag the signal set above is ignored, and an ignored SIGPIPE would stay ignored
    // across exec.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ProgramRun run;
    // posix_spawn returns the error number itself. There is no child to wait for, so the default
    // result goes back, with exited false and exitCode -1.
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << program.constData() << ": " << spawned;
        return run;
    }
    int status = 0;
    rusage usage{};
    const auto limit = std::chrono::steady_clock::now() + Scaled(std::chrono::seconds(hangLimitSeconds));
    // With WNOHANG, wait4 returns 0 while the child runs; once it has ended, the same call reaps
    // it and fills in status and usage.
    while (wait4(pid, &status, WNOHANG, &usage) == 0) {
        if (std::chrono::steady_clock::now() > limit) {
            ADD_FAILURE() << program.constData() << " hung";
            kill(pid, SIGKILL);
            // Blocks until the killed child is reaped, so no zombie is left. The result then shows
            // signal 9 and exitCode -1, along with whatever output was written before.
            wait4(pid, &status, 0, &usage);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run.exited = WIFEXITED(status);
    // The exit status means something only after a normal exit.
    run.exitCode = run.exited ? WEXITSTATUS(status) : -1;
    run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    // Linux gives ru_maxrss in KiB, so no conversion is needed.
    run.peakRssKiB = usage.ru_maxrss;
    // Read before returning, as the files go away with the temporary directory.
    QFile out(QFile::decodeName(outPath)), err(QFile::decodeName(errPath));
    if (out.open(QIODevice::ReadOnly))
        run.out = out.readAll();
    if (err.open(QIODevice::ReadOnly))
        run.err = err.readAll();
    return run;
}

} // namespace zentorq::test
