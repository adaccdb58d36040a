/*
 * Holds one table of switches, environment settings and exit codes and serves the --help text, the
 * manual page generator and the test for known setting names from it. A changed entry therefore
 * shows in both help and manual, and can change which names SettingsKnown takes. Each entry
 * belongs to one program (door, watch, check or render), and UsageText prints only those of the
 * program asked for. main calls UsageAnswered first, which looks for --help or --version and
 * prints the answer. The table is constant, so no call here depends on another having run.
 */
#include "bulletin/usage.h"

#include <algorithm>
#include <cstring>

#include "door/settings.h"
#include "platform/files/write_all.h"

namespace {

// An entry gives its kind, name, short text for --help, program, and longer text for the manual
// page; where the last is left out, the manual uses the short text. Within a kind, entries print
// in the order they stand here. An empty short text, as for VANTOBEL_CONF, keeps an entry out of
// --help while the manual and SettingsKnown still see it; it must not be null, since UsageText
// reads its first character. Angle brackets in a name count: the manual sets their content in
// italics, and <n> in an environment name stands for a number in SettingsKnown.
constexpr UsageEntry kTable[] = {
    {UsageEntry::Switch, "/D<dir>", "drop file directory: DOOR.SYS, DOOR32.SYS or DORINFO<n>.DEF", UsageEntry::Door,
     "the directory of the drop file (DOOR.SYS, DOOR32.SYS or DORINFO<n>.DEF), as given; only a directory "
     "that is not there is looked for in another case. A drop file that ends before a line the door reads, "
     "or whose port line is of no form a host writes, ends the door with exit code 1"},
    {UsageEntry::Switch, "/N<node>", "node number, 1 to 65535", UsageEntry::Door,
     "the node number, 1 to 65535: DORINFO<n>.DEF's name, the log's node=, the watch socket's name and "
     "the status bar; wins over the node line of DOOR.SYS and DOOR32.SYS. Any other value ends the door with exit code "
     "1"},
    {UsageEntry::Switch, "/L", "no drop file: log in at the local keyboard"},
    {UsageEntry::Switch, "/Y", "list yesterday's callers instead of today's"},
    {UsageEntry::Switch, "/A", "show aliases instead of real names"},
    {UsageEntry::Switch, "--help, -h, /?", "this text; --version: the version", UsageEntry::Door,
     "print the switches, settings and exit codes and exit; --version prints the version"},
    {UsageEntry::Environment, "VANTOBEL_CONF", "", UsageEntry::Door,
     "the settings file: lines NAME=value of the settings below (# a comment), each taken when the "
     "environment does not have it, so the environment wins. Unset: /etc/vantobel/vantobel.conf, "
     "read when it is there; empty: no file. A line that is no setting, or a file named here that "
     "cannot be read, ends the program with exit code 1 and a line naming the file and the line. "
     "vantobel watch reads it too"},
    {UsageEntry::Environment, "VANTOBEL_HOME", "", UsageEntry::Door,
     "the directory the door reads vantobel.cfg and vantobel.dat from. Unset: the current "
     "directory"},
    {UsageEntry::Environment, "EZY", "the Ezycom directory, holding TODAY.BBS and YESTER.BBS"},
    {UsageEntry::Environment, "VANTOBEL_CALLERS", "<kind>:<dir>, kind ezycom synchronet mystic enigma wwiv",
     UsageEntry::Door,
     "whose callers the bulletin lists, as <kind>:<directory>: ezycom (the directory of "
     "TODAY.BBS and YESTER.BBS), synchronet (its data/ directory: logon.jsonl), mystic (its "
     "data/: callers.dat), enigma (ENiGMA's db/: system.sqlite3 and user.sqlite3) or wwiv (its "
     "gfiles/: laston.txt and the daily logs). Unset: ezycom from EZY; with EZY unset too, "
     "synchronet from SBBSDATA, which Synchronet sets for every door. Today and yesterday are "
     "days of the door's local time (TZ), which on one machine is the host's as well. Nothing "
     "is ever written there: for enigma the door's user needs read access to db/ and its files "
     "(the -wal and -shm too while ENiGMA runs) and no more. Mystic and WWIV keep only their "
     "last 10 and 8 calls: a line after the list says so when the day may have begun before "
     "them. A malformed value ends the door with exit code 1"},
    {UsageEntry::Environment, "DOOR_COM<n>",
     "socket:<fd>|door32, tcp:[<host>:]<port>, stdio, tty:<path>\n"
     ",telnet,raw,utf8,autoutf8,unlocked (and DOOR_LINK_OPTIONS')",
     UsageEntry::Door,
     "the driver of serial port n, the drop file's COM<n>: socket:<fd>, a TCP socket the BBS "
     "hands over as descriptor fd (telnet by default); socket:door32, the socket DOOR32.SYS "
     "names; tcp:<port> or tcp:<host>:<port>, a loopback port the door connects to (raw by "
     "default); stdio, the caller on standard input and output; tty:<path>, a serial device "
     "(raw 8N1, RTS/CTS, carrier from DCD). Options after commas, any case: telnet (telnet "
     "processing on stdio, tcp: or tty:; on a socket, tcp: or stdio link the door puts the "
     "client in character mode at connect), raw (none on socket: or tcp:; Synchronet's %P "
     "words RLogin and SSH mean raw, Telnet telnet; under Synchronet, named on DOOR32.SYS line "
     "4 or with SBBSNODE or SBBSDATA set, a socket is raw unless telnet is given), utf8 (the caller's terminal is "
     "UTF-8), autoutf8 (ask "
     "the caller's terminal: UTF-8 when it shows it, else CP437), unlocked (tty: the drop "
     "file's rate is set on the port). Unset: for COM1, what DOOR32.SYS hands over (the "
     "socket its line 2 names, or stdio for a handle of -1 or the door's own standard input); "
     "else tty:/dev/ttyS<n-1>. A malformed value ends the door with exit code 1"},
    {UsageEntry::Environment, "DOOR_LINK_OPTIONS", "", UsageEntry::Door,
     "options every DOOR_COM<n> takes unless it names one of the same kind itself (telnet or "
     "raw; utf8 or autoutf8; unlocked), as ,telnet,raw,utf8,autoutf8,unlocked above: the sysop's "
     "default for every door of the machine, in the settings file. The installed settings file "
     "gives autoutf8. Unset: none"},
    {UsageEntry::Environment, "DOOR_LOCAL", "tty or none (unset: tty when stdin is the terminal)", UsageEntry::Door,
     "the sysop's screen: tty, drawn on the door's controlling terminal; none, kept in memory "
     "only. Unset: the terminal when it is the door's standard input, the door is in its "
     "foreground, no other door holds it and it is not the caller's link; else memory, with a "
     "note on standard error when a terminal was refused"},
    {UsageEntry::Environment, "DOOR_LOG", "file to append a line to at each start, end and chat", UsageEntry::Door,
     "a file to which one line is appended at each start, end, chat and note to the sysop: the "
     "local time, node=<n>, the event and key=value fields; an end says exit= and reason= "
     "(normal, hangup, timeup, idle, break, signal, sysop or error). Created with mode 0600; "
     "any number of doors may share one; a symbolic link at the name is refused; - for "
     "standard error"},
    {UsageEntry::Environment, "DOOR_SCREEN_DUMP", "file to write the local screen to at the end", UsageEntry::Door,
     "a file to which the local screen is written at the very end: 25 text rows, 25 rows of "
     "attribute bytes in hex, and cursor <column> <row>. It is written to a new file and "
     "renamed over the name; a symbolic link there is refused"},
    {UsageEntry::Environment, "DOOR_IDLE_LIMIT", "seconds with no key before the door ends (300; 0: off)",
     UsageEntry::Door,
     "seconds with no key from either side, at any wait for a key, before the door ends with "
     "\"Inactivity time-out!\" (exit code 0); also how long a caller may take no output before "
     "the door gives up the line (300 with 0). Default 300; 0 turns the key limit off"},
    {UsageEntry::ExitCode, "0", "normal end, hang-up, SIGHUP or SIGTERM, time up, time-out", UsageEntry::Door,
     "normal end, hang-up, SIGHUP or SIGTERM (the log's reason signal), time up, or the inactivity "
     "time-out (DOOR_IDLE_LIMIT)"},
    {UsageEntry::ExitCode, "1", "start-up or configuration error; standard error says why"},
    {UsageEntry::ExitCode, "2-103", "I/O error on a file: its DOS error number"},
    {UsageEntry::ExitCode, "255", "Ctrl-Break at the local keyboard"},
    {UsageEntry::Switch, "NODE", "the node to watch (none: the only door running, or a list)", UsageEntry::Watch},
    {UsageEntry::Switch, "--list", "running doors: node, start, minutes left, watchers, caller", UsageEntry::Watch},
    {UsageEntry::Switch, "--dir DIR", "look for the doors' sockets in DIR", UsageEntry::Watch},
    {UsageEntry::Switch, "--user NAME", "root: the doors user NAME runs, in NAME's directory", UsageEntry::Watch,
     "root only: watch the doors that user NAME runs (a BBS's own user), found in that user's "
     "default directory unless DOOR_WATCH_DIR or --dir names one; that directory and every door "
     "in it must be NAME's"},
    {UsageEntry::Environment, "DOOR_WATCH", "off: the door serves no watch socket (unset: it does)", UsageEntry::Watch},
    {UsageEntry::Environment, "DOOR_WATCH_DIR",
     "the doors' socket directory (the doors read it too); unset:\n"
     "/tmp/vantobel-<uid>, whatever login sessions come and go",
     UsageEntry::Watch},
    {UsageEntry::ExitCode, "0", "detached, the door ended (how is shown), all listed", UsageEntry::Watch,
     "detached, or the door has ended (how is shown); with --list, every door was listed"},
    {UsageEntry::ExitCode, "1", "none to watch or list, refused, or the door went away", UsageEntry::Watch,
     "no door to watch, or with --list none running or a node left out (standard error says why); "
     "a directory or node refused, or the door went away"},
    {UsageEntry::ExitCode, "2", "a command line it does not understand", UsageEntry::Watch},
    {UsageEntry::Switch, "/D<dir> /N<node>", "and /L, /Y: the door's own switches, as the host gives them",
     UsageEntry::Check,
     "the switches the host starts the door with (/D, /N, /L, /Y), given to the check as they are: the drop "
     "file is looked for where the door would look, and the caller record read for the day the door would "
     "list"},
    {UsageEntry::ExitCode, "0", "a door would work: no line says FAIL", UsageEntry::Check,
     "a door would work: no line says FAIL (a warn line is a likely mistake that stops nothing)"},
    {UsageEntry::ExitCode, "1", "a door would not: each FAIL line says why and its fix", UsageEntry::Check,
     "a door would not work as set up: it would end at its start, its caller would see an error, or a "
     "setting would not take; each FAIL line names what and how to mend it"},
    {UsageEntry::Switch, "--format <f>", "ans, utf8, text, html or json", UsageEntry::Render,
     "the file's format: ans, the screen a caller sees (the header, every row, the footer, as one list "
     "with no page breaks and no prompt), CP437 with ANSI colours, each row's cells from its first column "
     "and rows joined by CR LF, ending with a SAUCE record (title, the sysop as author, the BBS name of "
     "vantobel.cfg as group, 80 columns); utf8, the same in UTF-8 with no SAUCE record; text, what an "
     "ASCII caller receives (the header as text rows, the rows, the footer; CR LF); html, one page with no "
     "script and no other file, the screen in its 16 colours and CP437 glyphs in 80 columns of a monospace "
     "font, and the calls as a table that screen readers and search engines read; json, the day, the "
     "counts and each call's node, name, alias, location, rate and eight flags by name, texts in UTF-8"},
    {UsageEntry::Switch, "--out <file>", "write it whole to file (unset: standard output)", UsageEntry::Render,
     "the file to write: a new file beside it, written, synced and renamed over it, so that a host or a "
     "web server shows the old list or the new one, never part of one; an old file keeps its mode, a new "
     "one gets 0666 less the umask; a symbolic link at the name is refused. Unset: standard output"},
    {UsageEntry::Switch, "/Y", "yesterday's callers instead of today's", UsageEntry::Render},
    {UsageEntry::Switch, "/A", "aliases instead of real names", UsageEntry::Render},
    {UsageEntry::ExitCode, "0", "the file is written", UsageEntry::Render},
    {UsageEntry::ExitCode, "1", "it is not: standard error says why, an old file is kept", UsageEntry::Render,
     "nothing was written: one line on standard error says why (a setting, vantobel.cfg, a host's file "
     "that cannot be read, the file that cannot be written), and an old file is left as it was"},
    {UsageEntry::ExitCode, "2", "a command line it does not understand", UsageEntry::Render},
};

// Indexed by the program's and then the kind's enum value, so rows must stay in the order door,
// watch, check, render and columns in the order switches, environment, exit codes. A new program
// needs a row of its own. Check and render have no environment entries in the table, so their
// middle heading carries the whole message and no lines follow it.
constexpr const char* kHeadings[4][3] = {
    {"Switches (any case):", "Environment/VANTOBEL_CONF (DOOR_WATCH, DOOR_WATCH_DIR: vantobel watch --help):",
     "Exit codes:"},
    {"Options:", "Environment:", "Exit codes:"},
    {"Switches:", "Environment: every setting of the door's (vantobel --help)", "Exit codes:"},
    {"Options:", "Environment: the door's VANTOBEL_HOME, VANTOBEL_CALLERS, EZY, SBBSDATA", "Exit codes:"}};
// Where the description starts in a help line. Two blanks go before the name, so a name of 16
// characters such as VANTOBEL_CALLERS still leaves two blanks after it; one longer than 18 would
// lose its end when the line is resized.
constexpr std::size_t kNameColumn = 20;
// The synopses have no line break at their end: the text that UsageText adds after each one starts
// with it.
constexpr char kWatchSynopsis[] = "vantobel watch [--dir DIR] [--user NAME] [--list] [NODE]";
constexpr char kCheckSynopsis[] = "vantobel check [/D<dir>] [/N<node>] [/L] [/Y]";
constexpr char kRenderSynopsis[] = "vantobel render --format ans|utf8|text|html|json [--out FILE] [/Y] [/A]";

}  // namespace

