#include "platform/console/keys.h"

namespace {

// PC scan codes of the letter keys, for ALT plus a letter.
constexpr uint8_t kLetterScan[26] = {
    30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,  // a-m
    49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44,  // n-z
};

constexpr int kParamLimit = 9999;

void Emit(KeyEvents& out, uint8_t b) {
  if (out.count < static_cast<int>(sizeof out.bytes)) out.bytes[out.count++] = b;
}

void Extended(KeyEvents& out, uint8_t scanCode) {
  Emit(out, 0);
  Emit(out, scanCode);
}

void StartSequence(KeyDecoder& d, bool ss3) {
  d.state = KeyState::Sequence;
  d.ss3 = ss3;
  d.plain = true;
  d.length = 0;
  d.separators = 0;
  d.first = 0;
}

void Ground(KeyDecoder& d, uint8_t b, KeyEvents& out) {
  if (b >= 0x80) {
    uint32_t cp = 0;
    if (Utf8DecoderPut(d.utf8, b, cp) == Utf8Step::Done) {
      int pc = Cp437FromUnicode(cp);
      if (pc >= 0x80) Emit(out, static_cast<uint8_t>(pc));
    }
    return;
  }
  d.utf8 = {};  // an ASCII byte ends any unfinished character
  switch (b) {
    case 0x1B: d.state = KeyState::Escape; return;
    case 0x03: out.ctrlBreak = true; return;
    case 0x7F:
    case 0x08: Emit(out, 8); return;
    case 0x0D:
    case 0x0A: Emit(out, 13); return;
    case 0x00:  // Ctrl-@: on the PC an extended key of its own
      Extended(out, scan::CtrlAt);
      return;
    default: Emit(out, b);
  }
}

// The key of a "CSI n ~" (and rxvt's "CSI n ^", "n @", "n $") sequence.
int TildeKey(int n) {
  switch (n) {
    case 1:
    case 7: return scan::Home;
    case 2: return scan::Ins;
    case 3: return scan::Del;
    case 4:
    case 8: return scan::End;
    case 5: return scan::PgUp;
    case 6: return scan::PgDn;
    default: break;
  }
  if (n >= 11 && n <= 15) return scan::F1 + (n - 11);
  if (n >= 17 && n <= 21) return scan::F1 + 5 + (n - 17);
  return -1;
}

// The key of a letter-final sequence (CSI or SS3), modifiers ignored.
int LetterKey(uint8_t final) {
  switch (final) {
    case 'A':
    case 'a': return scan::Up;
    case 'B':
    case 'b': return scan::Down;
    case 'C':
    case 'c': return scan::Right;
    case 'D':
    case 'd': return scan::Left;
    case 'H': return scan::Home;
    case 'F': return scan::End;
    case 'P':
    case 'Q':
    case 'R':
    case 'S': return scan::F1 + (final - 'P');
    default: return -1;
  }
}

void Finish(KeyDecoder& d, uint8_t final, KeyEvents& out) {
  d.state = KeyState::Ground;
  if (!d.plain) return;
  int key = -1;
  if (d.ss3) {
    // SS3 carries at most a modifier in its parameters (ESC O 2 P): ignore them.
    key = LetterKey(final);
  } else if (final == '~' || final == '^' || final == '@' || final == '$') {
    key = TildeKey(d.first);
  } else if (final == 'Z') {
    if (d.first <= 1) key = scan::ShiftTab;
  } else if (d.first <= 1) {
    // Keys carry no parameter or 1 and a modifier; anything else (a position report) is not a key.
    key = LetterKey(final);
  }
  if (key >= 0) Extended(out, static_cast<uint8_t>(key));
}

void Sequence(KeyDecoder& d, uint8_t b, KeyEvents& out) {
  if (b < 0x20 || b >= 0x7F) {
    // Not part of any sequence: the sequence so far is dropped and the byte stands alone.
    d.state = KeyState::Ground;
    Ground(d, b, out);
    return;
  }
  if (b == '[' && d.length == 0 && !d.ss3) {
    d.state = KeyState::LinuxFn;
    return;
  }
  ++d.length;
  if (b >= '0' && b <= '9') {
    if (d.separators == 0) d.first = d.first >= kParamLimit / 10 ? kParamLimit : d.first * 10 + (b - '0');
  } else if (b == ';' || b == ':') {
    ++d.separators;
  } else if (b >= 0x3C && b <= 0x3F) {
    d.plain = false;  // private marker: a report, not a key
  } else if (b >= 0x40 || (b == '$' && d.plain)) {
    Finish(d, b, out);
  } else {
    d.plain = false;  // intermediate byte
  }
}

void LinuxFn(KeyDecoder& d, uint8_t b, KeyEvents& out) {
  d.state = KeyState::Ground;
  if (b >= 'A' && b <= 'E')
    Extended(out, static_cast<uint8_t>(scan::F1 + (b - 'A')));
  else if (b < 0x20 || b >= 0x7F)
    Ground(d, b, out);
}

void Escape(KeyDecoder& d, uint8_t b, KeyEvents& out) {
  d.state = KeyState::Ground;
  if (b == '[') {
    StartSequence(d, false);
  } else if (b == 'O') {
    StartSequence(d, true);
  } else if (b == 0x1B) {
    Emit(out, 27);  // the first was the Esc key; the second may start a sequence
    d.state = KeyState::Escape;
  } else if ((b | 0x20) >= 'a' && (b | 0x20) <= 'z') {
    Extended(out, kLetterScan[(b | 0x20) - 'a']);
  } else if (b == 0x03) {
    out.ctrlBreak = true;
  }
  // Any other byte after ESC is an ALT key the PC has no code for: dropped with the ESC.
}

}  // namespace

KeyEvents KeyDecoderPut(KeyDecoder& d, int input) {
  KeyEvents out;
  if (input == kKeyTimeout) {
    if (d.state == KeyState::Escape) {
      d.state = KeyState::Ground;
      Emit(out, 27);
    }
    return out;
  }
  uint8_t b = static_cast<uint8_t>(input);
  switch (d.state) {
    case KeyState::Ground: Ground(d, b, out); break;
    case KeyState::Escape: Escape(d, b, out); break;
    case KeyState::Sequence: Sequence(d, b, out); break;
    case KeyState::LinuxFn: LinuxFn(d, b, out); break;
  }
  return out;
}

bool KeyDecoderWaiting(const KeyDecoder& d) { return d.state == KeyState::Escape; }
