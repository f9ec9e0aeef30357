#pragma once

// Child processes for the benchmarks: a simulated device, and the programs measured
// against it, each its own process so that each is measured with what it costs, CPU
// time included (wait4), and none shares an event loop with another.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace Bench {

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

inline std::string ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One program run with its standard output going to a file.
class Process {
public:
    // `environment`: NAME=VALUE entries added to this program's environment.
    Process(const std::vector<std::string>& argv, const std::string& outputPath,
            const std::vector<std::string>& environment = {})
        : OutputPath(outputPath)
    {
        std::vector<char*> env(environment.size());
        for (std::size_t i = 0; i < environment.size(); ++i)
            env[i] = const_cast<char*>(environment[i].c_str());
        for (char** e = environ; *e; ++e)
            env.push_back(*e);
        env.push_back(nullptr);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        Started = Clock::now();
        const int error = posix_spawn(&Pid, args[0], &actions, nullptr, args.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0)
            throw std::runtime_error("cannot start " + argv[0]);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process()
    {
        if (Running()) {
            ::kill(Pid, SIGKILL);
            Wait();
        }
    }

    bool Running() const { return !Ended; }

    // Waits for the end; true when it ended by itself (or by the signal we sent).
    void Wait()
    {
        if (Ended)
            return;
        int status = 0;
        rusage usage{};
        while (::wait4(Pid, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        Ended = true;
        WallSeconds = SecondsSince(Started);
        CpuSeconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                     (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        ExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // SIGTERM, and SIGKILL if that has not ended it within 5 s.
    void Terminate()
    {
        if (Ended)
            return;
        ::kill(Pid, SIGTERM);
        const auto until = Clock::now() + std::chrono::seconds(5);
        while (!Exited() && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!Exited())
            ::kill(Pid, SIGKILL);
        Wait();
    }

    std::string Output() const { return ReadWholeFile(OutputPath); }

    pid_t Pid = -1;
    double WallSeconds = 0;
    double CpuSeconds = 0;
    int ExitStatus = -1;

private:
    // Whether it has ended, leaving it to Wait() to collect.
    bool Exited() const
    {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(Pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == Pid;
    }

    std::string OutputPath;
    Clock::time_point Started;
    bool Ended = false;
};

// belvoran-devsim on a pseudo-terminal of its own, writing its turnarounds to a file.
class Device {
public:
    Device(const std::string& devsim, const std::vector<std::string>& options, const std::string& dir)
        : TimingPath(dir + "/timing.txt"), ExchangeTimesPath(dir + "/exchange.txt"),
          Sim(Arguments(devsim, options, TimingPath, ExchangeTimesPath), dir + "/devsim.out")
    {
        const auto until = Clock::now() + std::chrono::seconds(10);
        for (;;) {
            const std::string out = ReadWholeFile(dir + "/devsim.out");
            const std::size_t end = out.find('\n');
            if (end != std::string::npos) {
                Path = out.substr(0, end);
                return;
            }
            if (Clock::now() > until)
                throw std::runtime_error("the simulated device did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Stops the device; then its turnarounds are complete.
    void Stop() { Sim.Terminate(); }

    // Microseconds from each acknowledgement to the next block, as milliseconds.
    std::vector<double> TurnaroundsMs() const
    {
        std::vector<double> ms;
        std::ifstream in(TimingPath);
        double us = 0;
        while (in >> us)
            ms.push_back(us / 1000.0);
        return ms;
    }

    // For each checksum the device sent, the milliseconds from the start command's
    // arrival to it: the same start and end for every client, as the device saw them.
    std::vector<double> ExchangeTimesMs() const { return ReadMicroseconds(ExchangeTimesPath); }

    std::string Path;

private:
    static std::vector<std::string> Arguments(const std::string& devsim, std::vector<std::string> options,
                                              const std::string& timing, const std::string& exchangeTimes)
    {
        options.insert(options.begin(), devsim);
        options.push_back("--timing");
        options.push_back(timing);
        options.push_back("--exchange-times");
        options.push_back(exchangeTimes);
        return options;
    }

    static std::vector<double> ReadMicroseconds(const std::string& path)
    {
        std::vector<double> ms;
        std::ifstream in(path);
        double us = 0;
        while (in >> us)
            ms.push_back(us / 1000.0);
        return ms;
    }

    std::string TimingPath;
    std::string ExchangeTimesPath;
    Process Sim;
};

} // namespace Bench
