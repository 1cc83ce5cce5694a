/*
 * Checks how the portal's numbers and an override's text become a colour scheme preference, and in
 * which order the fake source stores and notifies.
 */
#include <gtest/gtest.h>

#include "platform/desktop/AppearanceSource.hpp"
#include "testing/FakeAppearanceSource.hpp"

namespace corvagate::platform {
namespace {

TEST(AppearanceSource, PortalValuesAndOverrides) {
    EXPECT_EQ(colorSchemeFromPortalValue(0), ColorSchemePreference::noPreference);
    EXPECT_EQ(colorSchemeFromPortalValue(1), ColorSchemePreference::preferDark);
    EXPECT_EQ(colorSchemeFromPortalValue(2), ColorSchemePreference::preferLight);
    // An unknown number gives no value, which differs from the noPreference that 0 stands for.
    EXPECT_EQ(colorSchemeFromPortalValue(3), std::nullopt);
    EXPECT_EQ(colorSchemeFromOverride("Dark"), ColorSchemePreference::preferDark);
    EXPECT_EQ(colorSchemeFromOverride("light"), ColorSchemePreference::preferLight);
    EXPECT_EQ(colorSchemeFromOverride(""), std::nullopt);
    EXPECT_EQ(colorSchemeFromOverride("dim"), std::nullopt);
}

TEST(AppearanceSource, FakeNotifiesAfterTheChange) {
    FakeAppearanceSource source;
    ColorSchemePreference seen = ColorSchemePreference::noPreference;
    // The handler reads the source back, so `seen` turns dark only if the new value is stored
    // before the handler is called.
    source.setChangeHandler([&] { seen = source.colorScheme(); });
    source.set(ColorSchemePreference::preferDark);
    EXPECT_EQ(seen, ColorSchemePreference::preferDark);
}

}  // namespace
}  // namespace corvagate::platform
