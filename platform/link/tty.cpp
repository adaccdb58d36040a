// tty: a serial device, opened raw with its carrier left to the driver (DCD), its rate and
// line format following the door's on an unlocked port, closed without a hang-up. The raw
// mode serves stdio's terminal too.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/link/stream.h"
#include "platform/process.h"

namespace fdlink {
namespace {

speed_t RateSpeed(uint8_t rateByte) {
  static const speed_t speeds[8] = {B19200, B38400, B300, B600, B1200, B2400, B4800, B9600};
  return speeds[rateByte >> 5];
}

// The line speed for a rate in bits per second, when the system has one.
bool LinuxSpeed(int32_t bps, speed_t& speed) {
  static const struct {
    int32_t bps;
    speed_t speed;
  } speeds[] = {{300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},       {2400, B2400},
                {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
                {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},   {576000, B576000},
                {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
                {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000}};
  for (const auto& s : speeds)
    if (s.bps == bps) {
      speed = s.speed;
      return true;
    }
  return false;
}

}  // namespace

void MakeRaw(termios& t, bool serialLine) {
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
  t.c_cflag |= CS8 | CREAD;
  if (serialLine) {
    // Carrier is read from DCD by the driver; the kernel must not act on it, nor drop DTR
    // when the door lets go of the port: the BBS takes the caller back.
    t.c_cflag |= CLOCAL | CRTSCTS;
    t.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
  }
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
}

bool FdLink::OpenTty() {
  int fd = ::open(setting.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(setting.path + ": " + std::strerror(errno));
  termios saved{};
  if (!isatty(fd) || tcgetattr(fd, &saved) != 0) {
    close(fd);
    return Fail(setting.path + " is not a terminal");
  }
  inFd = outFd = fd;
  termios back = saved;
  back.c_cflag &= ~static_cast<tcflag_t>(HUPCL);  // giving the port back never hangs up
  restoreSlots[0] = TakeRestore(fd, -1, &back);
  termios raw = saved;
  MakeRaw(raw, true);
  tcsetattr(fd, TCSANOW, &raw);
  return true;
}

// The modem hangs up on DTR low; the port is left with DTR up again for the BBS.
void FdLink::DropDtr() {
  int dtr = TIOCM_DTR;
  if (ioctl(inFd, TIOCMBIC, &dtr) != 0) return;  // no modem lines (a pseudo-terminal)
  ProcessPoll(nullptr, 0, kDtrDropMs);           // a signal cuts it short
  ioctl(inFd, TIOCMBIS, &dtr);
}

void FdLink::GiveBackTty() {
  PutBack();
  if (inFd < 0) return;
  // What is still queued for a caller who is gone, or who had the whole exit wait, would
  // only hold up the close.
  if (deviceGaveUp || !carrier) tcflush(inFd, TCOFLUSH);
  close(inFd);
  inFd = outFd = -1;
}

void FdLink::SetRate(uint8_t rateByte) {
  // The BBS has set the line; only an unlocked port follows the door's rate byte.
  if (!open || setting.kind != SerialSetting::Tty || !setting.unlocked) return;
  termios t{};
  if (tcgetattr(inFd, &t) != 0) return;
  if (!speedGiven) {
    speed_t speed = RateSpeed(rateByte);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
  }
  static const tcflag_t sizes[4] = {CS5, CS6, CS7, CS8};
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD);
  t.c_cflag |= sizes[rateByte & 3];
  if (rateByte & 0x04) t.c_cflag |= CSTOPB;
  if (rateByte & 0x08) t.c_cflag |= PARENB | ((rateByte & 0x10) ? 0 : PARODD);
  tcsetattr(inFd, TCSANOW, &t);
}

// The rate byte cannot say 57600 and above; the drop file's number can.
void FdLink::SetSpeed(int32_t bps) {
  if (!open || setting.kind != SerialSetting::Tty || !setting.unlocked) return;
  speedGiven = true;
  termios t{};
  speed_t speed = B0;
  if (!LinuxSpeed(bps, speed) || tcgetattr(inFd, &t) != 0) return;
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  tcsetattr(inFd, TCSANOW, &t);
}

}  // namespace fdlink
