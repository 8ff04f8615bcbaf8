#include "messages.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "message_write.h"

const char *kind_name(MessageKind kind)
{
    switch (kind) {
    case MessageKind::mail: return "mail";
    case MessageKind::adversarial: return "adversarial";
    case MessageKind::random: return "random";
    }
    return "?";
}

namespace {

// A fixed-seed xorshift generator: the same bytes on every run and machine.
class Bytes {
  public:
    std::uint64_t next()
    {
        state_ ^= state_ << 13U;
        state_ ^= state_ >> 7U;
        state_ ^= state_ << 17U;
        return state_;
    }

  private:
    std::uint64_t state_ = 0x9E3779B97F4A7C15ULL;
};

} // namespace

std::string make_message(MessageKind kind, std::size_t size)
{
    std::string msg;
    msg.reserve(size);
    Bytes bytes;
    switch (kind) {
    case MessageKind::mail:
        while (msg.size() < size) {
            // One line in eight starts with a period; lines are 40 to 99 bytes.
            const std::uint64_t r = bytes.next();
            if (r % 8 == 0) {
                msg += '.';
            }
            const std::size_t words = 6 + ((r >> 8U) % 10);
            for (std::size_t w = 0; w < words; ++w) {
                const std::size_t letters = 2 + (bytes.next() % 7);
                for (std::size_t k = 0; k < letters; ++k) {
                    msg += static_cast<char>('a' + (bytes.next() % 26));
                }
                msg += ' ';
            }
            msg += '\n';
        }
        break;
    case MessageKind::adversarial:
        while (msg.size() < size) {
            msg += "\n.";
        }
        break;
    case MessageKind::random:
        while (msg.size() < size) {
            msg += static_cast<char>(bytes.next() >> 56U);
        }
        break;
    }
    msg.resize(size);
    return msg;
}

std::size_t output_room(std::string_view msg)
{
    return msg.size() + (msg.size() / 2) + 4;
}

std::size_t stuff_with_memchr(std::string_view msg, char *out)
{
    const char *p = msg.data();
    const char *const end = p + msg.size();
    char *o = out;
    while (p < end) {
        const void *found = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        const char *line_end = found == nullptr ? end : static_cast<const char *>(found) + 1;
        std::memcpy(o, p, static_cast<std::size_t>(line_end - p));
        o += line_end - p;
        p = line_end;
        if (found != nullptr && p < end && *p == '.') {
            *o++ = '.';
            *o++ = '.';
            ++p;
        }
    }
    return static_cast<std::size_t>(o - out);
}

namespace {

// Single-threaded benchmarks only: the sink's cursor is one global.
char *sink_cursor = nullptr; // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

} // namespace

void message_write_observe(const char *buffer, int j)
{
#ifdef BENCH_SINK_EXACT
    // Append exactly the chunk's j bytes, one at a time.
    for (int k = 0; k < j; ++k) {
        *sink_cursor++ = buffer[k];
    }
#else
    // Copy the whole buffer, a fixed four-byte move, and keep only j bytes;
    // the output has room for the bytes past a last short chunk.
    std::memcpy(sink_cursor, buffer, 4);
    sink_cursor += j;
#endif
}

std::size_t stuff_with_message_write(std::string_view msg, char *out)
{
    sink_cursor = out;
    message_write(const_cast<char *>(msg.data()), static_cast<int>(msg.size()));
    return static_cast<std::size_t>(sink_cursor - out);
}
