#include "FailingAlloc.h"

#include <atomic>
#include <new>

namespace oku_test {

namespace {
std::atomic<size_t> gFailSize{0};
}

void failNextNothrowAllocation(size_t size) { gFailSize = size; }
bool nothrowFailureArmed() { return gFailSize != 0; }

}  // namespace oku_test

void* operator new(size_t size, const std::nothrow_t&) noexcept {
    size_t armed = size;
    if (size != 0 && oku_test::gFailSize.compare_exchange_strong(armed, 0)) return nullptr;
    // Through the ordinary operator, so that sanitizers pair it with delete.
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
