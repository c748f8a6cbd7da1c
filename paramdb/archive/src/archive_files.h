// File handling of the configuration archive (not part of the library's interface).
//
// The work directory lives in world-writable /tmp, so nothing there is trusted: the directory must
// be a real directory of this process's user that nobody else can write, files are created with
// O_EXCL | O_NOFOLLOW after removing what stood there, and files are read without following a
// link. The saved archive is replaced only whole: written to a temporary file in its own folder,
// flushed, and renamed over it. Every path here is a host path (already through card_path()).
#pragma once

#include <sys/types.h>

#include <string>

namespace paramdb::archive_files {

// Creates the work directory (and its parents) when missing and checks it: a directory, not a
// link, owned by this user and writable by nobody else. A link or a plain file in its place is
// removed first. False when the directory cannot be made safe.
bool prepare_work_dir(const std::string& dir);

// Removes every entry of the directory except sub-directories (what "rm -f dir/*" removes).
void empty_dir(const std::string& dir);

bool exists(const std::string& path);
// Size of a regular file reached without following a link; -1 when there is none.
long long regular_file_size(const std::string& path);

// Copies a file. The destination is removed first and created anew (O_EXCL | O_NOFOLLOW) with
// the mode; a source in the work directory is opened without following a link (nofollow_src).
bool copy_file(const std::string& from, const std::string& to, mode_t mode, bool nofollow_src);

// Installs from as the new content of to: a temporary file beside to, written, given the mode,
// flushed to disk and renamed over to; the folder is flushed too. On failure to is untouched and
// err receives the errno. chmod_failed reports a mode that could not be set (the file is still
// installed, with the mode it was created with).
bool install_file(const std::string& from, const std::string& to, mode_t mode, int& err, bool& chmod_failed);

// The first blank-delimited word of a file opened without following a link; false when the
// file cannot be opened.
bool read_first_word(const std::string& path, std::string& word);

// Appends one line (a newline is added) to a log file, created when missing.
void append_line(const std::string& path, const std::string& line);

// Flushes a folder's entries (after a removal) to disk.
void sync_dir(const std::string& dir);

}  // namespace paramdb::archive_files
