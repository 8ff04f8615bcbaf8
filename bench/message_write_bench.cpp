// Google Benchmark: the routine's observed build against memcpy and a memchr
// dot-stuffer, on the same messages.  Before timing anything it checks that
// all of them produce the same bytes as the routine's joined chunks.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "allocations.h"
#include "messages.h"

namespace {

// Makes a message on first request and keeps it, so the untimed set-up is not repeated when the
// library calls a benchmark again. Map nodes do not move, so a returned reference stays valid as
// later messages are added.
const std::string &message(MessageKind kind, std::size_t size)
{
    static std::map<std::pair<MessageKind, std::size_t>, std::string> made;
    // A new key gets an empty string, filled in below; an existing key leaves its message
    // untouched.
    auto [it, fresh] = made.try_emplace({kind, size});
    if (fresh) {
        it->second = make_message(kind, size);
    }
    return it->second;
}

enum class Copy { message_write, memchr_stuffer, memcpy };

// Returns the bytes written to out, which needs output_room(msg) bytes. The memcpy case adds no
// periods, so it returns the message's own length.
std::size_t run(Copy copy, const std::string &msg, char *out)
{
    switch (copy) {
    case Copy::message_write: return stuff_with_message_write(msg, out);
    case Copy::memchr_stuffer: return stuff_with_memchr(msg, out);
    case Copy::memcpy:
        // A byte copy, not a string: no terminator is wanted.
        std::memcpy(out, msg.data(), msg.size()); // NOLINT(bugprone-not-null-terminated-result)
        return msg.size();
    }
    return 0;
}

void copy_benchmark(benchmark::State &state, Copy copy, MessageKind kind)
{
    const std::string &msg = message(kind, static_cast<std::size_t>(state.range(0)));
    // Allocated before the count is read, so it stays out of allocs. For 1024 bytes the room is
    // 1024 + 512 + 4 = 1540; an adversarial message fills 1536 of them.
    std::vector<char> out(output_room(msg));
    const long long allocations_before = allocations_so_far();
    for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores): the library's idiom
        benchmark::DoNotOptimize(run(copy, msg, out.data()));
        // Makes the compiler assume memory is read here, so it cannot drop the writes to out.
        benchmark::ClobberMemory();
    }
    // A total over all iterations, not a rate. The right side is evaluated first, so storage for
    // the counter's own entry is not counted.
    state.counters["allocs"] = static_cast<double>(allocations_so_far() - allocations_before);
    // Counts message bytes, not output bytes, so added periods do not raise a copy's throughput.
    state.SetBytesProcessed(static_cast<long long>(state.iterations()) *
                            static_cast<long long>(msg.size()));
}

// Carries on after a mismatch, so one run reports each kind and size that differs.
bool outputs_agree()
{
    bool agree = true;
    for (const MessageKind kind :
         {MessageKind::mail, MessageKind::adversarial, MessageKind::random}) {
        for (const std::size_t size : {std::size_t{1} << 10U, std::size_t{1} << 20U}) {
            const std::string &msg = message(kind, size);
            std::vector<char> routine(output_room(msg));
            std::vector<char> stuffer(output_room(msg));
            const std::size_t n = stuff_with_message_write(msg, routine.data());
            const std::size_t m = stuff_with_memchr(msg, stuffer.data());
            // Lengths are compared first, so memcmp runs only when both outputs hold n bytes.
            if (n != m || std::memcmp(routine.data(), stuffer.data(), n) != 0) {
                std::cerr << kind_name(kind) << " message of " << size
                          << " bytes: the routine's chunks join to " << n
                          << " bytes, the memchr dot-stuffer writes " << m
                          << (n == m ? " bytes that differ\n" : " bytes\n");
                agree = false;
            }
        }
    }
    return agree;
}

void sizes(benchmark::internal::Benchmark *b)
{
    // Each value reaches copy_benchmark as state.range(0): 1 KiB, 1 MiB and 64 MiB.
    b->Arg(1 << 10)->Arg(1 << 20)->Arg(64 << 20);
}

// Registered as copy_benchmark/COPY/KIND/SIZE: every copy on every kind and size.
// clang-format off
BENCHMARK_CAPTURE(copy_benchmark, message_write/mail, Copy::message_write, MessageKind::mail)
    ->Apply(sizes);
BENCHMARK_CAPTURE(copy_benchmark, memchr_stuffer/mail, Copy::memchr_stuffer, MessageKind::mail)
    ->Apply(sizes);
BENCHMARK_CAPTURE(copy_benchmark, memcpy/mail, Copy::memcpy, MessageKind::mail)->Apply(sizes);
BENCHMARK_CAPTURE(copy_benchmark, message_write/adversarial, Copy::message_write,
                  MessageKind::adversarial)
    ->Apply(sizes);
BENCHMARK_CAPTURE(copy_benchmark, memchr_stuffer/adversarial, Copy::memchr_stuffer,
                  MessageKind::adversarial)
    ->Apply(sizes);
BENCHMARK_CAPTURE(copy_benchmark, memcpy/adversarial, Copy::memcpy, MessageKind::adversarial)
    ->Apply(sizes);
// Escapes are rare here: a given byte pair is line feed, period about once in 65536, or some 16
// times in 1 MiB.
BENCHMARK_CAPTURE(copy_benchmark, message_write/random, Copy::message_write, MessageKind::random)
    ->Apply(sizes);
BENCHMARK_CAPTURE(copy_benchmark, memchr_stuffer/random, Copy::memchr_stuffer,
                  MessageKind::random)
    ->Apply(sizes);
BENCHMARK_CAPTURE(copy_benchmark, memcpy/random, Copy::memcpy, MessageKind::random)->Apply(sizes);
// clang-format on

} // namespace

int main(int argc, char **argv)
{
    // Runs before the library is initialised, so a mismatch ends the program with no timings
    // printed.
    if (!outputs_agree()) {
        return EXIT_FAILURE;
    }
    std::cout << "outputs agree: the routine's joined chunks and the memchr dot-stuffer write "
                 "the same bytes for every kind at 1 KiB and 1 MiB\n";
    // --outputs-agree-only: the check above and nothing timed (CI runs it).
    if (argc == 2 && std::string(argv[1]) == "--outputs-agree-only") {
        return EXIT_SUCCESS;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return EXIT_SUCCESS;
}
