#pragma once

// The palette and font scale both windowed programs draw with. Colours are plain values here; the
// widgets resolve an adaptive colour for the appearance they are painted in (see CGTheme.hpp), so
// nothing caches the light-or-dark choice and an appearance change needs only a repaint.

#include <string_view>

namespace corvagate {

// Components in 0...1.
struct CGRgba {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;

    friend bool operator==(const CGRgba&, const CGRgba&) = default;
};

// A colour with one value for light and one for dark appearances; a fixed colour has the same
// value twice.
struct AdaptiveColor {
    CGRgba light;
    CGRgba dark;

    CGRgba resolved(bool darkAppearance) const { return darkAppearance ? dark : light; }
    bool isAdaptive() const { return !(light == dark); }
    // The same colour at another opacity in both appearances (a tint, a glow, a capsule fill).
    AdaptiveColor withOpacity(double alpha) const;

    friend bool operator==(const AdaptiveColor&, const AdaptiveColor&) = default;
};

// The palette. Each member is built once, on first read, and the same instance is returned after.
struct Color {
    static const AdaptiveColor& cgBg();
    static const AdaptiveColor& cgElevated();
    static const AdaptiveColor& cgHover();
    static const AdaptiveColor& cgSunken();
    static const AdaptiveColor& cgBorder();
    static const AdaptiveColor& cgBorderMid();
    static const AdaptiveColor& cgAccent();  // the one member that is the same in both appearances
    static const AdaptiveColor& cgAccentMuted();
    static const AdaptiveColor& cgText1();
    static const AdaptiveColor& cgText2();
    static const AdaptiveColor& cgText3();
    static const AdaptiveColor& cgGreen();
    static const AdaptiveColor& cgAmber();
    static const AdaptiveColor& cgRed();
    // The fills of the filled buttons, under their white label: the accent and the red a shade
    // deeper where white on them read below 4.5:1 (the accent in both appearances, the dark red).
    static const AdaptiveColor& cgAccentFill();
    static const AdaptiveColor& cgRedFill();

    // White in both appearances: the label of a filled button.
    static const AdaptiveColor& white();
    // Nothing drawn.
    static const AdaptiveColor& clear();
};

// Four fixed colours offered to the main application's views.
struct CG {
    static const AdaptiveColor& tint();
    static const AdaptiveColor& emerald();
    static const AdaptiveColor& amber();
    static const AdaptiveColor& scarlet();
};

enum class CGFontWeight { regular, medium, semibold, bold };
enum class CGFontDesign { standard, monospaced };

struct FontSpec {
    double size = 0;  // points, drawn as device-independent pixels
    CGFontWeight weight = CGFontWeight::regular;
    CGFontDesign design = CGFontDesign::standard;

    friend bool operator==(const FontSpec&, const FontSpec&) = default;
};

// The font scale. "regular" and "standard" stand for no weight or design given.
struct Font {
    static const FontSpec& cgDisplay();
    static const FontSpec& cgHeading1();
    static const FontSpec& cgHeading2();
    static const FontSpec& cgHeading3();
    static const FontSpec& cgBody();
    static const FontSpec& cgBodyMed();
    static const FontSpec& cgBodyMono();
    static const FontSpec& cgCaption();
    static const FontSpec& cgCaptionMono();
    static const FontSpec& cgMicro();
};

}  // namespace corvagate
