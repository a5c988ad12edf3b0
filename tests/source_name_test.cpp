// The names of the sources in the window's title and a saved video's
// caption: the GbE-2 with the UMA-16 as ever, every other source for what it
// is.
#include "camera/source_name.h"

#include <gtest/gtest.h>

namespace {

TEST(SourceNameTest, TitleAndCaptionNameTheRealSources) {
  struct Case {
    SourceNames names;
    const char* title;
    const char* caption;
  };
  const Case cases[] = {
      {{"GbE-2", 1000.0, false, false}, "INFINICAM GbE-2 + UMA-16 - acoustic camera",
       "INFINICAM GbE-2 1,000 fps + UMA-16"},
      {{"GbE-2", 1000.0, true, true}, "virtual camera + virtual UMA-16 - acoustic camera",
       "virtual camera 1,000 fps + virtual UMA-16"},
      // --simulate --camera gbe2: the real camera beside the virtual array.
      {{"GbE-2", 1000.0, false, true}, "INFINICAM GbE-2 + virtual UMA-16 - acoustic camera",
       "INFINICAM GbE-2 1,000 fps + virtual UMA-16"},
      {{"webcam 2", 30.0, false, false}, "webcam 2 + UMA-16 - acoustic camera", "webcam 30 fps + UMA-16"},
      {{"webcam 0", 29.97, false, true}, "webcam 0 + virtual UMA-16 - acoustic camera",
       "webcam 30 fps + virtual UMA-16"},
      {{"video file", 25.0, false, false}, "video file + UMA-16 - acoustic camera",
       "video file 25 fps + UMA-16"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SourceWindowTitle(c.names), c.title);
    EXPECT_EQ(SourceCaption(c.names), c.caption);
  }
}

}  // namespace
