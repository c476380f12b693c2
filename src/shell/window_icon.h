#pragma once
// The window's icon (title bar, task bar, window switcher): the program's drawing
// (icons/quilvo-download-manager.svg) rendered when the program is built (tools/render_icon.cpp),
// so showing the window decodes nothing. 32 x 32 pixels, 8-bit RGBA, not premultiplied, rows from
// the top: a dark rounded square whose corners are fully transparent.
namespace quilvo::shell {

inline constexpr int kWindowIconSize = 32;
extern const unsigned char kWindowIconRgba[kWindowIconSize * kWindowIconSize * 4];

}  // namespace quilvo::shell
