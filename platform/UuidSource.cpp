/*
 * Hands out random UUIDs, with one shared instance created on first use.
 */
#include "platform/UuidSource.hpp"

namespace corvagate::platform {

RandomUuidSource& RandomUuidSource::shared() {
    static RandomUuidSource source;
    return source;
}

Uuid RandomUuidSource::next() { return Uuid::random(); }

}  // namespace corvagate::platform
