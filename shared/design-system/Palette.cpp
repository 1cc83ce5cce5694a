/*
 * Supplies the colours and fonts that widgets draw with, through accessors stamped out by two
 * macros, each holding one const instance and returning a reference to it. Callers can keep that
 * reference, and no colour depends on the order in which source files initialise their globals.
 * The constexpr helpers build the light and dark pairs, from two values or from one used twice.
 * withOpacity stands apart from the shared instances: it computes a new pair and returns it by
 * value.
 */
#include "design-system/Palette.hpp"

namespace corvagate {

namespace {

constexpr CGRgba kWhite{1, 1, 1, 1};
constexpr CGRgba kBlack{0, 0, 0, 1};

constexpr CGRgba rgb(double red, double green, double blue) { return {red, green, blue, 1}; }
// Replaces the alpha outright instead of scaling it, so a caller that wants to keep existing
// transparency multiplies first, as withOpacity does.
constexpr CGRgba withAlpha(CGRgba colour, double alpha) { return {colour.red, colour.green, colour.blue, alpha}; }
constexpr AdaptiveColor adaptive(CGRgba light, CGRgba dark) { return {light, dark}; }
constexpr AdaptiveColor fixed(CGRgba colour) { return {colour, colour}; }

}  // namespace

// Scales each appearance's own alpha, so a translucent colour gets fainter: cgBorder at 0.5 goes
// from 0.08 to 0.04 in light and from 0.06 to 0.03 in dark. The product is not clamped, so the
// factor has to lie in 0...1 for the result to stay there.
AdaptiveColor AdaptiveColor::withOpacity(double alpha) const {
    return {withAlpha(light, light.alpha * alpha), withAlpha(dark, dark.alpha * alpha)};
}

// Function-local statics: built on first read, safe against concurrent first reads.
#define CG_COLOR(owner, name, value)                 \
    const AdaptiveColor& owner::name() {             \
        static const AdaptiveColor instance = value; \
        return instance;                             \
    }

// The parentheses of adaptive(...) shield the commas inside it, so the macro still sees three
// arguments; a bare braced pair would be split at its commas.
CG_COLOR(Color, cgBg, adaptive(rgb(0.96, 0.96, 0.98), rgb(0.06, 0.06, 0.07)))
CG_COLOR(Color, cgElevated, adaptive(kWhite, rgb(0.09, 0.09, 0.10)))
CG_COLOR(Color, cgHover, adaptive(rgb(0.93, 0.95, 0.98), rgb(0.12, 0.12, 0.14)))
CG_COLOR(Color, cgSunken, adaptive(rgb(0.89, 0.91, 0.96), rgb(0.04, 0.04, 0.05)))
CG_COLOR(Color, cgBorder, adaptive(withAlpha(kBlack, 0.08), withAlpha(kWhite, 0.06)))
CG_COLOR(Color, cgBorderMid, adaptive(withAlpha(kBlack, 0.14), withAlpha(kWhite, 0.10)))
CG_COLOR(Color, cgAccent, fixed(rgb(0.49, 0.36, 0.99)))
CG_COLOR(Color, cgAccentMuted, adaptive(rgb(0.91, 0.88, 1.00), rgb(0.24, 0.18, 0.48)))
CG_COLOR(Color, cgText1, adaptive(rgb(0.09, 0.10, 0.14), rgb(0.94, 0.94, 0.96)))
CG_COLOR(Color, cgText2, adaptive(rgb(0.36, 0.38, 0.44), rgb(0.55, 0.55, 0.60)))
// Dim, yet read: at least 4.5:1 on the dark page, card and field colours.
CG_COLOR(Color, cgText3, adaptive(rgb(0.55, 0.57, 0.64), rgb(0.50, 0.50, 0.56)))
CG_COLOR(Color, cgGreen, adaptive(rgb(0.06, 0.73, 0.50), rgb(0.20, 0.83, 0.60)))
CG_COLOR(Color, cgAmber, adaptive(rgb(0.85, 0.47, 0.02), rgb(0.98, 0.75, 0.14)))
CG_COLOR(Color, cgRed, adaptive(rgb(0.86, 0.15, 0.15), rgb(0.97, 0.44, 0.44)))
CG_COLOR(Color, cgAccentFill, fixed(rgb(0.47, 0.34, 0.99)))
CG_COLOR(Color, cgRedFill, adaptive(rgb(0.86, 0.15, 0.15), rgb(0.82, 0.25, 0.25)))
CG_COLOR(Color, white, fixed(kWhite))
CG_COLOR(Color, clear, fixed(withAlpha(kBlack, 0)))

CG_COLOR(CG, tint, fixed(rgb(0.31, 0.36, 0.92)))
CG_COLOR(CG, emerald, fixed(rgb(0.22, 0.72, 0.52)))
CG_COLOR(CG, amber, fixed(rgb(0.92, 0.68, 0.20)))
CG_COLOR(CG, scarlet, fixed(rgb(0.86, 0.24, 0.26)))

#undef CG_COLOR

#define CG_FONT(name, ...)                           \
    const FontSpec& Font::name() {                   \
        static const FontSpec instance{__VA_ARGS__}; \
        return instance;                             \
    }

CG_FONT(cgDisplay, 28, CGFontWeight::bold)
CG_FONT(cgHeading1, 22, CGFontWeight::bold)
CG_FONT(cgHeading2, 17, CGFontWeight::semibold)
CG_FONT(cgHeading3, 15, CGFontWeight::medium)
CG_FONT(cgBody, 14)
CG_FONT(cgBodyMed, 14, CGFontWeight::medium)
CG_FONT(cgBodyMono, 13, CGFontWeight::regular, CGFontDesign::monospaced)
CG_FONT(cgCaption, 12, CGFontWeight::medium)
CG_FONT(cgCaptionMono, 11, CGFontWeight::regular, CGFontDesign::monospaced)
CG_FONT(cgMicro, 10, CGFontWeight::bold)

#undef CG_FONT

}  // namespace corvagate
