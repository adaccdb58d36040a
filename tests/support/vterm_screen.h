// An independent terminal for the caller's side of whole-program tests: libvterm fed the bytes
// the caller received, read back as text rows and PC attributes. A CP437 terminal (a BBS
// terminal) shows each byte from 80h up as its CP437 glyph; a UTF-8 terminal decodes UTF-8.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

struct VTerm;

enum class VtermCharset { Cp437, Utf8 };

class VtermScreen {
 public:
  explicit VtermScreen(int rows = 24, int columns = 80, VtermCharset charset = VtermCharset::Cp437);
  ~VtermScreen();
  VtermScreen(const VtermScreen&) = delete;
  VtermScreen& operator=(const VtermScreen&) = delete;

  void Feed(const std::string& bytes);
  // What the terminal would answer (a cursor report, for one); taken once.
  std::string TakeAnswer();

  // Row (1-based) as UTF-8, trailing blanks cut.
  std::string Row(int row) const;
  // The PC attribute of a cell: bold is the bright foreground; default colours are 7 on 0.
  uint8_t Attr(int column, int row) const;
  int CursorColumn() const;  // 1-based
  int CursorRow() const;

  int rows() const { return rows_; }
  int columns() const { return columns_; }

 private:
  int rows_, columns_;
  VtermCharset charset_;
  VTerm* vt_;
};
