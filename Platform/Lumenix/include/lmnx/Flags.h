// lmnx::Flags: a set of bits of an enumeration whose values are single bits.
//
// LMNX_DECLARE_FLAGS(E) lets `E::A | E::B` make a Flags<E>.
#pragma once

#include <type_traits>

namespace lmnx {

template <typename E>
class Flags {
 public:
  using Bits = std::underlying_type_t<E>;

  constexpr Flags() noexcept = default;
  constexpr Flags(E bit) noexcept : bits_(static_cast<Bits>(bit)) {}  // NOLINT(google-explicit-constructor)
  static constexpr Flags fromBits(Bits bits) noexcept {
    Flags flags;
    flags.bits_ = bits;
    return flags;
  }

  constexpr Bits bits() const noexcept { return bits_; }
  // True when every bit of `other` is set (true for an empty `other`).
  constexpr bool all(Flags other) const noexcept { return (bits_ & other.bits_) == other.bits_; }
  // True when some bit of `other` is set.
  constexpr bool any(Flags other) const noexcept { return (bits_ & other.bits_) != 0; }
  constexpr bool empty() const noexcept { return bits_ == 0; }

  // Sets the bits of `other` when `on`, clears them otherwise.
  constexpr Flags& set(Flags other, bool on = true) noexcept {
    bits_ = on ? static_cast<Bits>(bits_ | other.bits_) : static_cast<Bits>(bits_ & ~other.bits_);
    return *this;
  }
  constexpr Flags& clear(Flags other) noexcept { return set(other, false); }

  constexpr Flags operator|(Flags other) const noexcept { return fromBits(bits_ | other.bits_); }
  constexpr Flags operator&(Flags other) const noexcept { return fromBits(bits_ & other.bits_); }
  constexpr Flags operator^(Flags other) const noexcept { return fromBits(bits_ ^ other.bits_); }
  constexpr Flags operator~() const noexcept { return fromBits(static_cast<Bits>(~bits_)); }
  constexpr Flags& operator|=(Flags other) noexcept { return *this = *this | other; }
  constexpr Flags& operator&=(Flags other) noexcept { return *this = *this & other; }
  constexpr bool operator==(Flags other) const noexcept { return bits_ == other.bits_; }
  constexpr bool operator!=(Flags other) const noexcept { return bits_ != other.bits_; }

 private:
  Bits bits_ = 0;
};

}  // namespace lmnx

#define LMNX_DECLARE_FLAGS(E)                                                       \
  constexpr ::lmnx::Flags<E> operator|(E a, E b) noexcept {                         \
    return ::lmnx::Flags<E>(a) | ::lmnx::Flags<E>(b);                               \
  }
