/*
 * Opens the door from a DOOR.SYS written into a temporary directory and checks what follows: the
 * Door record, the local screen and the bytes a recording driver took for the caller. SetUp
 * prepares the defaults, a fixed clock, the configuration file and the arguments; Open then writes
 * the drop file and calls DoorOpen. Tests change Door between those two steps, since DoorOpen
 * reads the settings. Exit tests go on to DoorExitHandler or end a child process, to check the
 * handler chain and the exit code.
 */
#include "door/lifecycle.h"

#include <cstdio>
#include <string>

#include "door/ansi.h"
#include "door/console.h"
#include "door/state.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "support/door_test.h"
#include "support/temp_files.h"

namespace {

std::string DoorSysText(const std::string& port, const std::string& name, const std::string& minutes,
                        const std::string& graphics) {
  return port + "\r\n19200\r\n8\r\n1\r\n19200\r\nY\r\nY\r\nY\r\nY\r\n" + name + "\r\nTown\r\n555\r\n556\r\npw\r\n50\r\n7\r\n" +
         "12/21/26\r\n2700\r\n" + minutes + "\r\n" + graphics + "\r\n";
}

class LifecycleTest : public DoorTest {
 protected:
  TempDir dir;
  // Also called again inside loops, to give each case a fresh record. The reset comes before
  // DoorPlatformInit, whose defaults it would otherwise undo.
  void SetUp() override {
    DoorTest::SetUp();
    DoorStateReset();  // the door opens from the process-start record
    DoorPlatformInit();
    ClockSet(10, 0, 0);
    dir.Write("vantobel.cfg", "Test BBS\r\nMarta Ostrova\r\nDOOR.SYS\r\n38400\r\n");
    Door.configFileName = dir.path + "/vantobel.cfg";
    ProcessSetArgs({"vantobel", "/D" + dir.path});
  }
  void TearDown() override {
    // ExitProc is global: a handler left by DoorOpen would reach the next test.
    ExitProc = nullptr;
    ClockSet(-1, 0, 0);
    DoorTest::TearDown();
  }
  void Open(const std::string& doorSys) {
    dir.Write("DOOR.SYS", doorSys);
    DoorOpen();
  }
};

}  // namespace

TEST_F(LifecycleTest, PlatformInitSetsTheDefaults) {
  EXPECT_EQ(Door.commPort, 1);
  EXPECT_EQ(Door.localMode, 0);
  EXPECT_EQ(Door.statusBarEnabled, 1);
  EXPECT_EQ(Door.statusForeground, 14);
  EXPECT_EQ(Door.statusBackground, 5);
  EXPECT_EQ(Emulator.sgrForeground, 15);
  EXPECT_EQ(Emulator.sgrBackground, 0);
  EXPECT_EQ(Emulator.sgrBold, 0);
  // The mask drops the top attribute bit; the rest is foreground 15 on background 0, as in the
  // emulator.
  EXPECT_EQ(ConsoleTextAttr() & 0x7F, 0x0F);
}

TEST_F(LifecycleTest, RemoteAnsiCallerOpensThePortAndGetsTheFirstColour) {
  Door.outOfTimeMessage = "lost";
  Door.statusBarEnabled = 0;
  Open(DoorSysText("COM1:", "jonas FAIRweather", "45", "GR"));
  EXPECT_EQ(Door.commPort, 0);
  EXPECT_EQ(Door.localMode, 0);
  EXPECT_EQ(link.initCalls, 1);
  EXPECT_EQ(link.rates, std::vector<uint8_t>{0x03});  // 19200
  EXPECT_EQ(link.sent, "\x1b[1;33m\x1b[40m");
  EXPECT_EQ(Door.ansiEnabled, 1);
  EXPECT_EQ(Door.currentForeground, 14);
  EXPECT_EQ(Door.currentBackground, 0);
  EXPECT_EQ(Door.userFullName, "jonas FAIRweather");
  EXPECT_EQ(Door.userFirstName, "JONAS");
  EXPECT_EQ(Door.userLastName, "fairweather");
  EXPECT_EQ(Door.nodeNumber, 1);
  EXPECT_EQ(Door.lineCounter, 1);
  EXPECT_EQ(Door.timeLeftMinutes, 45);
  EXPECT_EQ(Door.maxTimeMinutes, 999);
  EXPECT_EQ(Door.timeCheckEnabled, 1);
  EXPECT_EQ(Door.minMinutesLeft, 1);
  EXPECT_EQ(Door.outOfTimeMessage, "");
  EXPECT_EQ(Door.startHour, 10);
  EXPECT_EQ(ExitProc, &DoorExitHandler);
  ConsoleWindowRect w = ConsoleCurrentWindow();
  EXPECT_EQ(w.top, 1);
  EXPECT_EQ(w.bottom, 24);
  EXPECT_EQ(Row(25), std::string(80, ' '));  // the bulletin's setting: no status bar
}