// The span points at the static table, so it stays valid for the whole run and the receiver has
// nothing to free.
std::span<const UsageEntry> UsageTable() { return kTable; }

// Compares with the environment entries of every program, so DOOR_WATCH is known as well as EZY.
// Case counts. A plain entry must match whole, while a numbered one takes its prefix and a port
// number: DOOR_COM2 is known, but DOOR_COM, DOOR_COM02 and DOOR_COM2x are not. A setting that is
// only mentioned in another entry's description, such as SBBSDATA, is not known by that.
bool SettingsKnown(std::string_view name) {
  for (const UsageEntry& e : kTable) {
    if (e.kind != UsageEntry::Environment) continue;
    const std::string_view entry = e.name;
    // For DOOR_COM<n> this is 8, the length of the prefix before the mark.
    const std::size_t numbered = entry.find("<n>");  // DOOR_COM<n>: the name and a port number
    if (numbered == std::string_view::npos) {
      if (name == entry) return true;
      // A plain entry that did not match must stop here: below, the position is used as a prefix
      // length.
      continue;
    }
    // substr throws when its start lies beyond the end, so the start is held to the name's length.
    // DOOR, with 4 characters against a prefix of 8, gives empty digits and fails the next test
    // instead.
    const std::string_view digits = name.substr(std::min(numbered, name.size()));
    // The empty test has to come before digits[0] is read. Refusing a leading zero rules out port
    // 0 and leaves one spelling for each port, so DOOR_COM1 passes and DOOR_COM01 does not.
    bool number = name.substr(0, numbered) == entry.substr(0, numbered) && !digits.empty() && digits[0] != '0';
    // One character that is no digit turns the result false for good, which is how DOOR_COM2x
    // fails at its x. How large the number is does not matter here.
    for (char c : digits) number = number && c >= '0' && c <= '9';
    if (number) return true;
  }
  return false;
}

