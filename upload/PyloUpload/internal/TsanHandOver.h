#pragma once

// Qt's thread pool hands a task over under a QMutex inside libQt5Core, which
// is not built with ThreadSanitizer, so TSan sees no order between what the
// caller wrote before QtConcurrent::run and what the task reads. These mark
// that hand-over for it; outside a TSan build they are nothing.

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace zentorq::tsan {

// On the handing thread, before the hand-over.
inline void Release([[maybe_unused]] void* token)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_release(token);
#endif
}

// On the receiving thread, before it reads what it was handed.
inline void Acquire([[maybe_unused]] void* token)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(token);
#endif
}

} // namespace zentorq::tsan
