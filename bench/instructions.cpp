// One copy of one generated message, for callgrind to count: run it with
//   valgrind --tool=callgrind --collect-atstart=no --toggle-collect=measured ...
// so that only the call inside measured() is counted, not making the message.
//
// usage: message_write_instructions KIND SIZE COPY
//   KIND: mail, adversarial or random; SIZE: bytes; COPY: message_write,
//   memchr_stuffer or memcpy.  Exits non-zero if the copy's output differs
//   from the routine's joined chunks.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "messages.h"

namespace {

using Copy = std::size_t (*)(std::string_view msg, char *out);

std::size_t copy_with_memcpy(std::string_view msg, char *out)
{
    std::memcpy(out, msg.data(), msg.size());
    return msg.size();
}

// The only function callgrind counts.  The program is linked with -z now, so
// no symbol is resolved lazily in here.
__attribute__((noinline)) std::size_t measured(Copy copy, std::string_view msg, char *out)
{
    return copy(msg, out);
}

} // namespace

int main(int argc, char **argv)
{
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.size() != 3) {
        std::cerr << "usage: message_write_instructions KIND SIZE COPY\n";
        return EXIT_FAILURE;
    }
    MessageKind kind = MessageKind::mail;
    if (args[0] == "adversarial") {
        kind = MessageKind::adversarial;
    } else if (args[0] == "random") {
        kind = MessageKind::random;
    } else if (args[0] != "mail") {
        std::cerr << "message_write_instructions: unknown kind " << args[0] << "\n";
        return EXIT_FAILURE;
    }
    const std::string msg = make_message(kind, std::stoul(std::string(args[1])));
    std::vector<char> out(output_room(msg));
    Copy copy = copy_with_memcpy;
    if (args[2] == "message_write") {
        copy = stuff_with_message_write;
    } else if (args[2] == "memchr_stuffer") {
        copy = stuff_with_memchr;
    } else if (args[2] != "memcpy") {
        std::cerr << "message_write_instructions: unknown copy " << args[2] << "\n";
        return EXIT_FAILURE;
    }
    const std::size_t n = measured(copy, msg, out.data());

    if (args[2] != "memcpy") {
        std::vector<char> want(output_room(msg));
        const std::size_t m = stuff_with_message_write(msg, want.data());
        if (n != m || std::memcmp(out.data(), want.data(), n) != 0) {
            std::cerr << args[2] << " disagrees with the routine's chunks\n";
            return EXIT_FAILURE;
        }
    }
    return EXIT_SUCCESS;
}
