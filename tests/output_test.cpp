#include "door/output.h"

#include "door/console.h"
#include "support/door_test.h"

using OutputTest = DoorTest;

TEST_F(OutputTest, PipeColourGoesToBothSides) {
  WritePipe("|03Hi");
  EXPECT_EQ(link.sent, "\x1b[0;36mHi");
  EXPECT_EQ(Row(1).substr(0, 2), "Hi");
  EXPECT_EQ(Attr(1, 1), 0x03);
  EXPECT_EQ(Door.currentForeground, 3);
}
