// Which new screen-reader listeners the page's sandboxed process already serves: only those the
// listeners it knew at its start cover, as WebKit matches them (a general event covers the
// specific ones below it; spelling of case and dashes aside).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reader_watch.hpp"

namespace tovu::shell {
namespace {

TEST(ReaderWatch, WhatTheKnownListenersCover) {
  struct Case {
    const char* what;
    std::vector<std::string> known;
    const char* event;
    bool covered;
  };
  const Case cases[] = {
      {"nobody listened", {}, "Object:StateChanged:Focused", false},
      {"the same event", {"Object:StateChanged:Focused"}, "Object:StateChanged:Focused", true},
      {"spelt as pyatspi's users write it",
       {"object:state-changed:focused"},
       "Object:StateChanged:Focused",
       true},
      {"a whole kind", {"Object:"}, "Object:StateChanged:Focused", true},
      {"a whole kind, no colon", {"Object:StateChanged"}, "Object:StateChanged:Checked", true},
      {"a whole kind, trailing colon", {"Object:StateChanged:"}, "Object:StateChanged:Checked", true},
      {"every event", {""}, "Object:TextChanged:Insert", true},
      {"a sibling detail", {"Object:StateChanged:Focused"}, "Object:StateChanged:Checked", false},
      {"a sibling kind", {"Object:ChildrenChanged"}, "Object:TextChanged:Insert", false},
      {"a specific one does not cover its kind",
       {"Object:StateChanged:Focused"},
       "Object:StateChanged:",
       false},
      {"another category", {"Object:"}, "Window:Activate", false},
      {"one of several", {"Window:", "Object:TextChanged", "Focus:"}, "Object:TextChanged:Insert", true},
      {"a longer name is not a prefix match", {"Object:State"}, "Object:StateChanged:Focused", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(event_covered(c.known, c.event), c.covered);
  }
}

}  // namespace
}  // namespace tovu::shell
