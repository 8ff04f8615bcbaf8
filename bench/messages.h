// Messages for the benchmarks, generated deterministically, and the copies
// the routine is compared with.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

enum class MessageKind {
    mail,        // text lines of about 70 bytes, some starting with a period
    adversarial, // line feed, period, repeated: every step is an escape
    random,      // uniformly random bytes
};

const char *kind_name(MessageKind kind);

// size bytes of the given kind; the same for the same arguments on every run.
std::string make_message(MessageKind kind, std::size_t size);

// What a user might write instead of the routine: find each line feed with
// memchr, check the byte after it, append the spans between.  out must hold
// the whole result (at most one and a half times msg); returns its length.
std::size_t stuff_with_memchr(std::string_view msg, char *out);

// The routine's observed build, with a sink that appends each chunk to out.
// out must hold the whole result plus three bytes; returns its length.
std::size_t stuff_with_message_write(std::string_view msg, char *out);

// The room a result for msg needs, slack for the sink included.
std::size_t output_room(std::string_view msg);
