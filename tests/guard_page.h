// Memory that ends at an unreadable page, so that a read one byte past a
// message faults at once instead of passing unnoticed.
#pragma once

#include <cstddef>
#include <string_view>

class GuardPage {
  public:
    // Maps readable pages followed by one PROT_NONE page.  Aborts with a
    // message if the mapping fails.
    explicit GuardPage(std::size_t readable_bytes = 4096);
    ~GuardPage();
    GuardPage(const GuardPage &) = delete;
    GuardPage &operator=(const GuardPage &) = delete;
    GuardPage(GuardPage &&) = delete;
    GuardPage &operator=(GuardPage &&) = delete;

    // Copies bytes so that their last byte is the last readable byte, and
    // returns where the copy starts.  bytes.size() must fit the readable part.
    char *place_at_end(std::string_view bytes);

    // The first byte of the PROT_NONE page: reading it faults.
    char *unreadable() const { return guard_; }

  private:
    char *base_ = nullptr;
    char *guard_ = nullptr;
    std::size_t mapped_ = 0;
};
