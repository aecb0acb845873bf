// The fields of an aggregate, by reference, without naming them.
//
// C++20 has no reflection, but an aggregate tells how many initializers it
// takes (a braced list of values that convert to anything compiles up to
// that count and no further), and a structured binding of exactly that
// many names binds every field. Used by checks that every field of some
// kind is listed somewhere else (binding/members.hpp: a members struct's
// held_objects()).
#pragma once

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

namespace mrcu::detail {

// Converts to any type; only named in unevaluated operands.
struct AnyInitializer {
    // The conversion is a template so that one AnyInitializer fits a field of whatever type: the
    // compiler deduces T from the field being initialized. A conversion to one fixed type would
    // end the count at the first field that type cannot initialize. There is no body because the
    // operator is only named inside decltype, where overload resolution happens but nothing runs;
    // using it in evaluated code would fail at link time.
    template <typename T>
    operator T() const;
};

// The answer is false unless the partial specialization below matches. Its third parameter has to
// default to void, because that is what std::void_t yields there: takes_initializers<A, Seq> means
// takes_initializers<A, Seq, void>, and with another default the specialization would never be
// chosen. Only the length of Seq matters, as it is the number of initializers tried.
template <typename A, typename Seq, typename = void>
struct takes_initializers : std::false_type {};
template <typename A, std::size_t... I>
struct takes_initializers<A, std::index_sequence<I...>, std::void_t<decltype(A{(void(I), AnyInitializer{})...})>> : std::true_type {};

// This limit is shared: initializer_count stops probing just past it, and tie_fields refuses
// anything larger. Raising it requires a new branch in tie_fields for each added count. Without
// that, a count such as 41 would pass the static_assert there, match no branch and make the
// function return void.
inline constexpr std::size_t kMaxFields = 40;

// How many initializers aggregate A takes: its fields, plus one per base.
template <typename A, std::size_t N = 0>
constexpr std::size_t initializer_count() {
    // Braces around a class that is not an aggregate call its constructors, so the number of
    // values accepted would describe a constructor's parameters and not the fields. The assertion
    // turns that misuse into a readable error.
    static_assert(std::is_aggregate_v<A>, "mrcu: only an aggregate's fields can be counted");
    // N initializers are known to be accepted, and this step asks about N + 1. A struct of three
    // ints passes the tests for 1, 2 and 3, fails the one for 4 and yields 3. The search ends at
    // the first refusal, so it relies on the shorter lists compiling too, which means that later
    // fields can be left out of a braced list. Because N may equal kMaxFields here, a struct of 50
    // ints yields 41, not 40, and the assertion in tie_fields then catches it instead of a
    // plausible but short count passing through.
    if constexpr (N <= kMaxFields && takes_initializers<A, std::make_index_sequence<N + 1>>::value) return initializer_count<A, N + 1>();
    else return N;
}

// References to the N fields of `m` (all of them, declared in one class:
// what a structured binding requires), as a std::tuple.
template <std::size_t N, typename A>
auto tie_fields(A &m) {
    // The names in these structured bindings are written out, so each count has its own branch,
    // and N must match the field count exactly or the chosen binding does not compile. Branches
    // for other counts are discarded without being instantiated, and the return type comes from
    // the chosen one alone. Zero is separate because a structured binding needs at least one name.
    // As auto & binds to m itself, the tuple refers to the caller's object and must not outlive
    // it: a struct with an int and a std::string gives std::tuple<int &, std::string &>, and a
    // const one gives const references.
    static_assert(N <= kMaxFields, "mrcu: tie_fields binds at most kMaxFields fields; add more cases");
    // clang-format off
    if constexpr (N == 0) { return std::tuple<>(); }
    else if constexpr (N == 1) { auto &[f0] = m; return std::tie(f0); }
    else if constexpr (N == 2) { auto &[f0, f1] = m; return std::tie(f0, f1); }
    else if constexpr (N == 3) { auto &[f0, f1, f2] = m; return std::tie(f0, f1, f2); }
    else if constexpr (N == 4) { auto &[f0, f1, f2, f3] = m; return std::tie(f0, f1, f2, f3); }
    else if constexpr (N == 5) { auto &[f0, f1, f2, f3, f4] = m; return std::tie(f0, f1, f2, f3, f4); }
    else if constexpr (N == 6) { auto &[f0, f1, f2, f3, f4, f5] = m; return std::tie(f0, f1, f2, f3, f4, f5); }
    else if constexpr (N == 7) { auto &[f0, f1, f2, f3, f4, f5, f6] = m; return std::tie(f0, f1, f2, f3, f4, f5, f6); }
    else if constexpr (N == 8) { auto &[f0, f1, f2, f3, f4, f5, f6, f7] = m; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7); }
    else if constexpr (N == 9) { auto &[f0, f1, f2, f3, f4, f5, f6, f7, f8] = m; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8); }
    else if constexpr (N == 10) { auto &[f0, f1, f2, f3, f4, f5, f6, f7, f8, f9] = m; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9); }
    else if constexpr (N == 11) { auto &[f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10] = m; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10); }
    else if constexpr (N == 12) { auto &[f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11] = m; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11); }
    else if constexpr (N == 13) { auto &[f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12] = m; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12); }
    else if constexpr (N == 14) { auto &[f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13] = m; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13); }
    else if constexpr (N == 15) { auto &[f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14] = m; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14); }
    else if constexpr (N == 16) { auto &[f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15] = m; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15); }
    else if constexpr (N == 17) { auto &[f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16] = m; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16); }
    else if constexpr (N == 18) { auto &[f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17] = m; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17); }
    else if constexpr (N == 19) { auto &[f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18] = m; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18); }
    else if constexpr (N == 20) { auto &[f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19] = m; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19); }
    else if constexpr (N == 21) { auto &[f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20] = m; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20); }
    else if constexpr (N == 22) { auto &[f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21] = m; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21); }
    else if constexpr (N == 23) { auto &[f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22] = m; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22); }
    else if constexpr (N == 24) { auto &[f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23] = m; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23); }
    else if constexpr (N == 25) { auto &[f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24] = m; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24); }
    else if constexpr (N == 26) { auto &[f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25] = m; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25); }
    else if constexpr (N == 27) { auto &[f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26] = m; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26); }
    else if constexpr (N == 28) { auto &[f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27] = m; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27); }
    else if constexpr (N == 29) { auto &[f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28] = m; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28); }
    else if constexpr (N == 30) { auto &[f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29] = m; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29); }
    else if constexpr (N == 31) { auto &[f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30] = m; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30); }
    else if constexpr (N == 32) { auto &[f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31] = m; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31); }
    else if constexpr (N == 33) { auto &[f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32] = m; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32); }
    else if constexpr (N == 34) { auto &[f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33] = m; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33); }
    else if constexpr (N == 35) { auto &[f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34] = m; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34); }
    else if constexpr (N == 36) { auto &[f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35] = m; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35); }
    else if constexpr (N == 37) { auto &[f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36] = m; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36); }
    else if constexpr (N == 38) { auto &[f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37] = m; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37); }
    else if constexpr (N == 39) { auto &[f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38] = m; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38); }
    else if constexpr (N == 40) { auto &[f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39] = m; return std::tie(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39); }
    // clang-format on
}

}  // namespace mrcu::detail
