// Preloaded into store_crash_driver by scripts/store-kill-loop (LD_PRELOAD): the process ends at once after
// its first write of a log header, a 32-byte write to a "-wal" file, as if killed at that moment: the log
// holds its header and no frame, the index still describes the log before it.
#include <dlfcn.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kLogHeaderSize = 32;

bool isLog(int fd) {
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    return n > 4 && std::memcmp(target + n - 4, "-wal", 4) == 0;
}

template <typename F> F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

void endIfLogHeader(int fd, size_t count, ssize_t written) {
    if (count == kLogHeaderSize && written == ssize_t(count) && isLog(fd))
        ::_exit(99);
}

} // namespace

extern "C" ssize_t pwrite64(int fd, const void* buffer, size_t count, off_t offset) {
    static const auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
    const ssize_t written = real(fd, buffer, count, offset);
    endIfLogHeader(fd, count, written);
    return written;
}

extern "C" ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    static const auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    const ssize_t written = real(fd, buffer, count, offset);
    endIfLogHeader(fd, count, written);
    return written;
}

extern "C" ssize_t write(int fd, const void* buffer, size_t count) {
    static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    const ssize_t written = real(fd, buffer, count);
    endIfLogHeader(fd, count, written);
    return written;
}
