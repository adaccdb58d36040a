// The FOSSIL layer against the recording driver: which services it calls, with what.
#include "door/fossil.h"

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "door/state.h"
#include "platform/link/fd_link.h"
#include "support/door_test.h"

namespace {

using FossilTest = DoorTest;

TEST_F(FossilTest, OpenSetsTheRateByteOfTheConnectRate) {
  // Low five bits are the same in each expected byte and only the top three carry the rate, so 300
  // and 57600 share 43h, and anything above 57600 that still gets a byte shares 83h with 1200.
  struct {
    uint16_t baud;
    int rate;  // -1: no set-rate call
  } cases[] = {{300, 0x43},   {600, 0x63},   {1200, 0x83},  {2400, 0xA3},  {4800, 0xC3},
               {9600, 0xE3},  {19200, 0x03}, {38400, 0x23}, {57600, 0x43}, {57601, 0x83},
               {65535, 0x83}, {49664, -1},   {0, -1},       {14400, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baud);
    // The recorder outlives each pass, so without this reset the single-call check would count
    // earlier rates.
    link.rates.clear();
    link.rateCalls = 0;
    Door.baudRate = c.baud;
    EXPECT_TRUE(FossilOpen());
    if (c.rate < 0) {
      EXPECT_EQ(link.rateCalls, 0);
    } else {
      // ASSERT rather than EXPECT, because the next line indexes the vector and must not run when
      // it is empty.
      ASSERT_EQ(link.rates.size(), 1u);
      EXPECT_EQ(link.rates[0], c.rate);
    }
  }
}

// The rate byte says 300 for 57600; an unlocked port gets the drop file's number instead.
TEST_F(FossilTest, OpenGivesAnUnlockedPortTheFullRate) {
  int master = -1, slave = -1;
  char name[128];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  SerialSetting s;
  s.kind = SerialSetting::Tty;
  s.path = name;
  s.unlocked = true;
  auto port = SerialLinkCreate(s);
  // Only a raw pointer is installed while this test owns the port, so the recorder goes back in
  // before the port is destroyed at the end of the scope.
  SerialInstall(0, port.get());
  Door.baudRate = 57600;
  Door.fullBaudRate = 57600;
  EXPECT_TRUE(FossilOpen());
  // Line settings belong to the terminal, not to a descriptor, so the test's own slave handle
  // shows what the port set.
  termios t{};
  tcgetattr(slave, &t);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B57600));
  FossilClose();
  SerialInstall(0, &link);
  close(master);
  close(slave);
}

TEST_F(FossilTest, OpenFailsWithoutTheSignature) {
  // 1955h is one off the FOSSIL signature 1954h, and 5419h is that signature with its bytes
  // swapped.
  for (uint16_t answer : {0x0000, 0x1955, 0x5419}) {
    link.answer = answer;
    Door.baudRate = 19200;
    EXPECT_FALSE(FossilOpen());
  }
  // Counts add up over the loop: one init per answer, with no retry.
  EXPECT_EQ(link.initCalls, 3);
  EXPECT_EQ(link.rateCalls, 0);
}

// A text is one block send, a single character one transmit, nothing no call at all.
TEST_F(FossilTest, SendMakesOneDriverCallPerText) {
  FossilSend("");
  EXPECT_EQ(link.transmitCalls + link.blockCalls, 0);
  FossilSend("\xFF");
  EXPECT_EQ(link.transmitCalls, 1);
  Text text;
  // Runs from 01h to FFh, leaving out only NUL.
  for (int i = 0; i < 255; ++i) text.push_back(static_cast<char>(i + 1));
  FossilSend(text);
  EXPECT_EQ(link.transmitCalls, 1);
  EXPECT_EQ(link.blockCalls, 1);
  EXPECT_EQ(link.sent, "\xFF" + text);
}

TEST_F(FossilTest, ReadingWithNothingWaiting) {
  // The nonzero preset tells a written 0 from an untouched variable.
  uint8_t ch = 0x55;
  FossilReadChar(ch);
  EXPECT_EQ(ch, 0);
  ch = 0x55;
  EXPECT_FALSE(ReadRemoteKey(ch));
  EXPECT_EQ(ch, 0x55);  // untouched
  EXPECT_EQ(link.receiveCalls, 0);
}

TEST_F(FossilTest, ReadingAWaitingKey) {
  link.Type("ab");
  uint8_t ch = 0;
  EXPECT_TRUE(RemoteCharReady());
  EXPECT_TRUE(ReadRemoteKey(ch));
  EXPECT_EQ(ch, 'a');
  // Both read calls drain the same queue, in order.
  FossilReadChar(ch);
  EXPECT_EQ(ch, 'b');
  EXPECT_EQ(link.receiveCalls, 2);
  EXPECT_FALSE(RemoteCharReady());
}

TEST_F(FossilTest, CarrierIsModemBitSeven) {
  EXPECT_TRUE(CarrierDetected());
  link.carrier = false;
  EXPECT_FALSE(CarrierDetected());
}

TEST_F(FossilTest, PortNumberSelectsTheDriver) {
  RecordingDriver other;
  SerialInstall(3, &other);
  Door.commPort = 3;
  FossilSend("x");
  FossilFlush();
  FossilClose();
  // The driver is a local, so its slot is emptied before it goes away.
  SerialInstall(3, nullptr);
  EXPECT_EQ(other.sent, "x");
  EXPECT_EQ(other.flushCalls, 1);
  EXPECT_EQ(other.deinitCalls, 1);
  EXPECT_EQ(link.transmitCalls + link.blockCalls, 0);
}

}  // namespace
