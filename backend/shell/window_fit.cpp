#include "window_fit.hpp"

#include <algorithm>

namespace tovu {

Rect fit_window(const Rect& work_area, const WindowSizes& sizes) {
  Rect r;
  r.width = std::max(sizes.min_width, std::min(sizes.width, work_area.width));
  const int room = work_area.height - sizes.frame_height;
  // Below the minimum only as far as the screen demands, never below what the page needs.
  const int least = std::min(sizes.min_height, std::max(sizes.floor_height, room));
  r.height = std::max(least, std::min(sizes.height, room));
  // Too big even at the minimum: the top-left stays in the area, so the title bar can be reached.
  r.x = work_area.x + std::max(0, (work_area.width - r.width) / 2);
  r.y = work_area.y + std::max(0, (work_area.height - r.height - sizes.frame_height) / 2);
  return r;
}

}  // namespace tovu
