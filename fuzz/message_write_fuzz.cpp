// Arbitrary bytes as a message, in a heap block of exactly their size so that
// AddressSanitizer catches a read of the byte after the message.  The joined
// chunks must match the reference model and every chunk must have a shape
// the buffer and the chunk bound allow.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string_view>

#include "chunks.h"
#include "message_write.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::size_t len = size < static_cast<std::size_t>(INT_MAX) ? size : INT_MAX;
    const std::unique_ptr<char[]> msg(new char[len == 0 ? 1 : len]);
    if (len > 0) {
        std::memcpy(msg.get(), data, len);
    }
    const std::string_view input(msg.get(), len);

    // One recorder for the whole run, cleared per input, so that its storage
    // is reused.  Inputs are capped by -max_len, far below its chunk bound.
    static ChunkRecorder recorder(1 << 20);
    recorder.clear();
    message_write(msg.get(), static_cast<int>(len));

    const std::string fault = model_fault(input, recorder.chunks());
    if (!fault.empty()) {
        std::cerr << fault << "\n";
        std::abort();
    }
    return 0;
}
