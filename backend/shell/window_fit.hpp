#pragma once
// Where the window first appears: its wanted size, shrunk to the monitor's work area (leaving room
// for a title bar), never below its minimum, centred in that area.

namespace tovu {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

struct WindowSizes {
  int width;
  int height;
  int min_width;
  int min_height;
  int frame_height;  // a window manager's title bar and borders, which the work area must hold too
  // The least height the page still shows whole (the log header, the ad bar): a screen too short
  // for min_height gets a window down to this, its minimum lowered to match.
  int floor_height = 0;
};

// The content's size, and where the frame's top-left corner goes. The height is also the minimum
// to set when it is below min_height.
Rect fit_window(const Rect& work_area, const WindowSizes& sizes);

}  // namespace tovu
