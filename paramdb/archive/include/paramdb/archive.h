// The configuration archive of the parameter daemon.
//
// The card keeps its whole configuration across restarts in one compressed archive: a text file
// "istate.conf" (a header line, then one tab-separated line per stored value) packed with a
// manifest by the card's packing tool. This module writes that archive from the value stores
// (save_config), reads it back through every row's validator and action (read_config), loads it
// at start-up with the factory archive as fallback (init_config), batches changes into one save
// 60 s after the last SET (the save countdown) and keeps the debug trail under /pst.
//
// Every function works on the database it is given (database.h). Locking: every function that
// reads or writes the work directory ("/tmp/istate_tmp/") or the stores in bulk (init_config,
// read_config, save_config) runs with the database's dispatch_mutex held, the lock that the
// request dispatcher holds around the validation, compare, action and store of each request. The
// dispatcher's own actions (restore, backup, IOC Reboot) hold it already; the supervision loop's
// countdown step and the pull from the peer card take it themselves. So a restore never runs
// beside a SET, and two saves never share the work directory. The order is always
// dispatch_mutex first, then db_mutex.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "paramdb/database.h"

namespace paramdb {

// Card paths of the archive (written as on the card; pass them through plat::card_path()).
inline constexpr char kConfigArchivePath[] = "/active/config/ql7700_ioc_config.bz2";
inline constexpr char kFactoryArchivePath[] = "/active/appl/factory.bz2";
inline constexpr char kConfigWorkDir[] = "/tmp/istate_tmp/";
inline constexpr char TMP_CONFIG_PATH[] = "/tmp/istate_tmp/ql7700_ioc_config.bz2";
inline constexpr char kConfigTextPath[] = "/tmp/istate_tmp/istate.conf";
inline constexpr char kManifestPath[] = "/tmp/istate_tmp/manifest";
inline constexpr char kManifestCopyPath[] = "/tmp/istate_tmp/manifest_copy";
// File name of the archive inside the work directory, as the packing tools are given it.
inline constexpr char kConfigArchiveName[] = "ql7700_ioc_config.bz2";

// The debug trail.
inline constexpr char kTrailFlagPath[] = "/pst/deb_database_flag";
inline constexpr char kTrailLogPath[] = "/pst/database_diff_log";
inline constexpr char kTrailPrevPath[] = "/pst/istate_prev.conf";
inline constexpr char kTrailFirstReadPath[] = "/pst/istate_1st_read.conf";
inline constexpr char kTrailFirstSavePath[] = "/pst/istate_1st_save.conf";
inline constexpr char kTrailFromActivePath[] = "/pst/istate_fm_active_ioc.conf";
inline constexpr char kTrailTarXjfPath[] = "/pst/istate_save_config_tar_xjf.conf";
// While this file exists every restored value is logged.
inline constexpr char kRestoreDebugFlagPath[] = "/tmp/istate_debug_enable";

// The text file of the archive: its header and value lines.
struct ParamArchive {
  static constexpr int kFileVersion = 1;
  static constexpr int kDbVersion = 1;
  static constexpr int kCardType = 1;
  static constexpr std::size_t kHeaderMax = 575;  // characters of the header line that are read
  static constexpr std::size_t kLineMax = 255;    // characters of a value line, newline excluded
  static constexpr std::size_t kValueMax = 127;   // characters of a value text

  // Header fields by key. A header without CARDTYPE is this card's type; one without DBVER holds
  // current values; one without a FILEVER number has no known format.
  struct Header {
    std::optional<int> file_version;
    int db_version = kDbVersion;
    int card_type = kCardType;
  };

  // A value line: parameter id, three indexes (as written, not yet range-checked) and the value
  // text (the token after the indexes, up to the first white space).
  struct Line {
    std::int32_t id = 0;
    std::int32_t ind1 = 0;
    std::int32_t ind2 = 0;
    std::int32_t ind3 = 0;
    std::string text;
  };

  // Fields separated by blanks or ';', each KEY=value; other keys are passed over.
  static Header parse_header(std::string_view line);
  // nullopt unless the line holds four decimal numbers and a value token.
  static std::optional<Line> parse_line(std::string_view line);

  static std::string header_text();  // "FILEVER=1 DBVER=1 CARDTYPE=1"
  static std::string line_text(std::uint16_t id, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3,
                               std::string_view value);
};

// Results of read_config.
enum ReadConfigResult : int {
  kConfigLoaded = 0,
  kConfigLoadedWithChanges = 1,  // a value was refused or converted: the store kept its content
  kConfigCannotUnpack = -1,
  kConfigCannotOpen = -2,
  kConfigVersionMismatch = -3,
  kConfigNotThisCard = -5,
};

// Loads the configuration at start-up: the saved archive, else the factory archive, else the
// stores keep their defaults; then saves. Runs once, before the request threads start.
void init_config(Database& db);

// Unpacks the work copy TMP_CONFIG_PATH and restores every value line through the row's
// validator and (unless is_init, or the row acts at start) its action. not_change_ip: IOC Intra
// Comm (1017) is stored without its action; sync_active: the archive came from the peer card and
// 1017 is left as it is. Results: ReadConfigResult.
int read_config(Database& db, int is_init, int not_change_ip, int sync_active);

// The value-line pass of read_config over an opened text file (header first). Exposed for the
// fuzz target; the daemon calls read_config.
int read_config_text(Database& db, std::FILE* text, int is_init, int not_change_ip, int sync_active);

// Writes the stores into the work directory, packs them and installs the archive. A packing that
// fails never replaces the saved archive.
void save_config(Database& db);

// The save countdown (flags in the database's state).
void cancel_config_save(Database& db);         // pending := 0, countdown := 0
void schedule_config_save(Database& db);       // pending := 1, countdown := 60
void schedule_config_save_soon(Database& db);  // pending := 1, countdown := 1

// One second of the countdown, called by the supervision loop. True when the countdown ran out
// and the archive was written: the caller then sets parameter 117 of the management card to "1".
bool config_save_countdown_step(Database& db);

// Converts an archive of another file version; no version is convertible, so always -1.
int convert_config_version(const std::string& archive, int file_version, int target_version);

// The debug trail.
int is_database_trail_enabled();  // 1 while "/pst/deb_database_flag" exists
int is_config_diff_enabled();     // 1 while "/pst/istate_prev.conf" exists
// Appends one entry (a line) to "/pst/database_diff_log" when the trail is on.
void add_trail_entry(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Appends one entry whether or not the trail is on.
void append_trail_entry(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace paramdb
