// Preloaded into store_crash_driver by scripts/store-kill-loop (LD_PRELOAD): the process ends at once after it
// removes a "-shm" file, as if killed at that moment. SQLite removes the index of a store it closes before its
// log, so the store file is left with a log that still holds frames and no index.
#include <dlfcn.h>
#include <unistd.h>

#include <cstring>

extern "C" int unlink(const char* path) {
    static const auto real = reinterpret_cast<int (*)(const char*)>(::dlsym(RTLD_NEXT, "unlink"));
    const int result = real(path);
    const size_t length = std::strlen(path);
    if (result == 0 && length > 4 && std::memcmp(path + length - 4, "-shm", 4) == 0)
        ::_exit(99);
    return result;
}
