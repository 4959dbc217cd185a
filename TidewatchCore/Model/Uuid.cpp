#include "TidewatchCore/Model/Uuid.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tw {

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// All 122 random bits from the kernel's generator: ids travel into files and
// notification identifiers, so they must not be guessable or repeat across
// runs, which a generator seeded from one 32-bit value cannot promise.
void fillRandom(std::uint8_t* data, std::size_t size)
{
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t n = ::getrandom(data + filled, size - filled, 0);
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            // Only on a kernel without getrandom: read the same source as a file.
            const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
            while (fd >= 0 && filled < size) {
                const ssize_t got = ::read(fd, data + filled, size - filled);
                if (got > 0)
                    filled += static_cast<std::size_t>(got);
                else if (got == 0 || errno != EINTR)
                    break;
            }
            if (fd >= 0)
                ::close(fd);
            if (filled < size)
                std::abort(); // no randomness at all: an id now could collide with any other
        }
    }
}

// Reading a large configuration makes an id for every host and forward rule;
// one kernel call per id made that cost more than the reading itself, so the
// kernel's bytes are taken many ids at a time and handed out once each.
struct RandomPool {
    static constexpr std::size_t size = 4096;
    std::uint8_t bytes[size];
    std::size_t used = size; // nothing drawn yet
};

thread_local RandomPool pool;

// A forked child must not hand out the bytes its parent hands out too.
void discardPoolInChild()
{
    pool.used = RandomPool::size;
}

void takeRandom(std::uint8_t* data, std::size_t size)
{
    static const bool registered = [] {
        ::pthread_atfork(nullptr, nullptr, discardPoolInChild);
        return true;
    }();
    (void)registered;
    if (pool.used + size > RandomPool::size) {
        fillRandom(pool.bytes, RandomPool::size);
        pool.used = 0;
    }
    std::memcpy(data, pool.bytes + pool.used, size);
    // Wiped once used, so no id can be read back from the pool later.
    std::memset(pool.bytes + pool.used, 0, size);
    pool.used += size;
}

} // namespace

Uuid Uuid::generate()
{
    Uuid uuid;
    takeRandom(uuid.bytes.data(), uuid.bytes.size());
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);
    return uuid;
}

std::optional<Uuid> Uuid::parse(std::string_view text)
{
    if (text.size() != 36)
        return std::nullopt;
    Uuid uuid;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-')
                return std::nullopt;
            ++i;
            continue;
        }
        const int high = hexValue(text[i]);
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        uuid.bytes[byte++] = static_cast<std::uint8_t>(high * 16 + low);
        i += 2;
    }
    return uuid;
}

std::string Uuid::toString() const
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text.push_back('-');
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

bool Uuid::isNull() const
{
    for (auto b : bytes)
        if (b != 0)
            return false;
    return true;
}

} // namespace tw

std::size_t std::hash<tw::Uuid>::operator()(const tw::Uuid& uuid) const noexcept
{
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::memcpy(&high, uuid.bytes.data(), 8);
    std::memcpy(&low, uuid.bytes.data() + 8, 8);
    return std::hash<std::uint64_t>{}(high ^ (low * 0x9E3779B97F4A7C15ULL));
}
