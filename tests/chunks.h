// Test-side view of message_write: records every chunk a call produces and
// prints byte strings so that a failure can be read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using Chunks = std::vector<std::string>;

// While one lives, every chunk that message_write finishes on this thread is
// recorded in it.  The record belongs to the thread, so calls on several
// threads at once each see only their own chunks.
//
// Every chunk reads at least one byte of the message, so a call over len
// bytes makes at most len chunks.  A recorder given that bound stops the
// process with a message when a call exceeds it, rather than let a routine
// that no longer advances spin and record until memory runs out.
class ChunkRecorder {
  public:
    explicit ChunkRecorder(std::size_t most_chunks = SIZE_MAX);
    ~ChunkRecorder();
    ChunkRecorder(const ChunkRecorder &) = delete;
    ChunkRecorder &operator=(const ChunkRecorder &) = delete;
    ChunkRecorder(ChunkRecorder &&) = delete;
    ChunkRecorder &operator=(ChunkRecorder &&) = delete;

    // Each chunk, buffer[0] .. buffer[j - 1], in order.
    const Chunks &chunks() const { return chunks_; }
    // The whole four-byte buffer as it stood at the end of each chunk.  Only
    // bytes some chunk has written have a defined value.
    const Chunks &buffers() const { return buffers_; }
    // Forgets what was recorded, keeping the storage for the next call.
    void clear();

  private:
    friend void record_chunk(const char *buffer, int j);
    ChunkRecorder *outer_;
    std::size_t most_chunks_;
    Chunks chunks_;
    Chunks buffers_;
};

// Runs the shipped message_write over msg[0] .. msg[len - 1] and returns its
// chunks in order.
Chunks chunks_of(const char *msg, int len);

// The chunks joined, in order.
std::string joined(const Chunks &chunks);

// A byte string as a C-style literal: "a\n.\0" prints as "a\n.\0" and any
// other unprintable byte as \xNN, so NUL bytes and line feeds show.
std::string as_literal(std::string_view bytes);

// A list of chunks as ["\n..", "."].
std::string described(const Chunks &chunks);

// Both lists, one under the other, for a failure message.
std::string expected_and_seen(const Chunks &expected, const Chunks &seen);

// What the chunks must spell, stated as plainly as possible and without the
// routine's loops: the message with every period that directly follows a
// line feed written twice.
std::string dot_stuffed(std::string_view msg);

// An empty string when every chunk has a size the buffer and the chunk bound
// allow, else a sentence saying which chunk breaks which rule.  A chunk holds
// one to four bytes; it holds more than two only when it ends with a whole
// escape (line feed, period, added period); only the last chunk may hold a
// single byte.
std::string chunk_shape_fault(const Chunks &chunks);

// Whether seen, the chunks of one call over input, spell dot_stuffed(input)
// and pass chunk_shape_fault.  Cheap: builds no description.
bool model_holds(std::string_view input, const Chunks &seen);

// An empty string when seen, the chunks of one call over input, spell
// dot_stuffed(input) and pass chunk_shape_fault; else a description of the
// input, the output expected, the chunks seen and the broken rule.
std::string model_fault(std::string_view input, const Chunks &seen);
