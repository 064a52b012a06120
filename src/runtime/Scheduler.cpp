/*
 * Aborts when called off the scheduler's thread, but only if OVRA_ASSERT_QUEUES is defined;
 * otherwise the check compiles to nothing.
 */
#include "runtime/Scheduler.h"

#include <cstdio>
#include <cstdlib>

namespace ovra {

void Scheduler::assertCurrent() const {
#ifdef OVRA_ASSERT_QUEUES
    if (!isCurrent()) {
        std::fputs("queue assertion failed: a Locked method ran off its queue\n", stderr);
        std::abort();
    }
#endif
}

}  // namespace ovra
