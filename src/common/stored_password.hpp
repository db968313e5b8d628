// Passwords kept in files: the "qf1" stored form (parameter file, reference database) and the
// legacy database's scrambled password file "pwd.qf" with its pointer file "pwd.ptr".
//
// Both forms hold Windows-1252 bytes, as the stations wrote them; passwords are UTF-8 here.
#pragma once

#include <string>
#include <string_view>

namespace kestrune {

/// "qf1" and the Base64 of the password's Windows-1252 bytes; raises std::invalid_argument for a
/// character that code page lacks.
std::string EncodeStoredPassword(std::string_view password);
/// The password of a "qf1" text (prefix compared exactly); any other text unchanged. Raises
/// EBase64Error for a "qf1" text whose rest is not Base64.
std::string DecodeStoredPassword(std::string_view text);

/// Reverses every complete group of three characters; a last one or two stay in place.
std::string UnscrambleTriplets(std::string_view text);

/// The suite's folder that held "pwd.qf" and "pwd.ptr" on Windows stations (default
/// "/opt/quenfold"); tests point it at a scratch folder.
void SetQuenfoldFolder(std::string folder);
std::string QuenfoldFolder();

/// The database server's administrator password used when the password file names none
/// (default "quillpond").
void SetDefaultDbAdminPassword(std::string password);
std::string DefaultDbAdminPassword();

/// The password file for an alias: "pwd.qf" in the folder, else where the pointer file points,
/// else in the suite's folder; empty when none exists. Answers are cached for the process's life.
std::string GetPasswordFilePath(std::string_view alias, std::string_view folder);
/// The alias's password from the password file (its own line, else the "ALL=" line), else the
/// default administrator password. Answers are cached for the process's life. Raises for a file
/// that exists but cannot be read and EBase64Error for a damaged line.
std::string GetDbPassword(std::string_view alias, std::string_view passwordFile);

}  // namespace kestrune
