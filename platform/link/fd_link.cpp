// The link's life: each one made and registered, opened over its transport and given back,
// and the hooks that let the idle waiter and the end of the process reach every link.
#include "platform/link/fd_link.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <csignal>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/idle.h"
#include "platform/link/stream.h"
#include "platform/process.h"

namespace fdlink {
namespace {

bool IsStreamSocket(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
}

bool StreamDescriptor(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && (S_ISSOCK(st.st_mode) || S_ISFIFO(st.st_mode));
}

constexpr int kLinks = 16;
FdLink* links[kLinks];  // plain: read by the end step, never destroyed under it

}  // namespace

FdLink::FdLink(const SerialSetting& s, int in, int out) : setting(s), inFd(in), outFd(out) {
  if (s.kind == SerialSetting::Socket) inFd = outFd = s.fd;
  if (s.kind == SerialSetting::Tcp) inFd = outFd = -1;  // until the call is made
  for (auto*& l : links)
    if (l == nullptr) {
      l = this;
      break;
    }
}

FdLink::~FdLink() {
  if (open) GiveBack();
  if (watchOwner == this) watchOwner = nullptr;
  for (auto*& l : links)
    if (l == this) l = nullptr;
}

uint16_t FdLink::Initialise() {
  if (open) return kFossilSignature;
  bool ok = false;
  failure.clear();
  peerGone = false;
  switch (setting.kind) {
    case SerialSetting::Stdio: ok = OpenStdio(); break;
    case SerialSetting::Socket: ok = OpenSocket(); break;
    case SerialSetting::Tcp: ok = OpenTcp(); break;
    case SerialSetting::Tty: ok = OpenTty(); break;
  }
  if (!ok) return 0;
  peek = IsStreamSocket(inFd);
  decoded = taken = used = 0;
  speedGiven = false;
  open = true;
  carrier = !peerGone;
  deviceGaveUp = false;
  txLen = 0;
  stream = setting.kind != SerialSetting::Tty && StreamDescriptor(outFd);
  txCap = stream ? kSerialStreamBuffer : kSerialBuffer;
  rxHead = rxTail = 0;
  telnet = {};
  rawAfterCr = false;
  options = {};
  answersHeld = 0;
  hangUpAsked = false;
  utf8 = {};
  report = {};
  probed = false;
  if (setting.autoUtf8) setting.utf8 = false;
  CheckModem();
  if (watchOwner != nullptr && watchOwner != this) {
    watchOwner->watching = false;
  }
  watchOwner = this;
  watching = false;
  Watch();
  return kFossilSignature;
}

void FdLink::GiveBack() {
  if (peek && carrier) TakeUsed();
  switch (setting.kind) {
    case SerialSetting::Stdio: PutBack(); break;
    case SerialSetting::Socket:
      PutBack();
      if (hangUpAsked) shutdown(inFd, SHUT_RDWR);  // the BBS's descriptor too: the call is over
      break;
    case SerialSetting::Tcp: GiveBackTcp(); break;
    case SerialSetting::Tty:
      if (hangUpAsked) DropDtr();
      GiveBackTty();
      break;
  }
  hangUpAsked = false;
  open = false;
  carrier = false;
  Watch();
}

void FdLink::Deinitialise() {
  if (!open) return;
  FlushOutput();
  GiveBack();
}

namespace {

void IdleFlushAll() {
  for (FdLink* l : links)
    if (l != nullptr) l->IdleFlush();
  // Output still waits for a slow caller: the wait wakes when the line takes more.
  const FdLink* o = watchOwner;
  IdleWatch(IdleSource::LinkOut, o != nullptr && o->open && o->carrier && o->txLen > 0 ? o->outFd : -1);
}

int64_t LinkDue() {
  const long long due = watchOwner != nullptr ? watchOwner->DueMs() : 0;
  return due == 0 ? kIdleNever : due;
}

void EndLinks(int, int) {
  // The door may never have flushed or released its port: nothing queued is lost.
  for (FdLink* l : links)
    if (l != nullptr) l->Deinitialise();
}

void Hook() {
  static bool hooked = false;
  if (hooked) return;
  hooked = true;
  IdleOnSleep(IdleSource::Link, IdleFlushAll);
  IdleOnDue(IdleSource::Link, LinkDue);
  ProcessOnEnd(EndStep::Link, EndLinks);
  ProcessOnEmergency(EmergencyRestore);
}

}  // namespace
}  // namespace fdlink

std::unique_ptr<SerialDriver> SerialLinkCreate(const SerialSetting& setting, int inFd, int outFd) {
  fdlink::Hook();
  return std::make_unique<fdlink::FdLink>(setting, inFd, outFd);
}

std::string SerialLinkFailure(const SerialDriver& driver) {
  const auto* link = dynamic_cast<const fdlink::FdLink*>(&driver);
  return link != nullptr ? link->failure : std::string();
}

bool SerialHangupIsCallers() {
  if (HangupSignal() != SIGHUP) return false;
  for (const fdlink::FdLink* l : fdlink::links)
    if (l != nullptr && l->controlling) return true;
  return false;
}
