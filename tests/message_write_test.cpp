#include <gtest/gtest.h>

#include <climits>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "chunks.h"
#include "guard_page.h"
#include "message_write.h"

// The renamed entry of the shipped unit.
int loop_ok_main(void);

namespace {

using namespace std::string_view_literals;

struct ChunkCase {
    std::string_view input; // built with ""sv, so NUL bytes count
    Chunks expected;
};

TEST(MessageWriteChunks, EachCaseAgainstAGuardPage)
{
    // Chunks with the chunk bound of two: a step begins only while a chunk holds
    // fewer than two bytes, and an escape (three bytes) is never split.
    const std::vector<ChunkCase> cases = {
        {""sv, {}},
        {"a"sv, {"a"}},
        {"abc"sv, {"ab", "c"}},
        {"\n."sv, {"\n.."}},
        {"\n.."sv, {"\n..", "."}},
        {"\n\n."sv, {"\n\n.."}},
        {"a\n"sv, {"a\n"}},
        {"\n"sv, {"\n"}},
        {".a"sv, {".a"}},
        {"\r."sv, {"\r."}},
        {"\r\n."sv, {"\r\n.."}},
        {".\n"sv, {".\n"}},
        {"ab\n.cd"sv, {"ab", "\n..", "cd"}},
        {"a\n.b"sv, {"a\n..", "b"}},
        {"\n.\n."sv, {"\n..", "\n.."}},
        {"\n.\n.."sv, {"\n..", "\n..", "."}},
        {"\0\n.\0"sv, {std::string("\0\n..", 4), std::string("\0", 1)}},
        {"message\0\0"sv, {"me", "ss", "ag", std::string("e\0", 2), std::string("\0", 1)}},
        // Bytes above 0x7F compare by value whether char is signed or not.
        {"\x80\xff\x7f"sv, {"\x80\xff", "\x7f"}},
        {"\xff\n.\x80"sv, {"\xff\n..", "\x80"}},
    };
    GuardPage page;
    for (const ChunkCase &c : cases) {
        const char *msg = page.place_at_end(c.input);
        const Chunks seen = chunks_of(msg, static_cast<int>(c.input.size()));
        EXPECT_TRUE(seen == c.expected) << "input " << as_literal(c.input) << " (" << c.input.size()
                                        << " bytes, last byte before an unreadable page)\n"
                                        << expected_and_seen(c.expected, seen);
    }
}

TEST(MessageWriteChunks, ProgramEntryPassesAllNineBytes)
{
    // The entry's message is the seven letters and both NUL bytes: a length
    // of seven, or the letters alone, would lose the NULs.
    const Chunks expected = {"me", "ss", "ag", std::string("e\0", 2), std::string("\0", 1)};
    const ChunkRecorder recorder(9);
    EXPECT_EQ(loop_ok_main(), 0);
    EXPECT_TRUE(recorder.chunks() == expected) << expected_and_seen(expected, recorder.chunks());
}

TEST(MessageWriteChunks, BufferKeepsEarlierBytesPastAShorterChunk)
{
    // "a" then an escape fill all four bytes; the one-byte chunk after them
    // overwrites buffer[0] only.
    const std::string_view input = "a\n.b";
    const ChunkRecorder recorder(input.size());
    message_write(const_cast<char *>(input.data()), static_cast<int>(input.size()));
    const Chunks expected = {"a\n..", "b\n.."};
    EXPECT_TRUE(recorder.buffers() == expected)
        << "input " << as_literal(input)
        << "\n  buffers expected after each chunk: " << described(expected)
        << "\n  buffers seen:                      " << described(recorder.buffers());
}

TEST(MessageWriteBounds, LineFeedLastIsCopiedAloneAndNothingAfterItIsRead)
{
    GuardPage page;
    // At a page's end, a read of the byte after the line feed would fault.
    const Chunks expected = {"ab", "\n"};
    const Chunks at_page_end = chunks_of(page.place_at_end("ab\n"), 3);
    EXPECT_TRUE(at_page_end == expected)
        << "input \"ab\\n\" (3 bytes, last byte before an unreadable page)\n"
        << expected_and_seen(expected, at_page_end);

    // With a readable period right after it, a read past len would escape it.
    const char *before_period = page.place_at_end("ab\n.");
    const Chunks seen = chunks_of(before_period, 3);
    EXPECT_TRUE(seen == expected) << "input \"ab\\n\" (3 bytes) followed in memory by '.'\n"
                                  << expected_and_seen(expected, seen);
}

TEST(MessageWriteBounds, LengthZeroOrBelowReadsAndWritesNothing)
{
    GuardPage page;
    for (const int len : {0, -1, -9, INT_MIN}) {
        for (char *msg : {page.unreadable(), static_cast<char *>(nullptr)}) {
            const ChunkRecorder recorder(0);
            message_write(msg, len);
            EXPECT_TRUE(recorder.chunks().empty())
                << "len " << len << " must end the call before any chunk; chunks seen: "
                << described(recorder.chunks());
        }
    }
}

// Every message up to kModelMaxLength bytes over these five bytes.  The
// routine's control flow depends only on whether a byte is a line feed, a
// period or neither, so these cover every path any message that short can
// take; carriage return and NUL stand for the bytes that look special but
// are not.
constexpr char kAlphabet[] = {'\n', '.', '\r', 'a', '\0'};
constexpr int kModelMaxLength = MODEL_CHECK_MAX_LENGTH;

TEST(MessageWriteModel, EveryShortMessageMatchesTheReferenceModel)
{
    constexpr int kSymbols = static_cast<int>(sizeof kAlphabet);
    GuardPage page;
    ChunkRecorder recorder(kModelMaxLength);
    long long checked = 0;
    int failures = 0;
    for (int length = 0; length <= kModelMaxLength; ++length) {
        std::vector<int> digits(static_cast<std::size_t>(length), 0);
        std::string input(static_cast<std::size_t>(length), kAlphabet[0]);
        for (;;) {
            recorder.clear();
            message_write(page.place_at_end(input), length);
            // Past the tenth failure only count: describing every failing
            // message of millions would make a wrong routine fail slowly.
            if (!model_holds(input, recorder.chunks()) && ++failures <= 10) {
                ADD_FAILURE() << model_fault(input, recorder.chunks());
            }
            ++checked;
            // Next message of this length, counting in base kSymbols.
            int k = 0;
            while (k < length && ++digits[static_cast<std::size_t>(k)] == kSymbols) {
                digits[static_cast<std::size_t>(k)] = 0;
                input[static_cast<std::size_t>(k)] = kAlphabet[0];
                ++k;
            }
            if (k == length) {
                break;
            }
            input[static_cast<std::size_t>(k)] = kAlphabet[digits[static_cast<std::size_t>(k)]];
        }
    }
    EXPECT_EQ(failures, 0) << failures << " of " << checked << " messages failed";
    RecordProperty("messages_checked", std::to_string(checked));
    std::cout << "model check: " << checked << " messages of 0 to " << kModelMaxLength << " bytes, "
              << failures << " failed\n";
}

TEST(MessageWriteConcurrency, ThreadsOverOneMessageEachSeeTheirOwnChunks)
{
    // One shared, read-only message with escapes, a line feed last, NULs
    // and carriage returns; every thread must see exactly the chunks a
    // single call sees.
    std::string shared;
    for (int k = 0; k < 500; ++k) {
        shared += (k % 3 == 0) ? "line\n.dot\r\n.."sv : "x\0\n\n.y"sv;
    }
    shared += '\n';
    const int len = static_cast<int>(shared.size());
    const Chunks expected = chunks_of(shared.data(), len);
    ASSERT_EQ(joined(expected), dot_stuffed(shared));

    constexpr int kThreads = 8;
    constexpr int kCallsPerThread = 20;
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int call = 0; call < kCallsPerThread; ++call) {
                if (chunks_of(shared.data(), len) != expected) {
                    ++mismatches[static_cast<std::size_t>(t)];
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(mismatches[static_cast<std::size_t>(t)], 0)
            << "thread " << t << ": " << mismatches[static_cast<std::size_t>(t)] << " of "
            << kCallsPerThread << " calls over the shared " << len
            << "-byte message saw chunks other than a single call's";
    }
}

} // namespace