TEST_F(LifecycleTest, GraphicsDecideAnsiAndTheFirstColours) {
  // The word is matched with its case: GR and RIP turn ANSI on, gr does not.
  struct Case {
    const char* graphics;
    uint8_t ansi;
    const char* sent;
  } cases[] = {{"GR", 1, "\x1b[1;33m\x1b[40m"}, {"RIP", 1, "\x1b[1;33m\x1b[40m"}, {"NG", 0, ""}, {"gr", 0, ""}};
  for (const auto& c : cases) {
    SetUp();
    Open(DoorSysText("COM1:", "A B", "45", c.graphics));
    EXPECT_EQ(Door.ansiEnabled, c.ansi) << c.graphics;
    EXPECT_EQ(link.sent, c.sent) << c.graphics;
    link.sent.clear();
  }
}

TEST_F(LifecycleTest, MinutesAreCappedAt999ButNegativeStays) {
  struct Case {
    const char* minutes;
    int16_t left;
  } cases[] = {{"1440", 999}, {"999", 999}, {"-5", -5}, {"0", 0}};
  for (const auto& c : cases) {
    SetUp();
    Door.statusBarEnabled = 0;  // with the bar on, -5 and 0 would end the door for time
    Open(DoorSysText("COM1:", "A B", c.minutes, "GR"));
    EXPECT_EQ(Door.timeLeftMinutes, c.left) << c.minutes;
  }
}

TEST_F(LifecycleTest, StatusBarIsDrawnWhenEnabled) {
  Open(DoorSysText("COM1:", "Jonas Fairweather", "45", "GR"));
  EXPECT_EQ(Row(25).substr(0, 8), " Node #1");
  EXPECT_NE(Row(25).find("Jonas Fairweather"), std::string::npos);
  EXPECT_NE(Row(25).find("45 mins"), std::string::npos);
  // Background 5 and foreground 14, the defaults: 5 * 16 + 14 = 94 = 5Eh.
  EXPECT_EQ(Attr(2, 25), 0x5E);
}

TEST_F(LifecycleTest, LocalLogInNeverTouchesTheSerialDriver) {
  ProcessSetArgs({"vantobel", "/L"});
  DoorOpen();  // no keyboard: the name reads as empty and the sysop is the caller
  EXPECT_EQ(Door.localMode, 1);
  EXPECT_EQ(Door.commPort, -1);
  EXPECT_EQ(Door.userFullName, "Marta Ostrova");
  DoorExitHandler();
  EXPECT_EQ(link.initCalls + link.statusCalls + link.transmitCalls + link.blockCalls + link.flushCalls +
                link.deinitCalls,
            0);
  EXPECT_EQ(link.sent, "");
}

TEST_F(LifecycleTest, ExitHandlerResetsFlushesAndReleasesThePort) {
  Open(DoorSysText("COM1:", "A B", "45", "GR"));
  link.sent.clear();
  DoorExitHandler();
  EXPECT_EQ(link.sent, "\x1b[0m");
  EXPECT_EQ(link.flushCalls, 1);
  EXPECT_EQ(link.deinitCalls, 1);
  EXPECT_EQ(ExitProc, nullptr);  // the handler installed before DoorOpen (none) comes back
}

namespace {
// ExitProc takes a plain function, which cannot capture the fixture's link, so it is reached
// through this pointer.
RecordingDriver* seen = nullptr;
void EarlierHandler() {
  // Runs after the door's own handler: the caller already has the colour reset.
  std::fprintf(stderr, "earlier handler saw [%s]\n", seen->sent.substr(seen->sent.size() - 3).c_str());
}
}  // namespace

TEST_F(LifecycleTest, DoorHandlerRunsFirstThenTheEarlierOnes) {
  seen = &link;
  // EarlierHandler goes in before DoorOpen, which puts the door's handler on top and later hands
  // over to the earlier one. The caller's last bytes are ESC [0m; the last three, without the ESC,
  // are what is printed and matched.
  EXPECT_EXIT(
      {
        ProcessStart(0, nullptr);
        ProcessSetArgs({"vantobel", "/D" + dir.path});
        ExitProc = EarlierHandler;
        Open(DoorSysText("COM1:", "A B", "45", "GR"));
        ProcessExit(7);
      },
      ::testing::ExitedWithCode(7), "earlier handler saw \\[\\[0m\\]");
}

TEST_F(LifecycleTest, NoDriverIsFatal) {
  link.answer = 0;
  // The driver answers 0 instead of its signature, and the child must end with code 1; the empty
  // pattern accepts any error output.
  EXPECT_EXIT(
      {
        ClockSetSleeping(false);
        Open(DoorSysText("COM1:", "A B", "45", "GR"));
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(link.rateCalls, 0);
}
