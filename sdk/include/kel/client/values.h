// Plain C++ values as the VARIANTs the calls of <kel/client/variant_call.h> take and
// give, and back. What is made is the caller's, held in a VariantVar (<win/holders.h>);
// memory running out raises std::bad_alloc.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <win/holders.h>
#include <win/oleauto.h>

namespace kel::client {

VariantVar toVariant(double value);              // VT_R8
VariantVar toVariant(std::int32_t value);        // VT_I4
VariantVar toVariant(std::u16string_view text);  // VT_BSTR

// A one-dimensional array from index 0: VT_R8, VT_R4, VT_I4, VT_I2 or VT_BSTR.
VariantVar toVariant(std::span<const double> values);
VariantVar toVariant(std::span<const float> values);
VariantVar toVariant(std::span<const std::int32_t> values);
VariantVar toVariant(std::span<const std::int16_t> values);
VariantVar toVariant(std::span<const std::u16string> values);

// The elements of an array of exactly that type (T double, float, std::int32_t,
// std::int16_t or std::u16string), or of a scalar of it as one element; any other
// VARIANT raises std::invalid_argument.
template <class T>
std::vector<T> elementsOf(const VARIANT& value);

}  // namespace kel::client