// The macro has to expand to a string constant. The same value fills the version mark of the
// manual page, so the two agree when built together.
const char* UsageVersion() { return VANTOBEL_VERSION; }

const char* UsageWatchSynopsis() { return kWatchSynopsis; }

const char* UsageRenderSynopsis() { return kRenderSynopsis; }

// Builds the help in two parts: the synopsis with a paragraph on the program, then the sections
// for switches, environment and exit codes, filled from the table. Nothing is printed here;
// UsageAnswered writes the result.
std::string UsageText(UsageEntry::Program program) {
  std::string out = "Usage: ";
  if (program == UsageEntry::Door) {
    out +=
        "vantobel [/D<dir>] [/N<node>] [/L] [/Y] [/A]\n"
        "       vantobel watch|check|render ...  (see: vantobel <command> --help)\n"
        "Last callers, a BBS door: VANTOBEL_HOME's vantobel.cfg, vantobel.dat (else ./)\n";
  } else if (program == UsageEntry::Check) {
    out += kCheckSynopsis;
    out +=
        "\n"
        "Goes through a door's start with the switches and settings the host gives the\n"
        "door and says, a line each, what is right (ok) and what is not (FAIL, warn),\n"
        "each fault with its fix: the home, vantobel.cfg, the drop file, the header,\n"
        "whose callers, the log, the watch directory, the caller's link. It writes\n"
        "nothing and opens no link; run it as the door's user, before the first caller.\n"
        "The home is VANTOBEL_HOME, else the current directory.\n";
  } else if (program == UsageEntry::Render) {
    out += kRenderSynopsis;
    out +=
        "\n"
        "Writes the day's last callers, as the door would list them now, to a file: for\n"
        "a host's menus and log-on sequence, a web page, a script. The header and the\n"
        "BBS name come from VANTOBEL_HOME (or .), the calls from the door's source.\n";
  } else {
    // Watch has no test of its own: whatever is not door, check or render ends up here, so a new
    // program needs its branch above this one.
    out += kWatchSynopsis;
    out +=
        "\n"
        "Shows a running door's local screen in this terminal and gives it the keys\n"
        "typed here as its sysop's (ALT-C: chat with the caller; Alt-H: end the call,\n"
        "asked first). Ctrl-] detaches and leaves the door running; Ctrl-C is not\n"
        "passed on. Only this user's doors (or --user's), in a directory of its own.\n";
  }
  // The kinds are walked as integers that also index kHeadings, so Switch must be 0 and
  // Environment and ExitCode must follow it directly. Another kind needs a further column there.
  for (int kind = UsageEntry::Switch; kind <= UsageEntry::ExitCode; ++kind) {
    // The heading is written before the entries are looked at, and so appears even when none
    // follows.
    out += kHeadings[program][kind];
    out += '\n';
    for (const UsageEntry& e : kTable) {
      // Entries with an empty short text are for the manual alone: VANTOBEL_CONF, VANTOBEL_HOME
      // and DOOR_LINK_OPTIONS.
      if (e.kind != kind || e.program != program || *e.text == '\0') continue;
      std::string line = std::string("  ") + e.name;
      // Pads with blanks up to the text column: "  /L" has 4 characters and gets 16 more.
      line.resize(kNameColumn, ' ');
      for (const char* t = e.text; *t != '\0'; ++t) {
        line.push_back(*t);
        // A line break in a short text is followed by 20 blanks, so the second line of DOOR_COM<n>
        // or DOOR_WATCH_DIR starts under the first one's text. Breaks in the table must therefore
        // be placed by hand, with the room right of that column in mind.
        if (*t == '\n') line.append(kNameColumn, ' ');
      }
      out += line + '\n';
    }
  }
  return out;
}

