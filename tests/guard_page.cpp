/*
 * Maps whole readable pages with an inaccessible page directly after them, and places test bytes
 * flush against that boundary. The object owns the mapping, so pointers it hands out die with it.
 */
#include "guard_page.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

GuardPage::GuardPage(std::size_t readable_bytes)
{
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192.
    const std::size_t readable = (readable_bytes + page - 1) / page * page;
    mapped_ = readable + page;
    void *map = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
        std::cerr << "guard page: mmap: " << std::strerror(errno) << "\n";
        std::abort();
    }
    base_ = static_cast<char *>(map);
    guard_ = base_ + readable;
    if (mprotect(guard_, page, PROT_NONE) != 0) {
        std::cerr << "guard page: mprotect: " << std::strerror(errno) << "\n";
        std::abort();
    }
}

GuardPage::~GuardPage()
{
    munmap(base_, mapped_);
}

char *GuardPage::place_at_end(std::string_view bytes)
{
    if (bytes.size() > static_cast<std::size_t>(guard_ - base_)) {
        std::cerr << "guard page: " << bytes.size() << " bytes do not fit\n";
        std::abort();
    }
    char *start = guard_ - bytes.size();
    // An empty view may hold a null pointer, which memcpy must not receive; start is then guard_
    // itself.
    if (!bytes.empty()) {
        std::memcpy(start, bytes.data(), bytes.size());
    }
    return start;
}
