#pragma once

// A rule selector: an enumeration whose every case carries one payload, held as a std::variant of
// one small struct per case, so that a case cannot be paired with another case's type of payload.
// The cases of the variant follow the declaration order of the kind enumeration.
//
// JSON form: {"<case>": {"_0": <payload>}}. Keys that name no case are ignored; anything but
// exactly one case key is refused.

#include <array>
#include <concepts>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "foundation/Fields.hpp"
#include "foundation/Hashing.hpp"
#include "foundation/Json.hpp"
#include "foundation/RawValueEnum.hpp"

namespace corvagate {

inline constexpr std::string_view selectorKeyCountMessage = "Invalid number of keys found, expected one.";

template <auto CaseKind, class P>
struct SelectorCase {
    static constexpr auto kind = CaseKind;
    using Payload = P;

    P value{};

    friend bool operator==(const SelectorCase&, const SelectorCase&) = default;

    static constexpr auto fields() { return std::tuple{field("_0", &SelectorCase::value)}; }
};

template <class Derived, class K, class... Cases>
class Selector {
public:
    using Kind = K;
    using Case = std::variant<Cases...>;

    Selector() = default;
    template <class C>
    requires(std::same_as<C, Cases> || ...) Selector(C value) : case_(std::move(value)) {}

    Kind kind() const noexcept { return static_cast<Kind>(case_.index()); }
    const Case& selectorCase() const noexcept { return case_; }

    // The payload when this case carries a P, else null.
    template <class P>
    const P* payloadIf() const noexcept {
        return std::visit(
            [](const auto& c) -> const P* {
                if constexpr (std::same_as<typename std::decay_t<decltype(c)>::Payload, P>) {
                    return &c.value;
                } else {
                    return nullptr;
                }
            },
            case_);
    }

    // Throws std::bad_variant_access when this case carries no P.
    template <class P>
    const P& payload() const {
        if (const P* value = payloadIf<P>()) return *value;
        throw std::bad_variant_access();
    }

    // The case `kind` with `payload`, for readers that have the case as data; nothing when that
    // case carries another type of payload.
    template <class P>
    static std::optional<Derived> make(Kind kind, P payload) {
        std::optional<Derived> result;
        const auto attempt = [&]<class C>(std::type_identity<C>) {
            if constexpr (std::same_as<typename C::Payload, P>) {
                if (C::kind == kind) result = Derived(C{std::move(payload)});
            }
        };
        (attempt(std::type_identity<Cases>{}), ...);
        return result;
    }

    static constexpr std::array<std::string_view, sizeof...(Cases)> caseNames() { return {rawValue(Cases::kind)...}; }

    friend bool operator==(const Selector&, const Selector&) = default;

private:
    static constexpr bool inKindOrder() {
        std::size_t index = 0;
        return ((static_cast<std::size_t>(Cases::kind) == index++) && ...);
    }
    static_assert(inKindOrder(), "selector cases must follow the order of the kind enumeration");

    Case case_{};
};

template <class T>
concept SelectorValue = requires(const T& value) {
    value.selectorCase();
    T::caseNames();
};

// Finds the one case key among `caseNames` and returns its position together with its value.
// Throws JsonReadError (typeMismatch with selectorKeyCountMessage) unless exactly one case key is
// present.
std::pair<std::size_t, JsonIn> readSelector(const JsonIn& in, std::span<const std::string_view> caseNames);

template <SelectorValue T>
struct JsonCoder<T> {
    static Json encode(const T& value) {
        return std::visit(
            [](const auto& c) {
                Json object = Json::object();
                object[std::string(rawValue(c.kind))] = toJson(c);
                return object;
            },
            value.selectorCase());
    }

    static T decode(const JsonIn& in) {
        static constexpr auto names = T::caseNames();
        const auto [index, value] = readSelector(in, names);
        return decodeCase(index, value, std::make_index_sequence<std::variant_size_v<typename T::Case>>{});
    }

private:
    template <std::size_t... I>
    static T decodeCase(std::size_t index, const JsonIn& in, std::index_sequence<I...>) {
        std::optional<T> result;
        ((I == index ? (void)(result = T(in.as<std::variant_alternative_t<I, typename T::Case>>())) : void()), ...);
        return *result;
    }
};

// Base of the std::hash specialisation of a selector: the case, then its payload.
template <SelectorValue T>
struct SelectorHash {
    std::size_t operator()(const T& value) const {
        Hasher hasher;
        hasher.combine(value.selectorCase());
        return hasher.value();
    }
};

}  // namespace corvagate
