#pragma once

namespace qirelo {

inline constexpr double kZoomReset = 1.0;
inline constexpr double kZoomMin = 0.5;
inline constexpr double kZoomMax = 2.5;
inline constexpr double kZoomStep = 0.1;

// The page zoom after one step from `current`; a step of 0 resets to 1.0.
constexpr double nextZoom(double current, double step)
{
    if (step == 0)
        return kZoomReset;
    double zoom = current + step;
    if (zoom <= kZoomMin)
        zoom = kZoomMin;
    if (zoom > kZoomMax)
        zoom = kZoomMax;
    return zoom;
}

}  // namespace qirelo
