/*
 * Captures what message_write produces and checks it against a simple model. Recorders form a
 * per-thread stack: constructing one makes it current, record_chunk appends to the current one,
 * and destroying it brings back the one before. chunks_of wraps a single call in its own recorder,
 * whose chunks then go to the comparison helpers. Those rebuild the expected bytes with
 * dot_stuffed, test chunk sizes with chunk_shape_fault, and print mismatches through as_literal.
 */
#include "chunks.h"

#include <cstdlib>
#include <iostream>

#include "message_write.h"

namespace {

// Per thread by design: each thread's calls record into that thread's recorder.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
thread_local ChunkRecorder *current_recorder = nullptr;

// The routine's buffer size, as its contract states it.
constexpr std::size_t kBufferSize = 4;

} // namespace

ChunkRecorder::ChunkRecorder(std::size_t most_chunks)
    : outer_(current_recorder), most_chunks_(most_chunks)
{
    current_recorder = this;
}

ChunkRecorder::~ChunkRecorder()
{
    // Recorders must be destroyed in reverse order of construction and on the thread that made
    // them, or current_recorder would be left pointing at the wrong one.
    current_recorder = outer_;
}

void ChunkRecorder::clear()
{
    chunks_.clear();
    buffers_.clear();
}

void record_chunk(const char *buffer, int j)
{
    ChunkRecorder *recorder = current_recorder;
    if (recorder != nullptr) {
        // Tested before appending, so exactly most_chunks_ chunks fit and the next one aborts; a
        // bound of 0 aborts on the first.
        if (recorder->chunks_.size() == recorder->most_chunks_) {
            std::cerr << "message_write made more than " << recorder->most_chunks_
                      << " chunks, more than the message has bytes: some chunk read nothing, "
                         "so the walk no longer advances\n";
            std::abort();
        }
        recorder->chunks_.emplace_back(buffer, static_cast<std::size_t>(j));
        // Copies all four bytes whatever j is, so bytes past j show what earlier chunks left
        // there.
        recorder->buffers_.emplace_back(buffer, kBufferSize);
    }
}

void message_write_observe(const char *buffer, int j)
{
    record_chunk(buffer, j);
}

Chunks chunks_of(const char *msg, int len)
{
    // A negative len cast directly to size_t would become a huge bound, so it is clamped to 0.
    const ChunkRecorder recorder(len > 0 ? static_cast<std::size_t>(len) : 0);
    // The routine takes a non-const pointer but only reads through it.
    message_write(const_cast<char *>(msg), len);
    return recorder.chunks();
}

std::string joined(const Chunks &chunks)
{
    std::string all;
    for (const std::string &chunk : chunks) {
        all += chunk;
    }
    return all;
}

std::string as_literal(std::string_view bytes)
{
    std::string out = "\"";
    for (const char c : bytes) {
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\0': out += "\\0"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            if (c >= ' ' && c <= '~') {
                out += c;
            } else {
                constexpr std::string_view kHexDigits = "0123456789ABCDEF";
                // Where char is signed, bytes above 0x7F are negative and would give bad table
                // indexes; as unsigned, 0x80 yields digits 8 and 0.
                const auto byte = static_cast<unsigned char>(c);
                out += "\\x";
                out += kHexDigits[byte >> 4U];
                out += kHexDigits[byte & 0xFU];
            }
        }
    }
    return out + "\"";
}

std::string described(const Chunks &chunks)
{
    std::string out = "[";
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        out += (k == 0 ? "" : ", ") + as_literal(chunks[k]);
    }
    return out + "]";
}

std::string expected_and_seen(const Chunks &expected, const Chunks &seen)
{
    return "  chunks expected: " + described(expected) + "\n  chunks seen:     " + described(seen);
}

std::string dot_stuffed(std::string_view msg)
{
    std::string out;
    for (std::size_t k = 0; k < msg.size(); ++k) {
        out += msg[k];
        // Looks back at the message, not at out, so "\n.." gains one period, not two. The k > 0
        // test keeps a leading period from reading before the start.
        if (msg[k] == '.' && k > 0 && msg[k - 1] == '\n') {
            out += '.';
        }
    }
    return out;
}

std::string chunk_shape_fault(const Chunks &chunks)
{
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        const std::string &chunk = chunks[k];
        const char *fault = nullptr;
        // The first matching rule wins. "abc" fails for lacking an escape, while "\n\n.." passes
        // with four bytes.
        if (chunk.empty()) {
            fault = "is empty, but every chunk copies at least one byte";
        } else if (chunk.size() > kBufferSize) {
            fault = "holds more than the four-byte buffer";
        } else if (chunk.size() > 2 && !chunk.ends_with("\n..")) {
            fault = "holds more than two bytes without ending in an escape";
        } else if (chunk.size() < 2 && k + 1 < chunks.size()) {
            fault = "holds one byte, but only the last chunk may stop short of two";
        }
        if (fault != nullptr) {
            return "chunk " + std::to_string(k) + " " + as_literal(chunk) + " " + fault;
        }
    }
    return "";
}

bool model_holds(std::string_view input, const Chunks &seen)
{
    // Joining hides chunk boundaries: "a", "b" spells "ab" correctly, yet its first chunk is too
    // short, so the shape is checked too.
    return joined(seen) == dot_stuffed(input) && chunk_shape_fault(seen).empty();
}

std::string model_fault(std::string_view input, const Chunks &seen)
{
    if (model_holds(input, seen)) {
        return "";
    }
    const std::string want = dot_stuffed(input);
    const std::string shape = chunk_shape_fault(seen);
    return "input " + as_literal(input) + " (" + std::to_string(input.size()) + " bytes)\n" +
           "  output expected: " + as_literal(want) + "\n" +
           "  chunks seen:     " + described(seen) + (shape.empty() ? "" : "\n  " + shape);
}
