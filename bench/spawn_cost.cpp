// Wall time and minor page faults of starting and ending a process, for
// several programs spawned in turn: each round spawns every program once, in
// an order that rotates from round to round, so that a slow stretch of the
// machine falls on all of them alike.  Every program runs with no arguments
// and an empty environment.
//
// usage: spawn_cost ROUNDS PROGRAM...
// Prints, per program: the median wall time per spawn, the 10th and 90th
// percentiles, the median as a ratio to the first program's, and the median
// minor page faults the child accounted for itself (getrusage through wait4).
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <string>
#include <vector>

namespace {

struct Samples {
    std::vector<double> micros;
    std::vector<long> faults;
};

template <typename T> T quantile(std::vector<T> v, double q)
{
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

bool spawn_once(const char *path, Samples &s)
{
    char *const argv[] = {const_cast<char *>(path), nullptr}; // NOLINT: posix_spawn's signature
    char *const envp[] = {nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, path, nullptr, nullptr, argv, envp) != 0) {
        std::cerr << "spawn_cost: cannot spawn " << path << "\n";
        return false;
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::cerr << "spawn_cost: " << path << " did not exit with status 0\n";
        return false;
    }
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    s.micros.push_back(took.count());
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-union-access): glibc declares it in a union
    s.faults.push_back(usage.ru_minflt);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::cerr << "usage: spawn_cost ROUNDS PROGRAM...\n";
        return 2;
    }
    const long rounds = std::strtol(argv[1], nullptr, 10);
    const int n = argc - 2;
    if (rounds < 1) {
        std::cerr << "spawn_cost: ROUNDS must be a positive number\n";
        return 2;
    }
    std::vector<Samples> samples(static_cast<std::size_t>(n));
    for (long r = 0; r < rounds; ++r) {
        for (int k = 0; k < n; ++k) {
            const int p = static_cast<int>((r + k) % n);
            if (!spawn_once(argv[2 + p], samples[static_cast<std::size_t>(p)])) {
                return 1;
            }
        }
    }
    const double floor = quantile(samples[0].micros, 0.5);
    for (int p = 0; p < n; ++p) {
        const Samples &s = samples[static_cast<std::size_t>(p)];
        const double median = quantile(s.micros, 0.5);
        std::cout << argv[2 + p] << std::fixed << std::setprecision(1) << '\t' << median << '\t'
                  << quantile(s.micros, 0.1) << '\t' << quantile(s.micros, 0.9) << '\t'
                  << std::setprecision(2) << median / floor << '\t' << quantile(s.faults, 0.5)
                  << '\n';
    }
    return 0;
}
