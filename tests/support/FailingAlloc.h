#ifndef OKU_TEST_FAILING_ALLOC_H
#define OKU_TEST_FAILING_ALLOC_H

#include <stddef.h>

namespace oku_test {

// Makes the next non-throwing allocation of exactly `size` bytes answer
// null, once. The replacement operator lives in the test binary, so it also
// serves the libraries it loads.
void failNextNothrowAllocation(size_t size);
bool nothrowFailureArmed();

}  // namespace oku_test

#endif
