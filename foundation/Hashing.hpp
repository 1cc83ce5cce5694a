#pragma once

// Feeds fields into one hash value, the way the value types hash: fields in declaration order
// (a record with a field list, see Fields.hpp, field by field), optionals with a presence marker,
// lists with their length first, variants with their case first, texts by canonical form, a shared
// value as the value itself.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "foundation/Dates.hpp"
#include "foundation/Shared.hpp"
#include "foundation/Text.hpp"

namespace corvagate {

// True for a list type that stands for a std::vector of its elements and hashes as that vector.
template <class T>
inline constexpr bool hashedAsList = false;

class Hasher {
public:
    void combineRaw(std::size_t value) noexcept {
        // 64-bit mix (splitmix finaliser) so that field order matters.
        std::uint64_t x = state_ ^ (value + 0x9e3779b97f4a7c15ULL + (state_ << 6) + (state_ >> 2));
        x ^= x >> 30;
        x *= 0xbf58476d1ce4e5b9ULL;
        x ^= x >> 27;
        x *= 0x94d049bb133111ebULL;
        x ^= x >> 31;
        state_ = x;
    }

    template <class T>
    void combine(const T& value) {
        if constexpr (requires { T::fields(); }) {
            std::apply([&](const auto&... field) { (combine(value.*(field.member)), ...); }, T::fields());
        } else {
            combineRaw(std::hash<T>{}(value));
        }
    }

    template <class... Ts>
    void combine(const std::variant<Ts...>& value) {
        combineRaw(value.index());
        std::visit([this](const auto& alternative) { combine(alternative); }, value);
    }

    void combine(const Timestamp& time) { combineRaw(static_cast<std::size_t>(time.time_since_epoch().count())); }

    template <class T>
    void combine(const std::optional<T>& value) {
        if (!value) {
            combineRaw(0);
            return;
        }
        combineRaw(1);
        combine(*value);
    }

    template <class T>
    void combine(const Shared<T>& value) {
        combine(*value);
    }

    template <class T>
    void combine(const std::vector<T>& values) {
        combineRaw(values.size());
        for (const auto& v : values) combine(v);
    }

    template <class T>
    requires hashedAsList<T>
    void combine(const T& values) {
        combineRaw(values.size());
        for (const auto& v : values) combine(v);
    }

    // Order-independent: the members' hashes are summed.
    template <class T, class C>
    void combine(const std::set<T, C>& values) {
        std::size_t sum = 0;
        for (const auto& v : values) sum += std::hash<T>{}(v);
        combineRaw(values.size());
        combineRaw(sum);
    }

    void combine(const std::string& text) { combineRaw(canonicalHash(text)); }

    std::size_t value() const noexcept { return static_cast<std::size_t>(state_); }

private:
    std::uint64_t state_ = 0x84222325cbf29ce4ULL;
};

}  // namespace corvagate