// Returns true once it has printed an answer, and main then ends with exit code 0. main calls it
// before SettingsLoad, so help and version can be had even when the settings file would end the
// program.
bool UsageAnswered(int argc, char** argv) {
  // Only the first argument names the program, spelled in lower case. "vantobel watch --help"
  // gives the watcher's help, but "vantobel --help watch" gives the door's. The test of argc comes
  // first because without arguments argv[1] is null and strcmp may not be given it.
  const UsageEntry::Program program = argc < 2                              ? UsageEntry::Door
                                      : std::strcmp(argv[1], "watch") == 0  ? UsageEntry::Watch
                                      : std::strcmp(argv[1], "check") == 0  ? UsageEntry::Check
                                      : std::strcmp(argv[1], "render") == 0 ? UsageEntry::Render
                                                                            : UsageEntry::Door;
  // Every argument is looked at, also those after a command word, and the first match wins: with
  // "--version --help" only the version is printed.
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "--version") == 0) {
      // Goes straight to descriptor 1, standard output. The version line is the same whichever
      // program was named.
      FdWriteAll(1, std::string("vantobel ") + UsageVersion() + "\n");
      return true;
    }
    // These are compared exactly, so other spellings, such as /H or --HELP, are not taken for help
    // and stay in the arguments.
    if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0 || std::strcmp(a, "/?") == 0) {
      FdWriteAll(1, UsageText(program));
      return true;
    }
  }
  // Nothing has been printed and the arguments are untouched; main goes on to the settings and the
  // command.
  return false;
}
